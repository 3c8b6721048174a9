// The production ledger: a record of every provisioning run, and the MAC
// addresses a line has handed out and written.
//
// Two stores behind one interface and one schema: SQLite, one file per
// station (the default), and PostgreSQL for a line of stations that share
// one server. The program creates the schema and migrates it (table
// schema_version) when it opens a ledger.
//
// Production records are append-only: a run writes its "begun" row first,
// each step as a row of its own and its end as a last row; no written row
// is changed. A run cut short (crash, kill) therefore shows that it began
// and did not end.
//
// MAC addresses: with PostgreSQL the line's counters live in the database
// (one row per class); an allocation is one transaction that takes the next
// counter value and records the address as `allocated`, so a killed process
// leaves either the whole allocation or none of it, and the primary key on
// the address keeps any address from being handed out twice. The submit to
// the device adds a `written` or `failed` event. The SQLite store has the
// same tables; a station without PostgreSQL keeps its counter file and
// records there what it allocated and wrote.
//
// Every statement is parameterised; no text from a device, an operator or
// the command line is ever pasted into SQL.
//
// Threading: one Ledger object is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

// Results of a step and of a run, as stored.
inline constexpr std::string_view kResultOk = "ok";
inline constexpr std::string_view kResultFailed = "failed";

// States of an address in the ledger.
inline constexpr std::string_view kMacAllocated = "allocated";
inline constexpr std::string_view kMacWritten = "written";
inline constexpr std::string_view kMacFailed = "failed";

// The schema version this program writes; a database with a newer one is
// refused rather than written with an older idea of its tables.
inline constexpr int kLedgerSchemaVersion = 3;

// The "begun" row of a run. Times are UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
struct RunBegun {
  std::string runId;
  std::string station;
  std::string operatorName;  // the OS user
  std::string programVersion;
  std::string frontEnd;  // "dialog", "init" or "lens"
  std::string ip;
  std::string macBefore;  // the device's address as the run found it
  std::string startedAt;
};

// One step of a run: a button of the dialog or a step of the command line.
struct RunStep {
  int seq = 0;          // 1, 2, ... within the run
  std::string name;     // "login", "model", "serial", "mac-allocate", ...
  std::string value;    // what the step sent or read; may be empty
  std::string message;  // the operator message it gave; may be empty
  std::string result;   // kResultOk or kResultFailed
  std::string at;
};

// The end row of a run, with what the device held at the end as far as the
// run knows it.
struct RunEnd {
  std::string result;  // kResultOk or kResultFailed
  std::string macAfter;
  std::string model;
  std::string serial;
  std::string cameraType;
  std::string endedAt;
};

struct RunRecord {
  RunBegun begun;
  std::vector<RunStep> steps;  // by seq
  std::optional<RunEnd> end;   // none: the run began and never ended
};

// Filters of an export; each one given narrows the runs. `since` is
// inclusive and `until` exclusive, both on the start time, as stored UTC
// texts. A serial number or MAC matches the run's end row or any step value;
// a MAC also matches the address before; MACs compare without case.
struct RecordFilter {
  std::optional<std::string> since = {};
  std::optional<std::string> until = {};
  std::optional<std::string> serial = {};
  std::optional<std::string> mac = {};
  std::optional<std::string> station = {};
};

// What an allocation from the ledger's counter needs: the class's counter
// key ("ipc", "35XX"), its limit, and the address of a counter value.
struct AllocationRequest {
  std::string classKey;
  uint32_t limit = 0;
  std::string (*format)(std::string_view classKey, uint32_t value) = nullptr;
  std::string station;
  std::string runId;
  std::string at;
};

struct AllocationResult {
  enum class Outcome { kAllocated, kLimitReached, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::string mac;     // kAllocated: the address handed out
  uint32_t value = 0;  // kAllocated: its counter value
  std::string reason;  // kFailed: why
};

// An address as the ledger knows it.
struct MacEntry {
  std::string mac;
  std::string classKey;
  std::string station;
  std::string allocatedAt;
};

// The last `written` event of an address, when it names another serial.
struct ForeignWrite {
  std::string serial;
  std::string station;
  std::string at;
};

class Ledger {
 public:
  virtual ~Ledger() = default;

  // "sqlite" or "postgresql".
  virtual std::string_view Backend() const = 0;
  // The server that answered and its role ("primary", "standby"), for
  // PostgreSQL; false with the reason when it cannot be asked. A file has
  // neither (both empty).
  virtual bool ServerRole(std::string& server, std::string& role, std::string& error) = 0;
  // True when MAC addresses of the line come from this ledger's counters
  // (PostgreSQL); false when the station's counter file is the counter.
  virtual bool HoldsLineCounters() const = 0;
  // The schema version of the open database.
  virtual int SchemaVersion() const = 0;

