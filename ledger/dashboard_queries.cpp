// The dashboard's reads of the ledger. Every statement is parameterised
// and has an index of the schema behind it (migration 3), so each answers
// in a few milliseconds on a ledger of a million runs: the station list by a
// skip scan of (station, started_at), units and yield over the rows of the
// window only, a unit's runs through the serial and MAC indexes.
#include "ledger/dashboard_queries.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <tuple>

#include "ledger/run_rows.h"
#include "ledger/sql_database.h"

namespace brenlow {
namespace {

// The schema that holds the MAC ledger; the dashboard's indexes came later
// and only make it faster.
constexpr int kOldestReadableSchema = 2;

// Values of an IN list per statement, well under every backend's limit.
constexpr size_t kInListChunk = 400;

// Allocations re-read below the highest counter value seen, for an
// allocation recorded a moment after a later one (two processes of a
// station recording from its counter file).
constexpr uint64_t kRecountMargin = 256;

std::string Text(const SqlValue& value) {
  return value.value_or(std::string());
}

uint64_t Count(const SqlValue& value) {
  uint64_t out = 0;
  if (value && !value->empty()) {
    std::from_chars(value->data(), value->data() + value->size(), out);
  }
  return out;
}

// "$first, $first+1, ..." for `count` values.
std::string Placeholders(size_t first, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ", ";
    text += "$" + std::to_string(first + i);
  }
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The step names whose values are serial numbers and MACs; the same list
// as the partial index run_step_unit, which a query uses only when its
// condition names exactly these.
#define BRENLOW_UNIT_STEPS "('read-serial', 'serial', 'mac-allocate', 'mac-submit')"

}  // namespace

std::unique_ptr<LedgerReader> LedgerReader::Open(const LedgerLocation& location,
                                                 std::string& error) {
  std::unique_ptr<SqlDatabase> db = location.kind == LedgerLocation::Kind::kPostgres
                                        ? OpenPostgresDatabase(location.target, error, true)
                                        : OpenSqliteDatabaseReadOnly(location.target, error);
  if (!db) return nullptr;
  auto reader = std::make_unique<LedgerReader>(std::move(db));
  if (!reader->CheckSchema(error)) return nullptr;
  return reader;
}

LedgerReader::LedgerReader(std::unique_ptr<SqlDatabase> db) : db_(std::move(db)) {}
LedgerReader::~LedgerReader() = default;

bool LedgerReader::Postgres() const {
  return db_->dialect() == SqlDatabase::Dialect::kPostgres;
}

std::string_view LedgerReader::Backend() const {
  return Postgres() ? "postgresql" : "sqlite";
}

bool LedgerReader::HoldsLineCounters() const {
  return Postgres();
}

bool LedgerReader::CheckSchema(std::string& error) {
  std::vector<SqlRow> rows;
  if (!BeginRead(error)) return false;
  bool read = db_->Execute("SELECT max(version) FROM schema_version", {}, &rows, error);
  EndRead();
  if (!read) {
    error = "no ledger there, or not readable: " + error;
    return false;
  }
  version_ = rows.empty() ? 0 : static_cast<int>(Count(rows[0][0]));
  if (version_ > kLedgerSchemaVersion) {
    error = "the ledger's schema version " + std::to_string(version_) +
            " is newer than this program's (" + std::to_string(kLedgerSchemaVersion) +
            "); update the program";
    return false;
  }
  if (version_ < kOldestReadableSchema) {
    error = "the ledger's schema version " + std::to_string(version_) +
            " holds no MAC ledger yet; a recording command brings it up to date";
    return false;
  }
  return true;
}

bool LedgerReader::BeginRead(std::string& error) {
  if (!Postgres()) return db_->Execute("BEGIN", {}, nullptr, error);
  // One snapshot for the statements of a query, read-only whatever the
  // role may do, and no statement longer than 5 s.
  if (!db_->Execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr, error)) {
    return false;
  }
  if (!db_->Execute("SET LOCAL statement_timeout = '5s'", {}, nullptr, error)) {
    db_->Rollback();
    return false;
  }
  return true;
}

