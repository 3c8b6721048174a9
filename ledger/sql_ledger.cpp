// The ledger over an SQL database: the production records and the MAC
// ledger, on the schema of sql_schema.h, which it migrates when it opens.
// One set of statements serves SQLite and PostgreSQL; the few differences
// (row locks, the migration lock) are chosen by dialect, never by input.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <string>

#include "ledger/ledger.h"
#include "ledger/run_identity.h"
#include "ledger/run_rows.h"
#include "ledger/sql_database.h"
#include "ledger/sql_schema.h"

namespace brenlow {
namespace {

// MAC addresses are stored and looked up in lower case, so plain text equality finds them however
// they were typed. The cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// NULL and the empty text come out the same here; code that must tell them apart has to test the
// value itself.
std::string Text(const SqlValue& value) {
  return value.value_or(std::string());
}

// The whole text must be a number: "12" passes, while "12x", "-1", an empty text and NULL do not.
// `out` means something only on true, since "12x" returns false after 12 has been stored in it.
bool ParseUnsigned(const SqlValue& value, uint64_t& out) {
  if (!value || value->empty()) return false;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
  return ec == std::errc() && end == value->data() + value->size();
}

SqlValue Optional(const std::optional<std::string>& value) {
  return value;
}

// The run filter shared by the run and step queries: $1 since, $2 until,
// $3 station, $4 serial, $5 MAC (lower case).
constexpr const char* kRunFilter =
    " (CAST($1 AS TEXT) IS NULL OR b.started_at >= $1)"
    " AND (CAST($2 AS TEXT) IS NULL OR b.started_at < $2)"
    " AND (CAST($3 AS TEXT) IS NULL OR b.station = $3)"
    " AND (CAST($4 AS TEXT) IS NULL"
    "  OR EXISTS (SELECT 1 FROM run_end f WHERE f.run_id = b.run_id AND f.serial = $4)"
    "  OR EXISTS (SELECT 1 FROM run_step t WHERE t.run_id = b.run_id"
    "   AND t.name IN ('read-serial', 'serial') AND t.value = $4))"
    " AND (CAST($5 AS TEXT) IS NULL OR lower(b.mac_before) = $5"
    "  OR EXISTS (SELECT 1 FROM run_end f WHERE f.run_id = b.run_id AND lower(f.mac_after) = $5)"
    "  OR EXISTS (SELECT 1 FROM run_step t WHERE t.run_id = b.run_id"
    "   AND t.name IN ('mac-allocate', 'mac-submit') AND lower(t.value) = $5))";

// Owns one connection and answers the ledger calls over it. Migrate or CheckSchema has to succeed
// first, because the other methods take the tables for granted. Single rows go through
// InsertRetried and plain reads through Read, which both survive one lost connection; work that
// needs several statements to hold together runs in a transaction of its own.
class SqlLedger : public Ledger {
 public:
  explicit SqlLedger(std::unique_ptr<SqlDatabase> db) : db_(std::move(db)) {}

  // All pending migrations share one transaction, so a failure halfway leaves the schema at the
  // version it had before.
  bool Migrate(std::string& error) {
    if (!db_->BeginWrite(error)) return false;
    if (!MigrateInTransaction(error)) {
      db_->Rollback();
      return false;
    }
    return db_->Commit(error);
  }

  // A ledger opened read-only: its schema is read, never created.
  bool CheckSchema(std::string& error) {
    std::vector<SqlRow> rows;
    if (!db_->Execute("SELECT max(version) FROM schema_version", {}, &rows, error)) {
      // Mostly: no such table. A command that writes creates the tables.
      const std::string first = error.substr(0, error.find('\n'));
      error = "no ledger here (" + first + "); init, lens or ledger import-counter create one";
      return false;
    }
    // max() over an empty table still gives one row, holding NULL; ParseUnsigned rejects it, so a
    // version table without entries is reported as no ledger.
    uint64_t current = 0;
    if (rows.empty() || !ParseUnsigned(rows[0][0], current) || current == 0) {
      error = "no ledger here: no schema version";
      return false;
    }
    // Only a newer schema is refused. An older one passes, because a read-only ledger cannot
    // migrate it: with version 2 stored and three migrations known, SchemaVersion() answers 2.
    if (current > LedgerMigrations().size()) {
      error = "the ledger's schema version " + std::to_string(current) +
              " is newer than this program's (" + std::to_string(LedgerMigrations().size()) +
              "); update the program";
      return false;
    }
    version_ = static_cast<int>(current);
    return true;
  }