  // Production records. Each call writes one new row or fails with the
  // reason; nothing is changed once written.
  virtual bool BeginRun(const RunBegun& begun, std::string& error) = 0;
  virtual bool AddStep(std::string_view runId, const RunStep& step, std::string& error) = 0;
  virtual bool EndRun(std::string_view runId, const RunEnd& end, std::string& error) = 0;
  virtual std::optional<std::vector<RunRecord>> Records(const RecordFilter& filter,
                                                        std::string& error) = 0;

  // Takes the next counter value of the class in one transaction and
  // records the address as allocated.
  virtual AllocationResult Allocate(const AllocationRequest& request) = 0;
  // Records an address that another counter (the station's counter file)
  // handed out. Fails when the ledger already holds the address.
  virtual bool RecordAllocation(const MacEntry& entry, uint32_t value, std::string_view runId,
                                std::string& error) = 0;
  // Adds a `written` or `failed` event for an address sent to a device
  // with the given serial number.
  virtual bool RecordMacState(std::string_view mac, std::string_view state, std::string_view serial,
                              std::string_view station, std::string_view runId, std::string_view at,
                              std::string& error) = 0;
  // Whether the address was last written to another unit: a write with a
  // serial number other than `serial`, made by another run than `runId` (a
  // run that wrote the address before setting the serial number is the same
  // unit). That write, or nothing. Fails when the ledger cannot say.
  virtual bool FindForeignWrite(std::string_view mac, std::string_view serial,
                                std::string_view runId, std::optional<ForeignWrite>& found,
                                std::string& error) = 0;

  // The next counter value of every class.
  virtual std::optional<std::map<std::string, uint64_t>> Counters(std::string& error) = 0;
  // Addresses allocated and never written (a `failed` submit does not count
  // as written), oldest first.
  virtual std::optional<std::vector<MacEntry>> AllocatedNotWritten(std::string& error) = 0;
  // Raises each named counter to at least the given value, never lowers
  // one; all or nothing. The counters after the change.
  virtual std::optional<std::map<std::string, uint64_t>> RaiseCounters(
      const std::map<std::string, uint64_t>& atLeast, std::string& error) = 0;
};

// Where a ledger lives, as a setting, --ledger or BRENLOW_LEDGER give it:
// "postgresql://..." or "postgres://..." (a libpq connection URI), a libpq
// keyword string ("host=... dbname=..."), "sqlite:PATH", or a plain file
// path for SQLite. Empty: the station's default SQLite file.
struct LedgerLocation {
  enum class Kind { kSqlite, kPostgres };
  Kind kind = Kind::kSqlite;
  std::string target;  // the file path or the connection string
};
// Anything that looks like a URI or a keyword string and is not a valid
// PostgreSQL connection string is refused, never taken for a file name; the
// reason never contains the password.
std::optional<LedgerLocation> ParseLedgerLocation(std::string_view text, std::string& error);

// $XDG_STATE_HOME/brenlow/ledger.sqlite, or ~/.local/state/brenlow/... when
// XDG_STATE_HOME is unset or not absolute. Empty when no home is known.
std::string DefaultLedgerPath();

// The bounds of every wait on a PostgreSQL ledger: connecting (per host,
// unless the string sets connect_timeout), each statement and commit (a
// server that stops answering mid-statement included), and re-establishing
// a lost connection (every host of the string, again and again, until one
// answers as it should). Lock waits end after 5 s on the server.
inline constexpr std::chrono::milliseconds kLedgerConnectBound{5000};
inline constexpr std::chrono::milliseconds kLedgerStatementBound{10000};
inline constexpr std::chrono::milliseconds kLedgerReconnectWindow{10000};

enum class LedgerAccess {
  kWrite,     // created and migrated when needed
  kReadOnly,  // never created or changed; SQLite opened read-only
};

// Opens the ledger. Writing: SQLite's file and folder are created (WAL
// journal, synchronous FULL), the schema created or migrated. Read-only: a
// ledger that does not exist is an error, the schema is only checked.
std::unique_ptr<Ledger> OpenLedger(const LedgerLocation& location, std::string& error,
                                   LedgerAccess access = LedgerAccess::kWrite);

// Where the front ends find the configuration: the environment variable
// wins over the application setting.
inline constexpr std::string_view kLedgerEnvironmentVariable = "BRENLOW_LEDGER";
inline constexpr std::string_view kLedgerSettingKey = "ledger/location";
inline constexpr std::string_view kStationSettingKey = "ledger/station";

// BRENLOW_LEDGER when set and not empty, else `setting`.
std::string ConfiguredLedger(std::string_view setting);

// Removes a password from a connection string for messages.
std::string RedactLocation(std::string_view text);
// `message` with every text of `location` that may be its password
// replaced by "***"; for messages of libpq that quote parts of the string.
std::string MaskSecrets(std::string_view message, std::string_view location);

}  // namespace brenlow
