// MAC allocations of 8 stations at once, 500 each, against every counter a
// station can have, in one run: the station's counter file with its lock,
// the counter file recorded in the station's SQLite ledger, the line's
// PostgreSQL ledger alone, and PostgreSQL with a synchronous standby. Then
// the time from the primary's death to the first allocation on the promoted
// standby.
//
// Servers are started by the program (Debian's PostgreSQL, Unix sockets in
// temporary folders, as the tests do). Prints `name: value unit` lines; the
// duplicates (must be 0) and the headline ratio last.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/run_recorder.h"
#include "ledger/sql_database.h"
#include "provisioning/recorded_mac.h"
#include "tests/support/forked_child.h"
#include "tests/support/postgres_server.h"

namespace {

using brenlow::testing::PostgresServer;
using Clock = std::chrono::steady_clock;

constexpr int kStations = 8;
constexpr int kEach = 500;
constexpr int32_t kIpcType = 60001;

struct Figures {
  double perSecond = 0;
  size_t duplicates = 0;
  size_t failed = 0;
};

// One station's allocations: the counter file alone (`ledger` empty), or
// through the ledger at `ledger` (the counter file's allocations recorded
// in SQLite, or the line's counter in PostgreSQL).
void Station(const brenlow::MacCounterFiles& files, const std::string& ledger, int index, int out) {
  std::unique_ptr<brenlow::Ledger> opened;
  std::optional<brenlow::RunRecorder> recorder;
  if (!ledger.empty()) {
    std::string error;
    std::optional<brenlow::LedgerLocation> location = brenlow::ParseLedgerLocation(ledger, error);
    if (location) opened = brenlow::OpenLedger(*location, error);
    if (!opened) {
      brenlow::testing::WriteLine(out, "!" + error);
      return;
    }
    recorder.emplace(opened.get(), std::string(), opened->HoldsLineCounters(),
                     brenlow::RunContext{"st-" + std::to_string(index), "bench", "v", "init"});
  }
  for (int i = 0; i < kEach; ++i) {
    std::string reason;
    brenlow::MacAllocation a = brenlow::AllocateRecordedMac(recorder ? &*recorder : nullptr, files,
                                                            kIpcType, true, reason);
    brenlow::testing::WriteLine(out, a.macText ? *a.macText : "!" + reason);
  }
}

Figures Measure(const brenlow::MacCounterFiles& files, const std::string& ledger) {
  auto start = Clock::now();
  std::vector<std::pair<pid_t, int>> children;
  for (int s = 0; s < kStations; ++s) {
    children.push_back(brenlow::testing::SpawnChild(
        [&files, &ledger, s](int out) { Station(files, ledger, s, out); }));
  }
  std::vector<std::string> macs;
  Figures figures;
  for (auto [pid, fd] : children) {
    for (const std::string& line : brenlow::testing::ReadLines(fd)) {
      if (line.rfind("!", 0) == 0) {
        if (figures.failed++ == 0) std::fprintf(stderr, "failed: %s\n", line.c_str());
      } else {
        macs.push_back(line);
      }
    }
    brenlow::testing::WaitForChild(pid);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.perSecond = static_cast<double>(macs.size()) / seconds;
  figures.duplicates = macs.size() - std::set<std::string>(macs.begin(), macs.end()).size();
  return figures;
}

bool Sql(const std::string& uri, const std::string& statement) {
  std::string error;
  std::unique_ptr<brenlow::SqlDatabase> db = brenlow::OpenPostgresDatabase(uri, error);
  if (!db || !db->Execute(statement, {}, nullptr, error)) {
    std::fprintf(stderr, "%s: %s\n", statement.c_str(), error.c_str());
    return false;
  }
  return true;
}

// The primary commits synchronously to `standby`.
bool MakeSynchronous(PostgresServer& primary) {
  if (!Sql(primary.Uri(),
           "ALTER SYSTEM SET synchronous_standby_names = 'FIRST 1 (brenlow_standby)'") ||
      !Sql(primary.Uri(), "SELECT pg_reload_conf()")) {
    return false;
  }
  for (int i = 0; i < 300; ++i) {
    std::string error;
    std::unique_ptr<brenlow::SqlDatabase> db = brenlow::OpenPostgresDatabase(primary.Uri(), error);
    std::vector<brenlow::SqlRow> rows;
    if (db &&
        db->Execute("SELECT 1 FROM pg_stat_replication WHERE sync_state = 'sync'", {}, &rows,
                    error) &&
        !rows.empty()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Print(const char* name, const Figures& f) {
  std::printf("%s allocations: %.1f allocations/s\n", name, f.perSecond);
}

}  // namespace

int main() {
  if (!PostgresServer::FindPrograms()) {
    std::fprintf(stderr, "ledger_allocation: PostgreSQL server programs not installed\n");
    return 1;
  }
  char pattern[] = "/tmp/brenlow-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  brenlow::MacCounterFiles files{folder / "mac_set.ini", {}, std::chrono::milliseconds(60000)};
  brenlow::MacCounterFiles sqliteFiles{
      folder / "station.ini", {}, std::chrono::milliseconds(60000)};

  Figures file = Measure(files, "");
  Print("counter file", file);
  Figures sqlite = Measure(sqliteFiles, "sqlite:" + (folder / "ledger.sqlite").string());
  Print("sqlite", sqlite);

  Figures alone;
  {
    PostgresServer server;
    if (!server.Started()) {
      std::fprintf(stderr, "%s\n", server.Problem().c_str());
      return 1;
    }
    alone = Measure({}, server.Uri());
  }
  Print("postgresql", alone);

  Figures synchronous;
  double failover = 0;
  {
    PostgresServer primary;
    std::unique_ptr<PostgresServer> standby;
    if (primary.Started()) standby = PostgresServer::StandbyOf(primary, "brenlow_standby");
    if (!standby || !standby->Started() || !MakeSynchronous(primary)) {
      std::fprintf(stderr, "no synchronous standby: %s\n",
                   standby ? standby->Problem().c_str() : primary.Problem().c_str());
      return 1;
    }
    const std::string both = "postgresql:///postgres?host=" + primary.Directory() + "," +
                             standby->Directory() + "&user=brenlow&target_session_attrs=read-write";
    synchronous = Measure({}, both);

    // The failover: one station allocates, the primary dies, the standby is
    // promoted; measured until the station's next address.
    std::string error;
    std::unique_ptr<brenlow::Ledger> ledger =
        brenlow::OpenLedger({brenlow::LedgerLocation::Kind::kPostgres, both}, error);
    if (!ledger) return 1;
    brenlow::RunRecorder recorder(ledger.get(), {}, true, {"st-f", "bench", "v", "init"});
    std::string reason;
    brenlow::AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
    auto death = Clock::now();
    primary.Signal(SIGKILL);
    standby->Promote();
    brenlow::MacAllocation next =
        brenlow::AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
    failover = std::chrono::duration<double>(Clock::now() - death).count();
    if (!next.macText)
      std::fprintf(stderr, "no allocation after the failover: %s\n", reason.c_str());
  }
  Print("postgresql + synchronous standby", synchronous);
  std::printf("failover to first allocation: %.2f s\n", failover);
  std::printf("failed allocations: %zu\n",
              file.failed + sqlite.failed + alone.failed + synchronous.failed);
  std::printf("postgresql / counter file: %.2f x\n", alone.perSecond / file.perSecond);
  std::printf("sqlite / counter file: %.2f x\n", sqlite.perSecond / file.perSecond);
  std::printf("synchronous standby / postgresql alone: %.2f x\n",
              synchronous.perSecond / alone.perSecond);
  std::printf("duplicates: %zu\n",
              file.duplicates + sqlite.duplicates + alone.duplicates + synchronous.duplicates);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
