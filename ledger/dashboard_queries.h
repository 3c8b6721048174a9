// What the line's dashboard shows, read from the production ledger: per
// station the units and first-pass yield, units per hour, failed steps, the
// most recent runs, every run of one unit, and the MAC addresses that were
// handed out and never written.
//
// The reader opens the ledger for reading only and never creates or
// migrates it: SQLite read-only, PostgreSQL in read-only transactions (a
// role with SELECT rights alone is enough). Each query runs in a read-only
// transaction of its own with a statement time-out, so a stuck server makes
// a query fail instead of hanging.
//
// Times are the ledger's UTC texts ("YYYY-MM-DDTHH:MM:SS.mmmZ"); the caller
// passes the bounds of "last hour", "today" and "last 24 h" in that form.
//
// Threading: one thread at a time (the dashboard serialises its requests).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/sql_database.h"

namespace brenlow {

struct StationSummary {
  std::string station;
  uint64_t unitsLastHour = 0;  // runs that ended ok since the hour's start
  uint64_t unitsToday = 0;     // runs that ended ok since today's start
  // Units whose first run at this station today has ended, and of those the
  // ones whose first run ended ok.
  uint64_t firstRunsToday = 0;
  uint64_t firstPassToday = 0;
  std::string lastRunAt;  // start of the station's latest run
};

// Runs that ended ok, by station and UTC hour ("YYYY-MM-DDTHH").
struct HourlyUnits {
  std::string station;
  std::string hour;
  uint64_t units = 0;
};

// Failed step rows by step name and station.
struct StepFailures {
  std::string step;
  std::string station;
  uint64_t failures = 0;
};

// The bounds of one overview, as ledger times.
struct OverviewWindow {
  std::string hourStart;      // units in the last hour
  std::string todayStart;     // units and first-pass yield today
  std::string hoursSince;     // units per hour
  std::string failuresSince;  // failed steps
  // Rows stamped since this are read again on every call, for a row that
  // commits after later-stamped ones (a station whose clock is behind, a
  // slow connection); older rows are read once. Empty: read the whole
  // window again.
  std::string rereadSince;
};

struct Overview {
  std::vector<StationSummary> stations;  // every station with a run, by name
  std::vector<HourlyUnits> hourly;       // by station and hour
  std::vector<StepFailures> failures;    // by step and station
};

class LedgerReader {
 public:
  // Opens the ledger for reading. Fails when there is no ledger there (a
  // missing file, an empty database), when its schema is newer than this
  // program's, or too old to hold the MAC ledger.
  static std::unique_ptr<LedgerReader> Open(const LedgerLocation& location, std::string& error);

  explicit LedgerReader(std::unique_ptr<SqlDatabase> db);
  ~LedgerReader();
  LedgerReader(const LedgerReader&) = delete;
  LedgerReader& operator=(const LedgerReader&) = delete;

  std::string_view Backend() const;
  bool HoldsLineCounters() const;
  int SchemaVersion() const { return version_; }
  // False on a ledger last opened by an older program: everything reads,
  // only slower, until a recording command migrates it.
  bool HasDashboardIndexes() const { return version_ >= 3; }

  // Every station that has a run (at most `kMaxStations`), its units, its
  // first-pass yield, units per hour and failed steps. The reader keeps
  // the runs of the window between calls and reads only the rows stamped
  // since `window.rereadSince` (through the time indexes), so a call on a
  // long line costs the rows of the last minutes, not of the last day.
  static constexpr size_t kMaxStations = 500;
  std::optional<Overview> ReadOverview(const OverviewWindow& window, std::string& error);
  // The latest runs by start time, newest first, without their steps.
  std::optional<std::vector<RunRecord>> RecentRuns(size_t limit, std::string& error);
  // Every run of one unit, newest first, with its steps: runs whose end row
  // or serial step names `serial`, and, when `mac` (lower case, colons) is
  // given, runs that found, handed out or wrote that MAC. At most `limit`.
  std::optional<std::vector<RunRecord>> UnitRuns(const std::string& serial,
                                                 const std::optional<std::string>& mac,
                                                 size_t limit, std::string& error);

  // The ledger's counters (meaningful when HoldsLineCounters()).
  std::optional<std::map<std::string, uint64_t>> Counters(std::string& error);
  // Addresses allocated and never written, oldest first. The first call
  // reads the whole ledger; later calls read only the allocations since
  // and re-check the addresses still unwritten, since an address once
  // written stays written (the ledger is append-only).
  std::optional<std::vector<MacEntry>> AllocatedNotWritten(std::string& error);

 private:
  bool Postgres() const;
  bool BeginRead(std::string& error);
  void EndRead();
  bool CheckSchema(std::string& error);
  bool DropWritten(std::vector<std::string> macs, std::string& error);
  bool ReadWindow(const std::string& since, const std::string& failuresSince,
                  std::vector<SqlRow>& failed, std::map<std::string, std::string>& stationOf,
                  std::string& error);
  void DropBefore(const std::string& bound);

  std::unique_ptr<SqlDatabase> db_;
  int version_ = 0;
  // The unwritten addresses as of the last call, and per class the highest
  // counter value read.
  bool unwrittenLoaded_ = false;
  std::map<std::string, MacEntry> unwritten_;
  std::map<std::string, uint64_t> seenValue_;

  // A run of the overview's window as it counts it: its begun row (empty
  // station until read) and, once ended, its end row.
  struct WindowRun {
    std::string station;
    std::string startedAt;
    std::string macBefore;  // lower case
    bool ended = false;
    std::string result;
    std::string endedAt;
    std::string serial;
    std::string macAfter;  // lower case
  };
  bool windowLoaded_ = false;
  std::string windowBound_;
  std::unordered_map<std::string, WindowRun> window_;  // by run id
};

}  // namespace brenlow
