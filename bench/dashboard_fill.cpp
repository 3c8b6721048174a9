// A PostgreSQL ledger of a long line for bench/dashboard_bench.py: a server
// of its own (Debian's initdb, Unix socket only), the schema made by the
// ledger itself, then --runs runs bulk-inserted by the server into the
// ledger's tables: 8 stations, one run every 5.2 s each over the weeks
// before now, five steps per run, one run in 25 failing at "mac-submit",
// and one address in 1,000 allocated and never written.
//
// Prints "ledger URI" and "ready", then keeps the server until stdin ends.
// Each stdin line "add" records one more run through the ledger's own
// interface (begun now, five steps, ended ok) and answers "added RUN-ID"
// once its end row is committed, for the time from commit to page.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "ledger/ledger.h"
#include "ledger/run_identity.h"
#include "ledger/sql_database.h"
#include "tests/support/postgres_server.h"

namespace {

bool Run(brenlow::SqlDatabase& db, const std::string& sql, const std::string& what) {
  std::string error;
  if (!db.Execute(sql, {}, nullptr, error)) {
    std::cerr << "dashboard_fill: " << what << ": " << error << '\n';
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 1000000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::stol(argv[i + 1]);
  }
  brenlow::testing::PostgresServer server;
  if (!server.Started()) {
    std::cerr << "dashboard_fill: " << server.Problem() << '\n';
    return 1;
  }
  std::string error;
  {
    auto admin = brenlow::OpenPostgresDatabase(server.Uri(), error);
    if (!admin || !admin->Execute("CREATE DATABASE line", {}, nullptr, error)) {
      std::cerr << "dashboard_fill: " << error << '\n';
      return 1;
    }
  }
  std::string uri = "postgresql:///line?host=" + server.Directory() + "&user=brenlow";
  // The ledger makes its own schema, indexes included.
  std::unique_ptr<brenlow::Ledger> ledger =
      brenlow::OpenLedger({brenlow::LedgerLocation::Kind::kPostgres, uri}, error);
  if (!ledger) {
    std::cerr << "dashboard_fill: " << error << '\n';
    return 1;
  }
  auto db = brenlow::OpenPostgresDatabase(uri, error);
  if (!db) {
    std::cerr << "dashboard_fill: " << error << '\n';
    return 1;
  }
  const std::string n = std::to_string(runs);
  auto stamp = [](const std::string& t) {
    return "to_char((" + t + ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
  };
  // In slices of kSlice runs: each statement stays well within the ledger
  // connection's bound on a statement.
  constexpr long kSlice = 20000;
  // One "now" for every slice.
  const std::string now =
      "CAST('" + brenlow::UtcTimestamp(std::chrono::system_clock::now()) + "' AS TIMESTAMPTZ)";
  bool ok = Run(*db, "SET synchronous_commit = off", "settings");
  for (long first = 1; ok && first <= runs; first += kSlice) {
    long last = std::min(runs, first + kSlice - 1);
    // Run i started (n - i) * 5.2 s before now; its counter value is i - 1.
    const std::string series =
        "(SELECT i, " + now + " - (" + n +
        " - i) * interval '5.2 seconds' AS ts,"
        " '0a:5c:e1:' || lpad(to_hex(((i - 1) >> 16) & 255), 2, '0') || ':' ||"
        " lpad(to_hex(((i - 1) >> 8) & 255), 2, '0') || ':' || lpad(to_hex((i - 1) & 255), 2, '0')"
        " AS mac FROM generate_series(" +
        std::to_string(first) + ", " + std::to_string(last) + ") i) g";
    ok = Run(*db,
             "INSERT INTO run_begun SELECT 'r' || i, 'station-' || (i % 8), 'op' || (i % 20),"
             " 'bench', 'init', '10.83.1.1', '02:83:00:' || lpad(to_hex((i >> 16) & 255), 2, '0')"
             " || ':' || lpad(to_hex((i >> 8) & 255), 2, '0') || ':' || lpad(to_hex(i & 255), 2,"
             " '0'), " +
                 stamp("ts") + " FROM " + series,
             "run_begun") &&
         Run(*db,
             "INSERT INTO run_step SELECT 'r' || i, s.seq, s.name,"
             " CASE s.name WHEN 'serial' THEN 'SN' || lpad(i::text, 8, '0')"
             "  WHEN 'mac-allocate' THEN upper(mac) WHEN 'mac-submit' THEN upper(mac) ELSE '' END,"
             " CASE WHEN s.name = 'mac-submit' AND i % 25 = 0 THEN '初始化mac失败'"
             "  WHEN s.name IN ('serial', 'mac-submit') THEN '设置成功' ELSE '' END,"
             " CASE WHEN s.name = 'mac-submit' AND i % 25 = 0 THEN 'failed' ELSE 'ok' END, " +
                 stamp("ts + s.seq * interval '1 second'") + " FROM " + series +
                 " CROSS JOIN (VALUES (1, 'login'), (2, 'model'), (3, 'serial'),"
                 " (4, 'mac-allocate'), (5, 'mac-submit')) AS s(seq, name)",
             "run_step") &&
         Run(*db,
             "INSERT INTO run_end SELECT 'r' || i, CASE WHEN i % 25 = 0 THEN 'failed' ELSE 'ok'"
             " END, mac, 'IPC-B2210', 'SN' || lpad(i::text, 8, '0'), '枪击', " +
                 stamp("ts + interval '10 seconds'") + " FROM " + series,
             "run_end") &&
         Run(*db,
             "INSERT INTO mac_allocation SELECT mac, 'ipc', i - 1, 'station-' || (i % 8), 'r' || i,"
             " " +
                 stamp("ts + interval '4 seconds'") + " FROM " + series,
             "mac_allocation") &&
         Run(*db,
             "INSERT INTO mac_event SELECT 'e' || i, mac, 'written', 'SN' || lpad(i::text, 8, '0'),"
             " 'station-' || (i % 8), 'r' || i, " +
                 stamp("ts + interval '5 seconds'") + " FROM " + series + " WHERE i % 1000 <> 0",
             "mac_event");
  }
  ok = ok &&
       Run(*db, "UPDATE mac_counter SET next_value = " + n + " WHERE class_key = 'ipc'",
           "counter") &&
       Run(*db, "ANALYZE", "analyze");
  if (!ok) return 1;
  std::cout << "ledger " << uri << '\n' << "ready" << std::endl;
  std::string line;
  long added = 0;
  while (std::getline(std::cin, line)) {
    if (line != "add") continue;
    ++added;
    std::string runId = brenlow::RandomId();
    std::string serial = "NEW" + std::to_string(added);
    std::string stamp = brenlow::UtcTimestamp(std::chrono::system_clock::now());
    bool recorded = ledger->BeginRun({runId, "station-" + std::to_string(added % 8), "op-bench",
                                      "bench", "init", "10.83.1.1", "02:83:ff:00:00:01", stamp},
                                     error);
    const char* steps[] = {"login", "model", "serial", "mac-allocate", "mac-submit"};
    for (int seq = 1; recorded && seq <= 5; ++seq) {
      recorded = ledger->AddStep(
          runId, {seq, steps[seq - 1], seq == 3 ? serial : "", "", "ok", stamp}, error);
    }
    recorded = recorded && ledger->EndRun(runId,
                                          {"ok", "0a:5c:e1:ff:00:01", "IPC-B2210", serial, "枪击",
                                           brenlow::UtcTimestamp(std::chrono::system_clock::now())},
                                          error);
    if (!recorded) {
      std::cerr << "dashboard_fill: add: " << error << '\n';
      return 1;
    }
    std::cout << "added " << runId << std::endl;
  }
  return 0;
}
