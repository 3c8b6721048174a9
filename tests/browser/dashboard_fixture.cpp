// A ledger for the dashboard's browser tests and the demo's screenshot,
// filled through the ledger's own interface with the runs of three
// stations (hostile texts among them) and their MAC addresses.
//
//   dashboard_fixture postgres           a PostgreSQL server of its own
//   dashboard_fixture sqlite DIR         DIR/ledger.sqlite, DIR/mac_set.ini
//
// Prints "ledger LOCATION" (PostgreSQL: the URI of a role that may only
// read), "counter-file PATH" for SQLite, one line "data JSON" with every
// run and address written, and "ready". Then each stdin line
// "add STATION SERIAL" records one more run that ends ok, answered by
// "added RUN-ID". End of stdin stops the server and ends the program.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ledger/ledger.h"
#include "ledger/run_identity.h"
#include "ledger/sql_database.h"
#include "tests/support/postgres_server.h"

namespace {

using brenlow::Ledger;
using Clock = std::chrono::system_clock;
using nlohmann::json;

std::string IpcMac(std::string_view, uint32_t value) {
  char text[18];
  std::snprintf(text, sizeof text, "0A:5C:E1:%02x:%02x:%02x", (value >> 16) & 0xFF,
                (value >> 8) & 0xFF, value & 0xFF);
  return text;
}

class Filler {
 public:
  Filler(Ledger& ledger, bool lineCounters) : ledger_(ledger), lineCounters_(lineCounters) {}

  // One run: begun `startMinutes` ago, ten seconds of steps, ending as
  // `ok` says (or never, when `ends` is false).
  std::string Run(const std::string& station, const std::string& serial, int startMinutes, bool ok,
                  bool ends = true, const std::string& model = "IPC-B2210",
                  const std::string& failMessage = "初始化mac失败", bool writeMac = true) {
    Clock::time_point start = Clock::now() - std::chrono::minutes(startMinutes);
    auto at = [&](int seconds) {
      return brenlow::UtcTimestamp(start + std::chrono::seconds(seconds));
    };
    std::string runId = brenlow::RandomId();
    std::string macBefore = "02:83:00:00:" + Hex(count_ >> 8) + ":" + Hex(count_);
    ++count_;
    Check(ledger_.BeginRun(
        {runId, station, "op-" + station, "test", "init", "10.83.1.1", macBefore, at(0)}, error_));
    int seq = 0;
    Check(ledger_.AddStep(runId, {++seq, "login", "", "", "ok", at(1)}, error_));
    Check(ledger_.AddStep(runId, {++seq, "serial", serial, "设置成功", "ok", at(2)}, error_));
    std::string mac = Allocate(station, runId, at(3));
    Check(ledger_.AddStep(runId, {++seq, "mac-allocate", mac, "", "ok", at(3)}, error_));
    json record{{"runId", runId},     {"station", station},     {"serial", serial},
                {"startedAt", at(0)}, {"macBefore", macBefore}, {"model", model},
                {"result", nullptr},  {"endedAt", nullptr},     {"macAfter", nullptr}};
    if (writeMac) {
      Check(ledger_.AddStep(
          runId,
          {++seq, "mac-submit", mac, ok ? "设置成功" : failMessage, ok ? "ok" : "failed", at(4)},
          error_));
      Check(ledger_.RecordMacState(mac, ok ? "written" : "failed", serial, station, runId, at(4),
                                   error_));
    }
    macs_.push_back({{"mac", Lower(mac)}, {"station", station}, {"written", writeMac && ok}});
    if (ends) {
      Check(ledger_.EndRun(
          runId, {ok ? "ok" : "failed", ok ? mac : macBefore, model, serial, "枪击", at(10)},
          error_));
      record["result"] = ok ? "ok" : "failed";
      record["endedAt"] = at(10);
      record["macAfter"] = ok ? mac : macBefore;
    }
    runs_.push_back(record);
    return runId;
  }

  json Data() const { return {{"runs", runs_}, {"macs", macs_}, {"allocations", value_}}; }
  uint32_t Allocations() const { return value_; }

 private:
  static std::string Hex(uint32_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
  }
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  std::string Allocate(const std::string& station, const std::string& runId,
                       const std::string& at) {
    if (lineCounters_) {
      brenlow::AllocationResult result =
          ledger_.Allocate({"ipc", 2000000, &IpcMac, station, runId, at});
      if (result.outcome != brenlow::AllocationResult::Outcome::kAllocated) {
        Fail("allocation: " + result.reason);
      }
      ++value_;
      return result.mac;
    }
    std::string mac = IpcMac("ipc", value_);
    Check(ledger_.RecordAllocation({mac, "ipc", station, at}, value_, runId, error_));
    ++value_;
    return mac;
  }