  std::string_view Backend() const override { return Postgres() ? "postgresql" : "sqlite"; }
  bool HoldsLineCounters() const override { return Postgres(); }
  int SchemaVersion() const override { return version_; }

  // SQLite has no server, so both texts stay empty and the call still succeeds; callers must take
  // an empty role as "does not apply".
  bool ServerRole(std::string& server, std::string& role, std::string& error) override {
    server.clear();
    role.clear();
    if (!Postgres()) return true;
    std::vector<SqlRow> rows;
    if (!Read("SELECT CAST(pg_is_in_recovery() AS TEXT)", {}, rows, error)) return false;
    // Asked after the query, since Read may have reconnected to another host of the connection
    // string.
    server = db_->Server();
    // The cast to TEXT spells the boolean out as "true" or "false". Only a clear "false" (not in
    // recovery) counts as primary; a missing or NULL answer is reported as standby.
    role = !rows.empty() && Text(rows[0][0]) == "false" ? "primary" : "standby";
    return true;
  }

  bool BeginRun(const RunBegun& b, std::string& error) override {
    return InsertRetried(
        "INSERT INTO run_begun (run_id, station, operator, program_version, front_end, ip,"
        " mac_before, started_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {b.runId, b.station, b.operatorName, b.programVersion, b.frontEnd, b.ip, b.macBefore,
         b.startedAt},
        error);
  }

  // Parameters are bound as texts, so the sequence number is sent as text and cast back to an
  // integer in the statement.
  bool AddStep(std::string_view runId, const RunStep& s, std::string& error) override {
    return InsertRetried(
        "INSERT INTO run_step (run_id, seq, name, value, message, result, at)"
        " VALUES ($1, CAST($2 AS INTEGER), $3, $4, $5, $6, $7)",
        {std::string(runId), std::to_string(s.seq), s.name, s.value, s.message, s.result, s.at},
        error);
  }

  bool EndRun(std::string_view runId, const RunEnd& e, std::string& error) override {
    return InsertRetried(
        "INSERT INTO run_end (run_id, result, mac_after, model, serial, camera_type, ended_at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {std::string(runId), e.result, e.macAfter, e.model, e.serial, e.cameraType, e.endedAt},
        error);
  }

  std::optional<std::vector<RunRecord>> Records(const RecordFilter& filter,
                                                std::string& error) override {
    // The order has to match $1 to $5 in kRunFilter. A filter that is not set is bound as NULL,
    // which makes its condition true for every run. The MAC is lowered here because the filter
    // compares it with lower(...) of the stored values.
    SqlParams params{Optional(filter.since), Optional(filter.until), Optional(filter.station),
                     Optional(filter.serial),
                     filter.mac ? SqlValue(Lower(*filter.mac)) : SqlValue()};
    std::vector<SqlRow> runs;
    std::string runQuery =
        std::string(kRunColumnsQuery) + " WHERE" + kRunFilter + " ORDER BY b.started_at, b.run_id";
    std::vector<SqlRow> steps;
    std::string stepQuery =
        std::string(
            "SELECT s.run_id, s.seq, s.name, s.value, s.message, s.result, s.at FROM run_step s"
            " JOIN run_begun b ON b.run_id = s.run_id WHERE") +
        kRunFilter + " ORDER BY s.run_id, s.seq";
    // One snapshot for both reads, so a step is never shown without its run.
    const char* begin = Postgres() ? "BEGIN ISOLATION LEVEL REPEATABLE READ" : "BEGIN";
    // Only the BEGIN is tried twice: nothing has been read yet, so starting again on a new
    // connection loses nothing. A connection lost during the two reads fails the whole call,
    // because a new one would no longer see the same snapshot.
    if (!db_->Execute(begin, {}, nullptr, error) &&
        (!db_->ConnectionLost() || !db_->Execute(begin, {}, nullptr, error))) {
      return std::nullopt;
    }
    bool ok = db_->Execute(runQuery, params, &runs, error) &&
              db_->Execute(stepQuery, params, &steps, error);
    // Runs after a failed read too; otherwise the transaction would stay open and the next BEGIN
    // on this connection would land inside it.
    db_->Rollback();  // read only
    if (!ok) return std::nullopt;

    std::vector<RunRecord> records;
    // Maps a run id to its position in `records`. Positions stay valid while the vector grows,
    // where pointers to its elements would not.
    std::map<std::string, size_t> index;
    for (const SqlRow& row : runs) {
      records.push_back(RunFromRow(row));
      index[records.back().begun.runId] = records.size() - 1;
    }
    for (const SqlRow& row : steps) {
      auto found = index.find(Text(row[0]));
      if (found == index.end()) continue;
      // The step query sorts by run and then by seq, so appending keeps the steps of a run in
      // order.
      records[found->second].steps.push_back(StepFromRow(row));
    }
    return records;
  }

