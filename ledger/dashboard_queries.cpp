// The dashboard's reads of the ledger. Every statement is parameterised
// and has an index of the schema behind it (migration 3), so each answers
// in a few milliseconds on a ledger of a million runs: the station list by a
// skip scan of (station, started_at), units and yield over the rows of the
// window only, a unit's runs through the serial and MAC indexes.
#include "ledger/dashboard_queries.h"

#include <algorithm>
#include <charconv>
#include <string>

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

constexpr const char* kRunColumns =
    "SELECT b.run_id, b.station, b.operator, b.program_version, b.front_end, b.ip, b.mac_before,"
    " b.started_at, e.result, e.mac_after, e.model, e.serial, e.camera_type, e.ended_at"
    " FROM run_begun b LEFT JOIN run_end e ON e.run_id = b.run_id";

RunRecord RunFromRow(const SqlRow& row) {
  RunRecord record;
  record.begun = {Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3]),
                  Text(row[4]), Text(row[5]), Text(row[6]), Text(row[7])};
  if (row[8]) {
    record.end = RunEnd{Text(row[8]),  Text(row[9]),  Text(row[10]),
                        Text(row[11]), Text(row[12]), Text(row[13])};
  }
  return record;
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

std::optional<std::vector<StationSummary>> LedgerReader::Stations(const std::string& hourStart,
                                                                  const std::string& todayStart,
                                                                  std::string& error) {
  const std::string& since = hourStart < todayStart ? hourStart : todayStart;
  std::vector<SqlRow> stations, units, firsts;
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
      db_->Execute(
          "SELECT b.station, SUM(CASE WHEN e.ended_at >= $1 THEN 1 ELSE 0 END),"
          " SUM(CASE WHEN e.ended_at >= $2 THEN 1 ELSE 0 END)"
          " FROM run_end e JOIN run_begun b ON b.run_id = e.run_id"
          " WHERE e.ended_at >= $3 AND e.result = 'ok' GROUP BY b.station",
          {hourStart, todayStart, since}, &units, error) &&
      // A unit is its serial number, else its MAC; its first run today at
      // a station passes when that run ended ok.
      db_->Execute(
          "SELECT station, SUM(CASE WHEN result = 'ok' THEN 1 ELSE 0 END), COUNT(*) FROM ("
          " SELECT b.station AS station, e.result AS result, ROW_NUMBER() OVER ("
          "  PARTITION BY b.station, COALESCE(NULLIF(e.serial, ''), NULLIF(lower(e.mac_after), ''),"
          "   NULLIF(lower(b.mac_before), ''), b.run_id)"
          "  ORDER BY b.started_at, b.run_id) AS n"
          " FROM run_begun b LEFT JOIN run_end e ON e.run_id = b.run_id"
          " WHERE b.started_at >= $1) f"
          " WHERE n = 1 AND result IS NOT NULL GROUP BY station",
          {todayStart}, &firsts, error);
  EndRead();
  if (!ok) return std::nullopt;

  std::map<std::string, StationSummary> byName;
  for (const SqlRow& row : stations) {
    StationSummary& s = byName[Text(row[0])];
    s.station = Text(row[0]);
    s.lastRunAt = Text(row[1]);
  }
  for (const SqlRow& row : units) {
    auto found = byName.find(Text(row[0]));
    if (found == byName.end()) continue;
    found->second.unitsLastHour = Count(row[1]);
    found->second.unitsToday = Count(row[2]);
  }
  for (const SqlRow& row : firsts) {
    auto found = byName.find(Text(row[0]));
    if (found == byName.end()) continue;
    found->second.firstPassToday = Count(row[1]);
    found->second.firstRunsToday = Count(row[2]);
  }
  std::vector<StationSummary> summaries;
  for (auto& [name, summary] : byName) summaries.push_back(std::move(summary));
  return summaries;
}

std::optional<std::vector<HourlyUnits>> LedgerReader::UnitsPerHour(const std::string& since,
                                                                   std::string& error) {
  std::vector<SqlRow> rows;
  if (!BeginRead(error)) return std::nullopt;
  bool ok = db_->Execute(
      "SELECT b.station, substr(e.ended_at, 1, 13) AS hour, COUNT(*)"
      " FROM run_end e JOIN run_begun b ON b.run_id = e.run_id"
      " WHERE e.ended_at >= $1 AND e.result = 'ok'"
      " GROUP BY b.station, substr(e.ended_at, 1, 13) ORDER BY 1, 2",
      {since}, &rows, error);
  EndRead();
  if (!ok) return std::nullopt;
  std::vector<HourlyUnits> hours;
  for (const SqlRow& row : rows) hours.push_back({Text(row[0]), Text(row[1]), Count(row[2])});
  return hours;
}

std::optional<std::vector<StepFailures>> LedgerReader::FailuresByStep(const std::string& since,
                                                                      std::string& error) {
  std::vector<SqlRow> rows;
  if (!BeginRead(error)) return std::nullopt;
  bool ok = db_->Execute(
      "SELECT s.name, b.station, COUNT(*) FROM run_step s JOIN run_begun b ON b.run_id = s.run_id"
      " WHERE s.result = 'failed' AND s.at >= $1 GROUP BY s.name, b.station ORDER BY 1, 2",
      {since}, &rows, error);
  EndRead();
  if (!ok) return std::nullopt;
  std::vector<StepFailures> failures;
  for (const SqlRow& row : rows) failures.push_back({Text(row[0]), Text(row[1]), Count(row[2])});
  return failures;
}

std::optional<std::vector<RunRecord>> LedgerReader::RecentRuns(size_t limit, std::string& error) {
  std::vector<SqlRow> rows;
  if (!BeginRead(error)) return std::nullopt;
  bool ok = db_->Execute(
      std::string(kRunColumns) + " ORDER BY b.started_at DESC LIMIT CAST($1 AS INTEGER)",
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
        std::string(kRunColumns) + " WHERE b.run_id IN (" + Placeholders(1, count) + ")", params,
        &rows, error);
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
    runs[found->second].steps.push_back({static_cast<int>(Count(row[1])), Text(row[2]),
                                         Text(row[3]), Text(row[4]), Text(row[5]), Text(row[6])});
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