void LedgerReader::EndRead() {
  db_->Rollback();
}

bool LedgerReader::ReadWindow(const std::string& since, const std::string& failuresSince,
                              std::vector<SqlRow>& failed,
                              std::map<std::string, std::string>& stationOf, std::string& error) {
  // The begun and end rows stamped since `since`, each through its time
  // index, joined here: joined in the database, a planner that expects
  // thousands of rows reads every run to hash them.
  std::vector<SqlRow> begun, ended;
  bool ok = db_->Execute(
                "SELECT run_id, station, started_at, mac_before FROM run_begun"
                " WHERE started_at >= $1",
                {since}, &begun, error) &&
            db_->Execute(
                "SELECT run_id, result, ended_at, serial, mac_after FROM run_end"
                " WHERE ended_at >= $1",
                {since}, &ended, error) &&
            db_->Execute("SELECT run_id, name FROM run_step WHERE result = 'failed' AND at >= $1",
                         {failuresSince}, &failed, error);
  if (!ok) return false;
  for (const SqlRow& row : begun) {
    WindowRun& run = window_[Text(row[0])];
    run.station = Text(row[1]);
    run.startedAt = Text(row[2]);
    run.macBefore = Lower(Text(row[3]));
  }
  for (const SqlRow& row : ended) {
    WindowRun& run = window_[Text(row[0])];
    run.ended = true;
    run.result = Text(row[1]);
    run.endedAt = Text(row[2]);
    run.serial = Text(row[3]);
    run.macAfter = Lower(Text(row[4]));
  }
  // Runs begun before the window (ended, or with a failed step, in it):
  // their begun rows by key.
  std::vector<std::string> missing;
  for (const auto& [id, run] : window_) {
    if (run.station.empty() && run.startedAt.empty()) missing.push_back(id);
  }
  for (const SqlRow& row : failed) {
    std::string id = Text(row[0]);
    if (!window_.count(id)) missing.push_back(id);
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  for (size_t first = 0; ok && first < missing.size(); first += kInListChunk) {
    size_t count = std::min(kInListChunk, missing.size() - first);
    SqlParams params(missing.begin() + static_cast<std::ptrdiff_t>(first),
                     missing.begin() + static_cast<std::ptrdiff_t>(first + count));
    std::vector<SqlRow> rows;
    ok = db_->Execute(
        "SELECT run_id, station, started_at, mac_before FROM run_begun WHERE run_id IN (" +
            Placeholders(1, count) + ")",
        params, &rows, error);
    for (const SqlRow& row : rows) {
      std::string id = Text(row[0]);
      stationOf[id] = Text(row[1]);
      auto found = window_.find(id);
      if (found == window_.end()) continue;
      found->second.station = Text(row[1]);
      found->second.startedAt = Text(row[2]);
      found->second.macBefore = Lower(Text(row[3]));
    }
  }
  return ok;
}

void LedgerReader::DropBefore(const std::string& bound) {
  for (auto it = window_.begin(); it != window_.end();) {
    const WindowRun& run = it->second;
    bool inside = run.startedAt >= bound || (run.ended && run.endedAt >= bound);
    it = inside ? std::next(it) : window_.erase(it);
  }
}

std::optional<Overview> LedgerReader::ReadOverview(const OverviewWindow& window,
                                                   std::string& error) {
  const std::string bound =
      std::min({window.hourStart, window.todayStart, window.hoursSince, window.failuresSince});
  // The whole window at the first call, when asked, and when the window
  // would reach back before what was read.
  bool whole = !windowLoaded_ || window.rereadSince.empty() || bound < windowBound_;
  if (whole) window_.clear();
  const std::string since = whole ? bound : std::max(bound, window.rereadSince);

  std::vector<SqlRow> stations, failed;
  std::map<std::string, std::string> stationOf;  // runs begun before the window
  if (!BeginRead(error)) return std::nullopt;
  // The stations one by one along the index (a skip scan): a handful of
  // index probes instead of reading every run.
  bool ok =
      db_->Execute(
          "WITH RECURSIVE s(station, n) AS ("
          " SELECT min(station), 1 FROM run_begun"
          " UNION ALL"
          " SELECT (SELECT min(b.station) FROM run_begun b WHERE b.station > s.station), s.n + 1"
          " FROM s WHERE s.station IS NOT NULL AND s.n < CAST($1 AS INTEGER))"
          " SELECT s.station,"
          " (SELECT max(b.started_at) FROM run_begun b WHERE b.station = s.station)"
          " FROM s WHERE s.station IS NOT NULL",
          {std::to_string(kMaxStations)}, &stations, error) &&
      ReadWindow(since, window.failuresSince, failed, stationOf, error);
  EndRead();
  if (!ok) {
    // Start over with a whole read next time rather than trust a half one.
    windowLoaded_ = false;
    window_.clear();
    return std::nullopt;
  }
  DropBefore(bound);
  windowLoaded_ = true;
  windowBound_ = bound;

  Overview overview;
  std::map<std::string, StationSummary> byName;
  for (const SqlRow& row : stations) {
    StationSummary& s = byName[Text(row[0])];
    s.station = Text(row[0]);
    s.lastRunAt = Text(row[1]);
  }
  // A unit is its serial number, else its MAC (after, then before), else
  // the run itself; its first run today at a station passes when that run
  // ended ok. Per station and unit: the first run's start, id and run.
  std::map<std::pair<std::string, std::string>,
           std::tuple<std::string, std::string, const WindowRun*>>
      firsts;
  std::map<std::pair<std::string, std::string>, uint64_t> hourly;
  for (const auto& [id, run] : window_) {
    if (run.ended && run.result == "ok") {
      auto found = byName.find(run.station);
      if (found != byName.end()) {
        if (run.endedAt >= window.hourStart) ++found->second.unitsLastHour;
        if (run.endedAt >= window.todayStart) ++found->second.unitsToday;
      }
      if (run.endedAt >= window.hoursSince) ++hourly[{run.station, run.endedAt.substr(0, 13)}];
    }
    if (run.startedAt >= window.todayStart) {
      const std::string& unit = !run.serial.empty()      ? run.serial
                                : !run.macAfter.empty()  ? run.macAfter
                                : !run.macBefore.empty() ? run.macBefore
                                                         : id;
      auto [first, added] = firsts.try_emplace({run.station, unit}, run.startedAt, id, &run);
      if (!added && std::tie(run.startedAt, id) <
                        std::tie(std::get<0>(first->second), std::get<1>(first->second))) {
        first->second = {run.startedAt, id, &run};
      }
    }
  }
  for (const auto& [key, first] : firsts) {
    const WindowRun& run = *std::get<2>(first);
    auto found = byName.find(key.first);
    if (found == byName.end() || !run.ended) continue;
    ++found->second.firstRunsToday;
    if (run.result == "ok") ++found->second.firstPassToday;
  }
  for (auto& [name, summary] : byName) overview.stations.push_back(std::move(summary));
  for (const auto& [key, units] : hourly) overview.hourly.push_back({key.first, key.second, units});

  std::map<std::pair<std::string, std::string>, uint64_t> failures;
  for (const SqlRow& row : failed) {
    std::string id = Text(row[0]);
    auto inWindow = window_.find(id);
    auto before = stationOf.find(id);
    if (inWindow != window_.end()) {
      ++failures[{Text(row[1]), inWindow->second.station}];
    } else if (before != stationOf.end()) {
      ++failures[{Text(row[1]), before->second}];
    }
  }
  for (const auto& [key, count] : failures) {
    overview.failures.push_back({key.first, key.second, count});
  }
  return overview;
}

std::optional<std::vector<RunRecord>> LedgerReader::RecentRuns(size_t limit, std::string& error) {
  std::vector<SqlRow> rows;
  if (!BeginRead(error)) return std::nullopt;
  bool ok = db_->Execute(
      std::string(kRunColumnsQuery) + " ORDER BY b.started_at DESC LIMIT CAST($1 AS INTEGER)",
      {std::to_string(limit)}, &rows, error);
  EndRead();
  if (!ok) return std::nullopt;
  std::vector<RunRecord> runs;
  for (const SqlRow& row : rows) runs.push_back(RunFromRow(row));
  return runs;
}

std::optional<std::vector<RunRecord>> LedgerReader::UnitRuns(const std::string& serial,
                                                             const std::optional<std::string>& mac,
                                                             size_t limit, std::string& error) {
  // First the unit's run ids through the serial and MAC indexes, then the
  // runs by their keys: a planner that guesses many ids would otherwise
  // read every run to join them.
  std::vector<SqlRow> unitIds;
  std::vector<SqlRow> rows;
  std::vector<SqlRow> steps;
  if (!BeginRead(error)) return std::nullopt;
  bool ok = db_->Execute(
      "SELECT run_id FROM run_end WHERE serial = CAST($1 AS TEXT)"
      " UNION SELECT run_id FROM run_step WHERE lower(value) = lower(CAST($1 AS TEXT))"
      "  AND value = CAST($1 AS TEXT) AND name IN " BRENLOW_UNIT_STEPS
      " UNION SELECT run_id FROM run_begun WHERE lower(mac_before) = CAST($2 AS TEXT)"
      " UNION SELECT run_id FROM run_end WHERE lower(mac_after) = CAST($2 AS TEXT)"
      " UNION SELECT run_id FROM run_step WHERE lower(value) = CAST($2 AS TEXT)"
      "  AND name IN " BRENLOW_UNIT_STEPS,
      {serial, mac}, &unitIds, error);
  for (size_t first = 0; ok && first < unitIds.size(); first += kInListChunk) {
    size_t count = std::min(kInListChunk, unitIds.size() - first);
    SqlParams params;
    for (size_t i = first; i < first + count; ++i) params.push_back(unitIds[i][0]);
    ok = db_->Execute(
        std::string(kRunColumnsQuery) + " WHERE b.run_id IN (" + Placeholders(1, count) + ")",
        params, &rows, error);
  }
  // Newest first, at most `limit`.
  std::sort(rows.begin(), rows.end(),
            [](const SqlRow& a, const SqlRow& b) { return Text(a[7]) > Text(b[7]); });
  if (rows.size() > limit) rows.resize(limit);
  std::map<std::string, size_t> index;
  std::vector<RunRecord> runs;
  if (ok) {
    for (const SqlRow& row : rows) {
      runs.push_back(RunFromRow(row));
      index[runs.back().begun.runId] = runs.size() - 1;
    }
    std::vector<std::string> ids;
    for (const auto& [id, position] : index) ids.push_back(id);
    for (size_t first = 0; ok && first < ids.size(); first += kInListChunk) {
      size_t count = std::min(kInListChunk, ids.size() - first);
      SqlParams params(ids.begin() + static_cast<std::ptrdiff_t>(first),
                       ids.begin() + static_cast<std::ptrdiff_t>(first + count));
      ok = db_->Execute(
          "SELECT run_id, seq, name, value, message, result, at FROM run_step"
          " WHERE run_id IN (" +
              Placeholders(1, count) + ") ORDER BY run_id, seq",
          params, &steps, error);
    }
  }
  EndRead();
  if (!ok) return std::nullopt;
  for (const SqlRow& row : steps) {
    auto found = index.find(Text(row[0]));
    if (found == index.end()) continue;
    runs[found->second].steps.push_back(StepFromRow(row));
  }
  return runs;
}

std::optional<std::map<std::string, uint64_t>> LedgerReader::Counters(std::string& error) {
  std::vector<SqlRow> rows;
  if (!BeginRead(error)) return std::nullopt;
  bool ok = db_->Execute("SELECT class_key, next_value FROM mac_counter", {}, &rows, error);
  EndRead();
  if (!ok) return std::nullopt;
  std::map<std::string, uint64_t> counters;
  for (const SqlRow& row : rows) counters[Text(row[0])] = Count(row[1]);
  return counters;
}

bool LedgerReader::DropWritten(std::vector<std::string> macs, std::string& error) {
  for (size_t first = 0; first < macs.size(); first += kInListChunk) {
    size_t count = std::min(kInListChunk, macs.size() - first);
    SqlParams params(macs.begin() + static_cast<std::ptrdiff_t>(first),
                     macs.begin() + static_cast<std::ptrdiff_t>(first + count));
    std::vector<SqlRow> written;
    if (!db_->Execute("SELECT DISTINCT mac FROM mac_event WHERE state = 'written' AND mac IN (" +
                          Placeholders(1, count) + ")",
                      params, &written, error)) {
      return false;
    }
    for (const SqlRow& row : written) unwritten_.erase(Text(row[0]));
  }
  return true;
}

std::optional<std::vector<MacEntry>> LedgerReader::AllocatedNotWritten(std::string& error) {
  if (!BeginRead(error)) return std::nullopt;
  std::vector<SqlRow> classes;
  bool ok = db_->Execute(
      "SELECT c.class_key,"
      " (SELECT max(a.counter_value) FROM mac_allocation a WHERE a.class_key = c.class_key)"
      " FROM mac_counter c",
      {}, &classes, error);
  if (ok && !unwrittenLoaded_) {
    std::vector<SqlRow> rows;
    ok = db_->Execute(
        "SELECT a.mac, a.class_key, a.station, a.allocated_at FROM mac_allocation a"
        " WHERE NOT EXISTS (SELECT 1 FROM mac_event e WHERE e.mac = a.mac AND e.state = 'written')",
        {}, &rows, error);
    if (ok) {
      unwritten_.clear();
      for (const SqlRow& row : rows) {
        unwritten_[Text(row[0])] = {Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3])};
      }
    }
  } else if (ok) {
    // Allocations at and a little below the highest value seen per class,
    // then every address not known to be written is checked again.
    for (const SqlRow& row : classes) {
      if (!ok) break;
      std::string key = Text(row[0]);
      auto seen = seenValue_.find(key);
      std::string above = "-1";
      if (seen != seenValue_.end()) {
        above = std::to_string(seen->second >= kRecountMargin
                                   ? static_cast<int64_t>(seen->second - kRecountMargin)
                                   : int64_t{-1});
      }
      std::vector<SqlRow> added;
      ok = db_->Execute(
          "SELECT mac, class_key, station, allocated_at FROM mac_allocation"
          " WHERE class_key = $1 AND counter_value > CAST($2 AS BIGINT)",
          {key, above}, &added, error);
      for (const SqlRow& a : added) {
        unwritten_[Text(a[0])] = {Text(a[0]), Text(a[1]), Text(a[2]), Text(a[3])};
      }
    }
    if (ok) {
      std::vector<std::string> macs;
      for (const auto& [mac, entry] : unwritten_) macs.push_back(mac);
      ok = DropWritten(std::move(macs), error);
    }
  }
  EndRead();
  if (!ok) {
    // Start over with a whole read next time rather than trust a half update.
    unwrittenLoaded_ = false;
    return std::nullopt;
  }
  unwrittenLoaded_ = true;
  for (const SqlRow& row : classes) {
    if (row[1]) seenValue_[Text(row[0])] = Count(row[1]);
  }
  std::vector<MacEntry> entries;
  for (const auto& [mac, entry] : unwritten_) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(), [](const MacEntry& a, const MacEntry& b) {
    return a.allocatedAt != b.allocatedAt ? a.allocatedAt < b.allocatedAt : a.mac < b.mac;
  });
  return entries;
}

}  // namespace brenlow