  // An allocation whose connection was lost (before, during or after its
  // COMMIT) has an unknown outcome: it is never shown. The connection is
  // re-established (with a multi-host string, to whichever server is the
  // primary now) and the address allocated once more; the lost one, if it
  // did commit, stays allocated and never written and is never handed out.
  AllocationResult Allocate(const AllocationRequest& request) override {
    bool lost = false;
    AllocationResult result = AllocateOnce(request, lost);
    // A reached limit, a missing counter or a rejected statement is final. Only a failure with the
    // connection lost is worth a second attempt, and there is no third.
    if (result.outcome != AllocationResult::Outcome::kFailed || !lost) return result;
    std::string first = result.reason;
    result = AllocateOnce(request, lost);
    if (result.outcome == AllocationResult::Outcome::kFailed) {
      result.reason = first + "; again after reconnecting: " + result.reason;
    }
    return result;
  }

  bool RecordAllocation(const MacEntry& entry, uint32_t value, std::string_view runId,
                        std::string& error) override {
    // Twice at most: a second time when the connection was lost, in which
    // case a row the first attempt wrote is found as this run's.
    std::string first;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (RecordAllocationOnce(entry, value, runId, error)) return true;
      // With the connection still up the answer is definite, for instance an address handed out
      // before, and asking again would not change it.
      if (!db_->ConnectionLost()) break;
      if (attempt == 0) first = error;
    }
    // `first` is set only when the first attempt lost its connection. Equal reasons are not
    // joined, so the same text is not shown twice.
    if (!first.empty() && first != error) error = first + "; again after reconnecting: " + error;
    return false;
  }