  void Check(bool ok) {
    if (!ok) Fail(error_);
  }
  [[noreturn]] static void Fail(const std::string& why) {
    std::cerr << "dashboard_fixture: " << why << '\n';
    std::exit(1);
  }

  Ledger& ledger_;
  bool lineCounters_;
  uint32_t count_ = 1;
  uint32_t value_ = 0;
  std::string error_;
  json runs_ = json::array();
  json macs_ = json::array();
};

void Fill(Filler& f) {
  // 工位-A: four units in the last hour, one of them failing its MAC
  // first (a message with markup) and passing on its second run; one run
  // of yesterday.
  f.Run("工位-A", "SN-A1", 50, true);
  f.Run("工位-A", "SN-A2", 40, true);
  f.Run("工位-A", "SN-A3", 30, true);
  f.Run("工位-A", "SN-A4", 20, false, true, "IPC-B2210", "<img src=x onerror=alert(2)>");
  f.Run("工位-A", "SN-A4", 15, true);
  f.Run("工位-A", "SN-A0", 30 * 60, true);
  // line3-B: a hostile serial number and a model with quotes.
  f.Run("line3-B", "<script>alert(1)</script>", 10, true, true, "IPC \"Pro\" 'X' <i>");
  f.Run("line3-B", "SN-B2", 25, true);
  f.Run("line3-B", "SN-B3", 35, false, true, "IPC-B2210", "初始化mac失败");
  // A station whose name is markup; its run never ended and its address
  // was never sent.
  f.Run("st\"<b>C</b>", "SN-C1", 5, false, false, "IPC-C", "", false);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::optional<brenlow::testing::PostgresServer> server;
  brenlow::LedgerLocation location;
  std::string readerLocation;
  std::string counterFile;
  std::string error;
  if (mode == "postgres") {
    server.emplace();
    if (!server->Started()) {
      std::cerr << "dashboard_fixture: " << server->Problem() << '\n';
      return 1;
    }
    std::unique_ptr<brenlow::SqlDatabase> admin =
        brenlow::OpenPostgresDatabase(server->Uri(), error);
    if (!admin || !admin->Execute("CREATE DATABASE dashboard", {}, nullptr, error) ||
        !admin->Execute("CREATE ROLE dashboard_reader LOGIN", {}, nullptr, error)) {
      std::cerr << "dashboard_fixture: " << error << '\n';
      return 1;
    }
    location = {brenlow::LedgerLocation::Kind::kPostgres,
                "postgresql:///dashboard?host=" + server->Directory() + "&user=brenlow"};
    // The role of the README: reads, and nothing else.
    readerLocation = "postgresql:///dashboard?host=" + server->Directory() +
                     "&user=dashboard_reader&password=fixture-secret-7f3a";
  } else if (mode == "sqlite" && argc > 2) {
    location = {brenlow::LedgerLocation::Kind::kSqlite, std::string(argv[2]) + "/ledger.sqlite"};
    readerLocation = location.target;
    counterFile = std::string(argv[2]) + "/mac_set.ini";
  } else {
    std::cerr << "usage: dashboard_fixture postgres | sqlite DIR\n";
    return 2;
  }

  std::unique_ptr<Ledger> ledger = brenlow::OpenLedger(location, error);
  if (!ledger) {
    std::cerr << "dashboard_fixture: " << error << '\n';
    return 1;
  }
  Filler filler(*ledger, ledger->HoldsLineCounters());
  Fill(filler);
  if (server) {
    std::unique_ptr<brenlow::SqlDatabase> owner = brenlow::OpenPostgresDatabase(
        "postgresql:///dashboard?host=" + server->Directory() + "&user=brenlow", error);
    if (!owner || !owner->Execute("GRANT SELECT ON ALL TABLES IN SCHEMA public TO dashboard_reader",
                                  {}, nullptr, error)) {
      std::cerr << "dashboard_fixture: " << error << '\n';
      return 1;
    }
  }
  std::cout << "ledger " << readerLocation << '\n';
  if (!counterFile.empty()) {
    std::ofstream(counterFile) << "[number]\nipc=" << filler.Allocations() + 3 << "\n35XX=12\n";
    std::cout << "counter-file " << counterFile << '\n';
  }
  std::cout << "data " << filler.Data().dump() << '\n' << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("add ", 0) != 0) continue;
    std::string rest = line.substr(4);
    size_t space = rest.find(' ');
    if (space == std::string::npos) continue;
    std::string runId = filler.Run(rest.substr(0, space), rest.substr(space + 1), 0, true);
    std::cout << "added " << runId << std::endl;
  }
  return 0;
}
