/*
 * Holds the ledger's tables and indexes as SQL text, grouped into one list of statements per
 * schema version. The lists build on each other: the third indexes the tables of the first, so a
 * list works only on a database that has been through those before it. Each string is a single
 * statement, because the SQLite backend's prepare call compiles just the first statement of a
 * text. The same text has to suit SQLite and PostgreSQL, so it must keep to what both accept.
 */
#include "ledger/sql_schema.h"

#include "ledger/ledger.h"

namespace brenlow {

const std::vector<std::vector<const char*>>& LedgerMigrations() {
  // A list that databases have already run must stay as it is: one at version 2 does not run lists
  // 1 and 2 again, so a table change goes into a new list at the end. Built on the first call and
  // kept until exit, so the returned reference stays valid.
  static const std::vector<std::vector<const char*>> migrations = {
      // 1: production records.
      {
          "CREATE TABLE run_begun ("
          " run_id TEXT PRIMARY KEY, station TEXT NOT NULL, operator TEXT NOT NULL,"
          " program_version TEXT NOT NULL, front_end TEXT NOT NULL, ip TEXT NOT NULL,"
          " mac_before TEXT NOT NULL, started_at TEXT NOT NULL)",
          "CREATE INDEX run_begun_started ON run_begun (started_at)",
          "CREATE TABLE run_step ("
          " run_id TEXT NOT NULL REFERENCES run_begun (run_id), seq INTEGER NOT NULL,"
          " name TEXT NOT NULL, value TEXT NOT NULL, message TEXT NOT NULL,"
          " result TEXT NOT NULL CHECK (result IN ('ok', 'failed')), at TEXT NOT NULL,"
          " PRIMARY KEY (run_id, seq))",
          "CREATE TABLE run_end ("
          " run_id TEXT PRIMARY KEY REFERENCES run_begun (run_id),"
          " result TEXT NOT NULL CHECK (result IN ('ok', 'failed')), mac_after TEXT NOT NULL,"
          " model TEXT NOT NULL, serial TEXT NOT NULL, camera_type TEXT NOT NULL,"
          " ended_at TEXT NOT NULL)",
      },
      // 2: the MAC ledger. Counters start at 0 as a missing counter-file key
      // does; `ledger import-counter` raises them to a station's file.
      {
          "CREATE TABLE mac_counter (class_key TEXT PRIMARY KEY, next_value BIGINT NOT NULL)",
          "INSERT INTO mac_counter (class_key, next_value) VALUES"
          " ('ipc', 0), ('35XX', 0), ('hard decorder', 0)",
          "CREATE TABLE mac_allocation ("
          " mac TEXT PRIMARY KEY, class_key TEXT NOT NULL, counter_value BIGINT NOT NULL,"
          " station TEXT NOT NULL, run_id TEXT NOT NULL, allocated_at TEXT NOT NULL,"
          " UNIQUE (class_key, counter_value))",
          "CREATE TABLE mac_event ("
          " event_id TEXT PRIMARY KEY, mac TEXT NOT NULL,"
          " state TEXT NOT NULL CHECK (state IN ('written', 'failed')), serial TEXT NOT NULL,"
          " station TEXT NOT NULL, run_id TEXT NOT NULL, at TEXT NOT NULL)",
          "CREATE INDEX mac_event_mac ON mac_event (mac)",
      },
      // 3: what the line's dashboard reads (ledger/dashboard_queries.cpp):
      // the last run of each station, units by end time, failed steps by
      // time, and a unit's runs by serial number or MAC.
      {
          "CREATE INDEX run_begun_station ON run_begun (station, started_at)",
          "CREATE INDEX run_begun_mac ON run_begun (lower(mac_before))",
          "CREATE INDEX run_end_ended ON run_end (ended_at)",
          "CREATE INDEX run_end_serial ON run_end (serial)",
          "CREATE INDEX run_end_mac ON run_end (lower(mac_after))",
          "CREATE INDEX run_step_unit ON run_step (lower(value))"
          " WHERE name IN ('read-serial', 'serial', 'mac-allocate', 'mac-submit')",
          "CREATE INDEX run_step_failed ON run_step (at) WHERE result = 'failed'",
      },
  };
  return migrations;
}

// A fourth list needs kLedgerSchemaVersion and the 3 here raised with it. The vector's length is
// known only at run time, so the compiler compares just the constant.
static_assert(kLedgerSchemaVersion == 3, "one migration per schema version");

}  // namespace brenlow