  bool RecordMacState(std::string_view mac, std::string_view state, std::string_view serial,
                      std::string_view station, std::string_view runId, std::string_view at,
                      std::string& error) override {
    // One event id for the first try and the retry: the event is one row.
    return InsertRetried(
        "INSERT INTO mac_event (event_id, mac, state, serial, station, run_id, at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {RandomId(), Lower(mac), std::string(state), std::string(serial), std::string(station),
         std::string(runId), std::string(at)},
        error);
  }

  bool FindForeignWrite(std::string_view mac, std::string_view serial, std::string_view runId,
                        std::optional<ForeignWrite>& found, std::string& error) override {
    std::vector<SqlRow> rows;
    // Only the newest "written" event counts: if device A had the address first and B later, the
    // comparison is with B. The event id breaks ties between equal times, so the answer does not
    // vary from call to call.
    if (!Read("SELECT serial, station, at, run_id FROM mac_event WHERE mac = $1 AND state = "
              "'written' ORDER BY at DESC, event_id DESC LIMIT 1",
              {Lower(mac)}, rows, error)) {
      return false;
    }
    // Cleared first, so a value left by the caller cannot pass for a finding. True with nothing
    // found means the check was made and no foreign write turned up.
    found.reset();
    // The same serial means the device is getting its own address again, and the same run id means
    // this run wrote it. Both must differ for the write to be foreign.
    if (!rows.empty() && Text(rows[0][0]) != serial && Text(rows[0][3]) != runId) {
      found = ForeignWrite{Text(rows[0][0]), Text(rows[0][1]), Text(rows[0][2])};
    }
    return true;
  }

  std::optional<std::map<std::string, uint64_t>> Counters(std::string& error) override {
    std::vector<SqlRow> rows;
    // next_value is the number the next allocation will take, not the last one handed out.
    if (!Read("SELECT class_key, next_value FROM mac_counter", {}, rows, error)) {
      return std::nullopt;
    }
    std::map<std::string, uint64_t> counters;
    for (const SqlRow& row : rows) {
      uint64_t value = 0;
      ParseUnsigned(row[1], value);
      counters[Text(row[0])] = value;
    }
    return counters;
  }

  std::optional<std::vector<MacEntry>> AllocatedNotWritten(std::string& error) override {
    std::vector<SqlRow> rows;
    // One "written" event from any run takes an address off this list. An allocation whose commit
    // went through but whose answer was lost stays on it. The texts can be compared directly
    // because both tables get the address in lower case.
    if (!Read("SELECT a.mac, a.class_key, a.station, a.allocated_at FROM mac_allocation a"
              " WHERE NOT EXISTS (SELECT 1 FROM mac_event e WHERE e.mac = a.mac AND "
              "e.state = 'written')"
              " ORDER BY a.allocated_at, a.mac",
              {}, rows, error)) {
      return std::nullopt;
    }
    std::vector<MacEntry> entries;
    for (const SqlRow& row : rows) {
      entries.push_back({Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3])});
    }
    return entries;
  }

  std::optional<std::map<std::string, uint64_t>> RaiseCounters(
      const std::map<std::string, uint64_t>& atLeast, std::string& error) override {
    if (!db_->BeginWrite(error)) return std::nullopt;
    // The map is walked in key order, so two stations raising several counters lock the rows in
    // the same order and do not deadlock.
    for (const auto& [key, value] : atLeast) {
      std::vector<SqlRow> rows;
      // FOR UPDATE keeps other writers off the row until the commit. SQLite does not know the
      // clause and needs none, since BeginWrite already holds its write lock.
      if (!db_->Execute(Postgres()
                            ? "SELECT next_value FROM mac_counter WHERE class_key = $1 FOR UPDATE"
                            : "SELECT next_value FROM mac_counter WHERE class_key = $1",
                        {key}, &rows, error)) {
        db_->Rollback();
        return std::nullopt;
      }
      // An unknown class undoes the whole call, including raises already made for classes earlier
      // in the map. Without this check the UPDATE would match no row and still succeed.
      if (rows.empty()) {
        error = "the ledger has no counter for class " + key;
        db_->Rollback();
        return std::nullopt;
      }
      // A counter only moves up: a stored 500 stays when 300 is asked for and becomes 800 when 800
      // is. Lowering it would hand out addresses a second time.
      if (!db_->Execute("UPDATE mac_counter SET next_value = CAST($2 AS BIGINT)"
                        " WHERE class_key = $1 AND next_value < CAST($2 AS BIGINT)",
                        {key, std::to_string(value)}, nullptr, error)) {
        db_->Rollback();
        return std::nullopt;
      }
    }
    if (!db_->Commit(error)) return std::nullopt;
    // Read after the commit, so the values may already include another station's later
    // allocations. If this read fails the raises are in place all the same; calling again with the
    // same values does no harm.
    return Counters(error);
  }

 private:
  bool RecordAllocationOnce(const MacEntry& entry, uint32_t value, std::string_view runId,
                            std::string& error) {
    std::vector<SqlRow> earlier;
    // Looked up before the insert so that a repeat can be told from a clash, and so that a clash
    // can name the earlier station and time.
    if (!db_->Execute("SELECT station, allocated_at, run_id FROM mac_allocation WHERE mac = $1",
                      {Lower(entry.mac)}, &earlier, error)) {
      return false;
    }
    if (!earlier.empty()) {
      // This run's own row, written by an attempt whose answer was lost.
      if (Text(earlier[0][2]) == runId) return true;
      error = "MAC " + entry.mac + " was handed out before, at station " + Text(earlier[0][0]) +
              " on " + Text(earlier[0][1]) + " (the counter file went back)";
      return false;
    }
    return db_->Execute(
        "INSERT INTO mac_allocation (mac, class_key, counter_value, station, run_id, allocated_at)"
        " VALUES ($1, $2, CAST($3 AS BIGINT), $4, $5, $6)",
        {Lower(entry.mac), entry.classKey, std::to_string(value), entry.station, std::string(runId),
         entry.allocatedAt},
        nullptr, error);
  }

  bool Postgres() const { return db_->dialect() == SqlDatabase::Dialect::kPostgres; }

  // A read outside a transaction: when the connection was lost (a server
  // restarted since the last statement), read once more on a new one.
  bool Read(std::string_view sql, const SqlParams& params, std::vector<SqlRow>& rows,
            std::string& error) {
    // For use outside a transaction only: a repeat on a new connection would lose the
    // transaction's locks and snapshot. The rows are cleared before the repeat so that a partly
    // filled first answer is not mixed with the second.
    if (db_->Execute(sql, params, &rows, error)) return true;
    if (!db_->ConnectionLost()) return false;
    rows.clear();
    return db_->Execute(sql, params, &rows, error);
  }

  // One insert of a run's row or an address's event. When the connection
  // was lost on the way (the server restarted, a failover) the insert is
  // sent once more on a new connection; a row the lost statement did write
  // is then left as it is, never written twice.
  bool InsertRetried(std::string_view sql, const SqlParams& params, std::string& error) {
    // The first try carries no conflict clause, so a real duplicate key shows up as an error
    // instead of vanishing.
    if (db_->Execute(sql, params, nullptr, error)) return true;
    if (!db_->ConnectionLost()) return false;
    std::string first = error;
    // Here a conflict is taken as the row the lost statement did write, and counts as success. The
    // clause is appended to the text, so `sql` must be a plain INSERT that ends after its VALUES.
    if (db_->Execute(std::string(sql) + " ON CONFLICT DO NOTHING", params, nullptr, error)) {
      return true;
    }
    error = first + "; again after reconnecting: " + error;
    return false;
  }

  AllocationResult AllocateOnce(const AllocationRequest& request, bool& lost) {
    lost = false;
    AllocationResult result;
    if (!request.format) {
      result.reason = "no address format for class " + request.classKey;
      return result;
    }
    // No transaction is open when this fails, so there is nothing to roll back.
    if (!db_->BeginWrite(result.reason)) {
      lost = db_->ConnectionLost();
      return result;
    }
    auto fail = [&] {
      // Must be read before Rollback(), which runs a statement of its own, while ConnectionLost()
      // speaks of the last statement.
      lost = db_->ConnectionLost();
      db_->Rollback();
      result.outcome = AllocationResult::Outcome::kFailed;
      return result;
    };
    std::vector<SqlRow> rows;
    // The row stays locked from this read to the commit. Without the lock two stations could read
    // the same next_value and try to hand out the same address.
    if (!db_->Execute(Postgres()
                          ? "SELECT next_value FROM mac_counter WHERE class_key = $1 FOR UPDATE"
                          : "SELECT next_value FROM mac_counter WHERE class_key = $1",
                      {request.classKey}, &rows, result.reason)) {
      return fail();
    }
    uint64_t next = 0;
    // A missing or unreadable counter is an error and does not start at 0, which could give out
    // numbers that are already in use.
    if (rows.empty() || !ParseUnsigned(rows[0][0], next)) {
      result.reason = "the ledger has no counter for class " + request.classKey;
      return fail();
    }
    // The limit is exclusive: with a limit of 100, number 99 is still handed out and moves the
    // counter to 100, and the next call ends here with nothing changed.
    if (next >= request.limit) {
      db_->Rollback();
      result.outcome = AllocationResult::Outcome::kLimitReached;
      return result;
    }
    uint32_t value = static_cast<uint32_t>(next);
    // Runs while the counter is locked, so a slow formatter would hold up other stations.
    std::string mac = request.format(request.classKey, value);
    // The counter and the allocation row change in one transaction: a next_value of 41 stores 42
    // and records 41, or neither happens. The ledger keeps the address in lower case, while the
    // caller gets it as the formatter wrote it.
    if (!db_->Execute("UPDATE mac_counter SET next_value = CAST($2 AS BIGINT) WHERE class_key = $1",
                      {request.classKey, std::to_string(next + 1)}, nullptr, result.reason) ||
        !db_->Execute("INSERT INTO mac_allocation (mac, class_key, counter_value, station, run_id, "
                      "allocated_at)"
                      " VALUES ($1, $2, CAST($3 AS BIGINT), $4, $5, $6)",
                      {Lower(mac), request.classKey, std::to_string(value), request.station,
                       request.runId, request.at},
                      nullptr, result.reason)) {
      return fail();
    }
    // Until the commit returns, the address is not ours to show: a commit
    // that fails or whose answer is lost hands out nothing (the ledger then
    // lists it as allocated and never written, and never hands it out again).
    if (!db_->Commit(result.reason)) {
      lost = db_->ConnectionLost();
      return result;
    }
    result.outcome = AllocationResult::Outcome::kAllocated;
    result.mac = std::move(mac);
    result.value = value;
    return result;
  }

  bool MigrateInTransaction(std::string& error) {
    // Held until the transaction ends, so two programs opening a new ledger together migrate one
    // after the other. It comes before the version is read, as otherwise both could find the same
    // old version and apply the same steps. SQLite has its write lock from BeginWrite.
    if (Postgres() && !db_->Execute("SELECT pg_advisory_xact_lock(CAST($1 AS BIGINT))",
                                    {kMigrationLockKey}, nullptr, error)) {
      return false;
    }
    if (!db_->Execute("CREATE TABLE IF NOT EXISTS schema_version ("
                      " version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)",
                      {}, nullptr, error)) {
      return false;
    }
    std::vector<SqlRow> rows;
    if (!db_->Execute("SELECT max(version) FROM schema_version", {}, &rows, error)) return false;
    uint64_t current = 0;
    // A table just created gives NULL here; that is no error and leaves `current` at 0, so every
    // migration runs.
    if (!rows.empty() && rows[0][0] && !ParseUnsigned(rows[0][0], current)) {
      error = "unreadable schema version " + Text(rows[0][0]);
      return false;
    }
    if (current > LedgerMigrations().size()) {
      error = "the ledger's schema version " + std::to_string(current) +
              " is newer than this program's (" + std::to_string(LedgerMigrations().size()) +
              "); update the program";
      return false;
    }
    // The list index is one less than the version it leads to: with version 2 stored and four
    // migrations known, entries 2 and 3 run and are recorded as versions 3 and 4. Entries already
    // applied must therefore keep their places, and new ones go at the end.
    for (size_t step = current; step < LedgerMigrations().size(); ++step) {
      for (const char* statement : LedgerMigrations()[step]) {
        if (!db_->Execute(statement, {}, nullptr, error)) {
          error = "migration to version " + std::to_string(step + 1) + ": " + error;
          return false;
        }
      }
      if (!db_->Execute("INSERT INTO schema_version (version, applied_at) VALUES"
                        " (CAST($1 AS INTEGER), CAST(CURRENT_TIMESTAMP AS TEXT))",
                        {std::to_string(step + 1)}, nullptr, error)) {
        return false;
      }
    }
    // Set before the commit, which is harmless because OpenLedger drops the object when Migrate
    // fails.
    version_ = static_cast<int>(LedgerMigrations().size());
    return true;
  }

  std::unique_ptr<SqlDatabase> db_;
  int version_ = 0;
};

}  // namespace

// Opens the connection first, then brings the schema up to date or, for read-only access, just
// checks it. A null result means one of these failed and `error` says why.
std::unique_ptr<Ledger> OpenLedger(const LedgerLocation& location, std::string& error,
                                   LedgerAccess access) {
  const bool readOnly = access == LedgerAccess::kReadOnly;
  std::unique_ptr<SqlDatabase> db = location.kind == LedgerLocation::Kind::kPostgres
                                        ? OpenPostgresDatabase(location.target, error, readOnly)
                                        : OpenSqliteDatabase(location.target, error, readOnly);
  std::unique_ptr<SqlLedger> ledger;
  if (db) {
    ledger = std::make_unique<SqlLedger>(std::move(db));
    // Dropping the ledger also drops the connection it owns, so a caller never gets one with an
    // unusable schema.
    if (!(readOnly ? ledger->CheckSchema(error) : ledger->Migrate(error))) ledger.reset();
  }
  if (!ledger && location.kind == LedgerLocation::Kind::kPostgres) {
    // The target is a connection string that may carry a password, and an error text may repeat
    // parts of it. An SQLite target is a file path and is left readable.
    error = MaskSecrets(error, location.target);
  }
  return ledger;
}

}  // namespace brenlow
