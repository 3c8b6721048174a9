// The ledger on a real PostgreSQL server, as a line of stations uses it:
// migration of an empty database, stations allocating at once, processes
// killed in the middle of an allocation, a locked or vanished server, and
// brenlow-cli's init, lens, records and ledger commands recording against
// it with simulated devices.
//
// One server for the whole program (Debian's initdb and pg_ctl in a
// temporary directory, Unix socket only, removed at the end); each test
// works in a database of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "devices/records.h"
#include "ledger/ledger.h"
#include "ledger/run_identity.h"
#include "ledger/run_recorder.h"
#include "ledger/sql_database.h"
#include "provisioning/init_session.h"
#include "provisioning/recorded_mac.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/forked_child.h"
#include "tests/support/postgres_server.h"

namespace brenlow {
namespace {

using nlohmann::json;
using testing::PostgresServer;
using testing::ReadLines;
using testing::SpawnChild;
using testing::WaitForChild;
using testing::WriteLine;

constexpr int32_t kIpcType = 60001;

// The server, started once when the first test needs it and stopped when
// the program ends.
class ServerEnvironment : public ::testing::Environment {
 public:
  static PostgresServer* Get() {
    if (!server_ && PostgresServer::FindPrograms()) server_ = new PostgresServer();
    return server_;
  }
  void TearDown() override {
    delete server_;
    server_ = nullptr;
  }

 private:
  static inline PostgresServer* server_ = nullptr;
};
[[maybe_unused]] ::testing::Environment* const kServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// A fresh database on the server, named by the test; "" and a skip or a
// failure when there is no server.
std::string FreshDatabase() {
  PostgresServer* server = ServerEnvironment::Get();
  if (server == nullptr) return {};
  if (!server->Started() && !server->Start()) return {};
  static int count = 0;
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++count);
  std::string error;
  std::unique_ptr<SqlDatabase> admin = OpenPostgresDatabase(server->Uri(), error);
  // The name is made here from digits, never from input.
  if (!admin || !admin->Execute("CREATE DATABASE " + name, {}, nullptr, error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return "postgresql:///" + name + "?host=" + server->Directory() + "&user=brenlow";
}

#define REQUIRE_SERVER(uri)                                                                \
  if (!PostgresServer::FindPrograms()) {                                                   \
    GTEST_SKIP() << "PostgreSQL server programs not installed (scripts/setup installs "    \
                    "postgresql); the db tests need them";                                 \
  }                                                                                        \
  ASSERT_TRUE(ServerEnvironment::Get()->Started()) << ServerEnvironment::Get()->Problem(); \
  const std::string uri = FreshDatabase();                                                 \
  ASSERT_FALSE(uri.empty())

std::unique_ptr<Ledger> Open(const std::string& uri) {
  std::string error;
  std::unique_ptr<Ledger> ledger = OpenLedger({LedgerLocation::Kind::kPostgres, uri}, error);
  EXPECT_TRUE(ledger) << error;
  return ledger;
}

std::vector<SqlRow> Query(const std::string& uri, const std::string& sql) {
  std::string error;
  std::unique_ptr<SqlDatabase> db = OpenPostgresDatabase(uri, error);
  std::vector<SqlRow> rows;
  EXPECT_TRUE(db && db->Execute(sql, {}, &rows, error)) << error;
  return rows;
}

// --- processes ------------------------------------------------------------------

// One station in a child process: opens the ledger itself and allocates
// `count` ipc addresses (count < 0: until killed), one line per address or
// "!" with the message and the reason.
void Station(const std::string& uri, const std::string& name, int count, int out) {
  std::string error;
  std::unique_ptr<Ledger> ledger = OpenLedger({LedgerLocation::Kind::kPostgres, uri}, error);
  if (!ledger) {
    WriteLine(out, "!open " + error);
    return;
  }
  RunRecorder recorder(ledger.get(), {}, true, {name, "op", "v", "init"});
  for (int i = 0; count < 0 || i < count; ++i) {
    std::string reason;
    MacAllocation a = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
    WriteLine(out, a.macText ? *a.macText
                             : std::string("!").append(a.message).append(" ").append(reason));
  }
}

// --- the ledger itself -------------------------------------------------------------

TEST(PostgresLedgerTest, AnEmptyDatabaseIsMigratedOnceAndANewerOneIsRefused) {
  REQUIRE_SERVER(uri);
  {
    std::unique_ptr<Ledger> ledger = Open(uri);
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->Backend(), "postgresql");
    EXPECT_TRUE(ledger->HoldsLineCounters());
    EXPECT_EQ(ledger->SchemaVersion(), kLedgerSchemaVersion);
    std::string error;
    auto counters = ledger->Counters(error);
    ASSERT_TRUE(counters) << error;
    EXPECT_EQ(*counters,
              (std::map<std::string, uint64_t>{{"35XX", 0}, {"hard decorder", 0}, {"ipc", 0}}));
  }
  ASSERT_TRUE(Open(uri));
  std::vector<SqlRow> versions = Query(uri, "SELECT version FROM schema_version ORDER BY version");
  ASSERT_EQ(versions.size(), static_cast<size_t>(kLedgerSchemaVersion));
  EXPECT_EQ(versions.back()[0], std::to_string(kLedgerSchemaVersion));

  Query(uri, "INSERT INTO schema_version (version, applied_at) VALUES (" +
                 std::to_string(kLedgerSchemaVersion + 1) + ", 'later')");
  std::string error;
  EXPECT_FALSE(OpenLedger({LedgerLocation::Kind::kPostgres, uri}, error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST(PostgresLedgerTest, StationsAllocatingAtOnceNeverShareAnAddress) {
  REQUIRE_SERVER(uri);
  constexpr int kStations = 6;
  constexpr int kEach = 150;
  // The stations also race to migrate the empty database.
  std::vector<std::pair<pid_t, int>> children;
  for (int s = 0; s < kStations; ++s) {
    children.push_back(
        SpawnChild([&uri, s](int out) { Station(uri, "st-" + std::to_string(s), kEach, out); }));
  }
  std::vector<std::string> macs;
  for (auto [pid, fd] : children) {
    std::vector<std::string> lines = ReadLines(fd);
    macs.insert(macs.end(), lines.begin(), lines.end());
    EXPECT_EQ(WaitForChild(pid), 0);
  }
  ASSERT_EQ(macs.size(), static_cast<size_t>(kStations * kEach));
  std::set<std::string> distinct(macs.begin(), macs.end());
  EXPECT_EQ(distinct.size(), macs.size()) << "an address was handed out twice";
  std::set<std::string> expected;
  for (uint32_t v = 0; v < kStations * kEach; ++v)
    expected.insert(*FormatFactoryMac(MacClass::kIpc, v));
  EXPECT_EQ(distinct, expected);

  std::unique_ptr<Ledger> ledger = Open(uri);
  ASSERT_TRUE(ledger);
  std::string error;
  EXPECT_EQ((*ledger->Counters(error))["ipc"], static_cast<uint64_t>(kStations * kEach));
  EXPECT_EQ(ledger->AllocatedNotWritten(error)->size(), static_cast<size_t>(kStations * kEach));
  EXPECT_EQ(Query(uri, "SELECT count(DISTINCT station) FROM mac_allocation")[0][0],
            std::to_string(kStations));
}

// The format is called inside the allocation's transaction, with the
// counter row locked: the child tells the parent and waits to be killed.
int gInsideFd = -1;
std::string FormatThenHang(std::string_view, uint32_t) {
  WriteLine(gInsideFd, "inside");
  for (;;) ::pause();
}

TEST(PostgresLedgerTest, AProcessKilledInsideAnAllocationLeavesNoHalfOfIt) {
  REQUIRE_SERVER(uri);
  ASSERT_TRUE(Open(uri));
  auto [pid, fd] = SpawnChild([&uri](int out) {
    gInsideFd = out;
    std::string error;
    std::unique_ptr<Ledger> ledger = OpenLedger({LedgerLocation::Kind::kPostgres, uri}, error);
    if (!ledger) return;
    ledger->Allocate({"ipc", 2000000, &FormatThenHang, "st-k", "run-k", "t"});
  });
  char buffer[16];
  ASSERT_GT(::read(fd, buffer, sizeof buffer), 0) << "the child never got inside the transaction";
  ::kill(pid, SIGKILL);
  int status = WaitForChild(pid);
  ::close(fd);
  EXPECT_TRUE(WIFSIGNALED(status));

  // The server rolled the transaction back and freed the row: the next
  // allocation takes counter value 0, at once.
  std::unique_ptr<Ledger> ledger = Open(uri);
  ASSERT_TRUE(ledger);
  RunRecorder recorder(ledger.get(), {}, true, {"st-1", "op", "v", "init"});
  std::string reason;
  auto started = std::chrono::steady_clock::now();
  MacAllocation a = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
  EXPECT_EQ(a.macText.value_or("!" + reason), "0A:5C:E1:00:00:00");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(Query(uri, "SELECT count(*) FROM mac_allocation")[0][0], "1");
}

TEST(PostgresLedgerTest, StationsKilledAtRandomLeaveCounterAndAllocationsInStep) {
  REQUIRE_SERVER(uri);
  ASSERT_TRUE(Open(uri));
  std::mt19937 random(20261231);
  std::set<std::string> shown;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<pid_t, int>> children;
    for (int s = 0; s < 3; ++s) {
      children.push_back(
          SpawnChild([&uri, s](int out) { Station(uri, "st-" + std::to_string(s), -1, out); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
    for (auto [pid, fd] : children) ::kill(pid, SIGKILL);
    for (auto [pid, fd] : children) {
      for (const std::string& line : ReadLines(fd)) {
        ASSERT_NE(line.substr(0, 1), "!") << line;
        EXPECT_TRUE(shown.insert(line).second) << line << " shown twice";
      }
      WaitForChild(pid);
    }
  }
  ASSERT_FALSE(shown.empty());
  // Every counter value below the counter has its one allocation row, and
  // every address a station showed is among them.
  std::vector<SqlRow> check = Query(
      uri,
      "SELECT (SELECT next_value FROM mac_counter WHERE class_key = 'ipc'), count(*),"
      " count(DISTINCT counter_value), min(counter_value), max(counter_value) FROM mac_allocation");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0][0], check[0][1]);
  EXPECT_EQ(check[0][1], check[0][2]);
  EXPECT_EQ(check[0][3], "0");
  EXPECT_EQ(std::stoul(*check[0][4]) + 1, std::stoul(*check[0][0]));
  std::set<std::string> recorded;
  for (const SqlRow& row : Query(uri, "SELECT mac FROM mac_allocation")) recorded.insert(*row[0]);
  for (const std::string& mac : shown) {
    std::string lower = mac;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_TRUE(recorded.count(lower)) << mac << " shown but not in the ledger";
  }
}

TEST(PostgresLedgerTest, ALockedOrVanishedLedgerGivesNoAddress) {
  REQUIRE_SERVER(uri);
  std::unique_ptr<Ledger> ledger = Open(uri);
  ASSERT_TRUE(ledger);
  RunRecorder recorder(ledger.get(), {}, true, {"st-1", "op", "v", "init"});
  std::string reason;

  // Another station holds the counter row (stuck in its transaction).
  {
    std::string error;
    std::unique_ptr<SqlDatabase> holder = OpenPostgresDatabase(uri, error);
    ASSERT_TRUE(holder) << error;
    ASSERT_TRUE(holder->BeginWrite(error)) << error;
    ASSERT_TRUE(
        holder->Execute("SELECT next_value FROM mac_counter WHERE class_key = 'ipc' FOR UPDATE", {},
                        nullptr, error))
        << error;
    MacAllocation a = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
    EXPECT_FALSE(a.macText);
    EXPECT_EQ(a.message, "获取MAC地址失败");
    EXPECT_NE(reason.find("lock"), std::string::npos) << reason;
    holder->Rollback();
  }

  // The server goes away, and comes back.
  ASSERT_TRUE(ServerEnvironment::Get()->Stop());
  MacAllocation a = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
  EXPECT_FALSE(a.macText);
  EXPECT_EQ(a.message, "获取MAC地址失败");
  EXPECT_FALSE(reason.empty());
  std::string error;
  EXPECT_FALSE(OpenLedger({LedgerLocation::Kind::kPostgres, uri}, error));
  EXPECT_NE(error.find("unreachable"), std::string::npos) << error;
  ASSERT_TRUE(ServerEnvironment::Get()->Start());

  a = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
  EXPECT_EQ(a.macText.value_or("!" + reason), "0A:5C:E1:00:00:00")
      << "neither failure used a value";
}

// --- a primary and its synchronous standby ------------------------------------------

// A primary with a synchronous standby, both on sockets of their own, and
// the stations' multi-host location naming both.
class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostgresServer::FindPrograms()) {
      GTEST_SKIP() << "PostgreSQL server programs not installed (scripts/setup installs "
                      "postgresql); the db tests need them";
    }
    primary_ = std::make_unique<PostgresServer>();
    ASSERT_TRUE(primary_->Started()) << primary_->Problem();
    standby_ = PostgresServer::StandbyOf(*primary_, "brenlow_standby");
    ASSERT_TRUE(standby_->Started()) << standby_->Problem();
    Query(primary_->Uri(),
          "ALTER SYSTEM SET synchronous_standby_names = 'FIRST 1 (brenlow_standby)'");
    Query(primary_->Uri(), "SELECT pg_reload_conf()");
    // Until the primary counts the standby as synchronous (a wait, bounded).
    bool sync = false;
    for (int i = 0; i < 300 && !sync; ++i) {
      sync = !Query(primary_->Uri(), "SELECT 1 FROM pg_stat_replication WHERE sync_state = 'sync'")
                  .empty();
      if (!sync) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(sync) << primary_->Log();
    uri_ = "postgresql:///postgres?host=" + primary_->Directory() + "," + standby_->Directory() +
           "&user=brenlow&target_session_attrs=read-write";
    std::string error;
    ASSERT_TRUE(ParseLedgerLocation(uri_, error)) << error;
    ASSERT_TRUE(Open(uri_));
  }

  std::unique_ptr<PostgresServer> primary_;
  std::unique_ptr<PostgresServer> standby_;
  std::string uri_;
};

// Four stations allocate without pause; the primary is killed in the middle
// and the standby promoted. Every station goes on against the new primary
// (within its reconnect bound: no allocation fails), no address is shown
// twice, every address shown is on the new primary, and its counter is
// above all of them.
TEST_F(FailoverTest, StationsGoOnAfterThePrimaryDiesAndNoAddressIsShownTwice) {
  constexpr int kStations = 4;
  constexpr int kEach = 150;
  std::vector<std::pair<pid_t, int>> children;
  for (int s = 0; s < kStations; ++s) {
    children.push_back(
        SpawnChild([this, s](int out) { Station(uri_, "st-" + std::to_string(s), kEach, out); }));
  }
  // The primary dies once the stations are well under way.
  for (int i = 0; i < 600; ++i) {
    std::vector<SqlRow> rows = Query(primary_->Uri(), "SELECT count(*) FROM mac_allocation");
    if (!rows.empty() && std::stoi(rows[0][0].value_or("0")) >= 60) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(primary_->Signal(SIGKILL));
  ASSERT_TRUE(standby_->Promote()) << standby_->Log();

  std::vector<std::string> shown;
  std::vector<std::string> failed;
  for (auto [pid, fd] : children) {
    for (const std::string& line : ReadLines(fd)) {
      (line.rfind("!", 0) == 0 ? failed : shown).push_back(line);
    }
    EXPECT_EQ(WaitForChild(pid), 0);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed[0];
  EXPECT_EQ(shown.size(), static_cast<size_t>(kStations * kEach));
  std::set<std::string> distinct(shown.begin(), shown.end());
  EXPECT_EQ(distinct.size(), shown.size()) << "an address was shown twice";

  std::set<std::string> recorded;
  for (const SqlRow& row : Query(standby_->Uri(), "SELECT mac FROM mac_allocation")) {
    recorded.insert(row[0].value_or(""));
  }
  uint64_t highest = 0;
  for (const std::string& mac : distinct) {
    std::string lower = mac;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(recorded.count(lower)) << mac << " was shown but is not on the new primary";
    highest = std::max<uint64_t>(highest, *CounterValueOfMac(MacClass::kIpc, mac));
  }
  std::vector<SqlRow> counter =
      Query(standby_->Uri(), "SELECT next_value FROM mac_counter WHERE class_key = 'ipc'");
  ASSERT_EQ(counter.size(), 1u);
  EXPECT_GT(std::stoull(counter[0][0].value_or("0")), highest);
}

// Without its standby the primary acknowledges no commit: an allocation
// waits within its bound and fails with the reason; once the operator
// allows asynchronous commits the line goes on.
TEST_F(FailoverTest, WithoutTheStandbyAllocationsFailUnlessAsynchronousCommitsAreAllowed) {
  std::unique_ptr<Ledger> ledger = Open(uri_);
  ASSERT_TRUE(ledger);
  RunRecorder recorder(ledger.get(), {}, true, {"st-1", "op", "v", "init"});
  std::string reason;
  ASSERT_TRUE(AllocateRecordedMac(&recorder, {}, kIpcType, true, reason).macText) << reason;
  ASSERT_TRUE(standby_->Stop());

  MacAllocation unprotected = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
  EXPECT_FALSE(unprotected.macText);
  EXPECT_EQ(unprotected.message, "获取MAC地址失败");
  EXPECT_NE(reason.find("10 s"), std::string::npos) << reason;

  Query(primary_->Uri(), "ALTER SYSTEM SET synchronous_standby_names = ''");
  Query(primary_->Uri(), "SELECT pg_reload_conf()");
  MacAllocation allowed = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
  ASSERT_TRUE(allowed.macText) << reason;
  EXPECT_NE(*allowed.macText, "0A:5C:E1:00:00:00");
}

class PostgresCliTest : public testing::CliTest {
 protected:
  std::vector<devsim::DeviceConfig> Cameras() {
    const std::string p = Prefix();
    devsim::DeviceConfig a =
        devsim::MakeDevice(devsim::Protocol::kCurrent, "a", {0x02, 0x83, 0, 0, 0, 0x01}, p + "1",
                           "255.0.0.0", p + "254", kIpcType);
    a.model = "IPC-B2210";
    a.serialNumber = "SN0001";
    devsim::DeviceConfig b =
        devsim::MakeDevice(devsim::Protocol::kCurrent, "b", {0x02, 0x83, 0, 0, 0, 0x02}, p + "2",
                           "255.0.0.0", p + "254", kIpcType);
    b.model = "IPC-B2210";
    b.serialNumber = "SN0002";
    return {a, b};
  }
  bool DeviceGotSetMac(size_t index) {
    for (const devsim::ReceivedRequest& r : Device(index).Requests()) {
      if (r.command == kCmdSetMac) return true;
    }
    return false;
  }
};

TEST_F(PostgresCliTest, InitAndLensAreRecordedAndExportedInBothFormats) {
  REQUIRE_SERVER(uri);
  ledger_ = uri;
  StartDevices(Cameras());
  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "1", "--model", "IPC-C3", "--serial", "SN-77", "--mac",
                 "auto", "--time", "utc"}),
            0)
      << Err();
  EXPECT_NE(Out().find("mac-auto: 0A:5C:E1:00:00:00\n"), std::string::npos) << Out();
  EXPECT_EQ(Device(0).State().macText, "0A:5C:E1:00:00:00");
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "mac_set.ini"))
      << "the ledger is the counter";
  ASSERT_EQ(Cli({"lens", "--ip", Prefix() + "2", "--station", "st-lens", "start", "wide", "end"}),
            0)
      << Err();

  ASSERT_EQ(Cli({"records", "--json"}), 0) << Err();
  json runs = json::parse(Out());
  ASSERT_EQ(runs.size(), 2u) << Out();
  const json& init = runs[0];
  EXPECT_EQ(init["frontEnd"], "init");
  EXPECT_EQ(init["station"], "station-1");
  EXPECT_EQ(init["operator"], OperatorName());
  EXPECT_EQ(init["ip"], Prefix() + "1");
  EXPECT_EQ(init["ended"], true);
  EXPECT_EQ(init["result"], "ok");
  EXPECT_EQ(init["model"], "IPC-C3");
  EXPECT_EQ(init["serial"], "SN-77");
  EXPECT_EQ(init["macAfter"], "0A:5C:E1:00:00:00");
  std::vector<std::string> steps;
  for (const json& step : init["steps"]) steps.push_back(step["name"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"login", "read-model", "read-serial", "model",
                                             "serial", "mac-allocate", "mac-submit", "clock-utc"}));
  EXPECT_EQ(init["steps"][6]["message"], "设置成功");
  EXPECT_EQ(runs[1]["frontEnd"], "lens");
  EXPECT_EQ(runs[1]["station"], "st-lens");
  EXPECT_EQ(runs[1]["steps"].size(), 6u);  // login, two reads, three buttons

  ASSERT_EQ(Cli({"records", "--csv", "--serial", "SN-77"}), 0) << Err();
  std::vector<std::string> lines = OutLines();
  ASSERT_EQ(lines.size(), 2u) << Out();
  EXPECT_EQ(lines[0].substr(0, 17), "\xEF\xBB\xBFrunId,station,");
  EXPECT_NE(lines[1].find(",SN-77,"), std::string::npos) << lines[1];
  ASSERT_EQ(Cli({"records", "--json", "--mac", "0a:5c:e1:00:00:00", "--since", "2000-01-01"}), 0)
      << Err();
  EXPECT_EQ(json::parse(Out()).size(), 1u);
  EXPECT_EQ(Cli({"records", "--json", "--since", "yesterday"}), 2);

  ASSERT_EQ(Cli({"ledger", "status", "--json"}), 0) << Err();
  json status = json::parse(Out());
  EXPECT_EQ(status["backend"], "postgresql");
  EXPECT_EQ(status["classes"][0]["class"], "ipc");
  EXPECT_EQ(status["classes"][0]["next"], 1);
  EXPECT_EQ(status["classes"][0]["left"], 1999999);
  EXPECT_TRUE(status["classes"][0]["allocatedNotWritten"].empty());
}

TEST_F(PostgresCliTest, ImportCounterRaisesTheLinesCountersAndNeverLowersThem) {
  REQUIRE_SERVER(uri);
  ledger_ = uri;
  std::string file = (scratch_.path() / "mac_set.ini").string();
  testing::WriteWholeFile(file, "[number]\nipc=5000\n35XX=12\n");
  ASSERT_EQ(Cli({"ledger", "import-counter", "--counter-file", file}), 0) << Err();
  testing::WriteWholeFile(file, "[number]\nipc=10\n");
  ASSERT_EQ(Cli({"ledger", "import-counter", "--counter-file", file}), 0) << Err();
  EXPECT_NE(Out().find("ipc: next 5000 (file 10)"), std::string::npos) << Out();
  testing::WriteWholeFile(file, "[number]\nipc=2000001\n");
  EXPECT_EQ(Cli({"ledger", "import-counter", "--counter-file", file}), 2);
  EXPECT_NE(Err().find("nothing imported"), std::string::npos) << Err();

  ASSERT_EQ(Cli({"ledger", "status", "--json"}), 0) << Err();
  json status = json::parse(Out());
  EXPECT_EQ(status["classes"][0]["next"], 5000);
  EXPECT_EQ(status["classes"][1]["next"], 12);
  EXPECT_TRUE(status["classes"][2]["left"].is_null());
}

TEST_F(PostgresCliTest, AnAddressWrittenToAnotherSerialNumberIsRefused) {
  REQUIRE_SERVER(uri);
  ledger_ = uri;
  StartDevices(Cameras());
  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "1", "--mac", "0A:5C:E1:00:00:09"}), 0) << Err();
  EXPECT_EQ(Cli({"init", "--ip", Prefix() + "2", "--mac", "0A:5C:E1:00:00:09"}), 1);
  EXPECT_EQ(OutLines().back(), "mac: 初始化mac失败");
  EXPECT_NE(Err().find("SN0001"), std::string::npos) << Err();
  EXPECT_FALSE(DeviceGotSetMac(1)) << "nothing may be sent";
  // The same unit may be written again.
  EXPECT_EQ(Cli({"init", "--ip", Prefix() + "1", "--mac", "0A:5C:E1:00:00:09"}), 0) << Err();
}

TEST_F(PostgresCliTest, ALedgerThatGoesAwayBetweenAllocateAndSubmitStopsTheSubmit) {
  REQUIRE_SERVER(uri);
  StartDevices(Cameras());
  std::unique_ptr<Ledger> ledger = Open(uri);
  ASSERT_TRUE(ledger);
  RunRecorder recorder(ledger.get(), {}, true, {"st-1", "op", "v", "dialog"});
  InitSessionOptions options;
  options.timeouts = testing::ShortTimeouts();
  options.recorder = &recorder;
  InitSession session(ToLegacyDeviceInfo(Device(0).State().entry), std::move(options));
  ASSERT_EQ(session.Open().message, "");
  MacAllocation allocation = session.AllocateMac();
  ASSERT_EQ(allocation.macText.value_or(""), "0A:5C:E1:00:00:00");
  std::string before = Device(0).State().macText;

  ASSERT_TRUE(ServerEnvironment::Get()->Stop());
  EXPECT_EQ(session.SubmitMac(*allocation.macText), "初始化mac失败");
  EXPECT_FALSE(session.LastReason().empty());
  EXPECT_EQ(Device(0).State().macText, before);
  EXPECT_FALSE(DeviceGotSetMac(0));
  EXPECT_FALSE(session.FinishRun(true)) << "a run whose record is incomplete is no success";
  EXPECT_TRUE(recorder.RecordFailed());
  ASSERT_TRUE(ServerEnvironment::Get()->Start());

  // The record shows the run began and never ended; the address stays
  // allocated and never written, and is never handed out again.
  std::string error;
  auto records = ledger->Records({}, error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 1u);
  EXPECT_FALSE((*records)[0].end);
  auto unwritten = ledger->AllocatedNotWritten(error);
  ASSERT_TRUE(unwritten) << error;
  ASSERT_EQ(unwritten->size(), 1u);
  EXPECT_EQ((*unwritten)[0].mac, "0a:5c:e1:00:00:00");
  // This run, whose record is incomplete, makes no more changes; the next
  // run goes on with the next address.
  EXPECT_FALSE(session.AllocateMac().macText);
  RunRecorder next(ledger.get(), {}, true, {"st-1", "op", "v", "dialog"});
  std::string reason;
  EXPECT_EQ(AllocateRecordedMac(&next, {}, kIpcType, true, reason).macText.value_or(reason),
            "0A:5C:E1:00:00:01");
}

// A server that stops answering in the middle of the line's work (frozen:
// every process of it stopped) holds nobody for ever: the allocation ends
// with the bound in its reason and shows no address; after the thaw the
// line goes on and no address was handed out twice.
TEST(PostgresLedgerTest, AFrozenServerEndsEveryWaitWithinItsBound) {
  REQUIRE_SERVER(uri);
  std::unique_ptr<Ledger> ledger = Open(uri);
  ASSERT_TRUE(ledger);
  RunRecorder recorder(ledger.get(), {}, true, {"st-1", "op", "v", "init"});
  ASSERT_TRUE(recorder.Begin("10.0.0.1", ""));
  std::string reason;
  MacAllocation first = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
  ASSERT_EQ(first.macText.value_or("!" + reason), "0A:5C:E1:00:00:00");

  PostgresServer& server = *ServerEnvironment::Get();
  ASSERT_TRUE(server.Signal(SIGSTOP));
  MacAllocation frozen = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
  std::string error;
  RunStep step{1, "model", "M", "", "ok", "t"};
  bool stepWritten = ledger->AddStep(recorder.RunId(), step, error);
  ASSERT_TRUE(server.Signal(SIGCONT));

  EXPECT_FALSE(frozen.macText) << "an allocation whose outcome is unknown is never shown";
  EXPECT_EQ(frozen.message, "获取MAC地址失败");
  EXPECT_NE(reason.find("10 s"), std::string::npos) << reason;
  EXPECT_FALSE(stepWritten);
  EXPECT_NE(error.find(" s"), std::string::npos) << error;

  MacAllocation after = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
  ASSERT_TRUE(after.macText) << reason;
  EXPECT_NE(*after.macText, *first.macText);
  auto counters = ledger->Counters(error);
  ASSERT_TRUE(counters) << error;
  EXPECT_GT((*counters)["ipc"], *CounterValueOfMac(MacClass::kIpc, *after.macText));
}

// Reads and rows with a server restart before each: the statement that
// meets the dead connection is sent again on a new one, once, and nothing
// is recorded twice.
TEST(PostgresLedgerTest, RowsAfterARestartAreWrittenOnceOnANewConnection) {
  REQUIRE_SERVER(uri);
  std::unique_ptr<Ledger> ledger = Open(uri);
  ASSERT_TRUE(ledger);
  RunRecorder recorder(ledger.get(), {}, true, {"st-1", "op", "v", "init"});
  ASSERT_TRUE(recorder.Begin("10.0.0.1", ""));
  std::string error;
  PostgresServer& server = *ServerEnvironment::Get();
  struct Case {
    const char* name;
    std::function<bool()> write;
  };
  int seq = 0;
  std::optional<ForeignWrite> foreign;
  for (const Case& c :
       {Case{"read",
             [&] {
               return ledger->FindForeignWrite("0A:5C:E1:00:00:00", "SN-1", recorder.RunId(),
                                               foreign, error);
             }},
        Case{
            "step",
            [&] {
              return ledger->AddStep(recorder.RunId(), {++seq, "model", "M", "", "ok", "t"}, error);
            }},
        Case{"event",
             [&] {
               return ledger->RecordMacState("0A:5C:E1:00:00:00", kMacWritten, "SN-1", "st-1",
                                             recorder.RunId(), "t", error);
             }},
        Case{"allocation",
             [&] {
               return ledger->RecordAllocation({"0A:5C:E1:00:00:05", "ipc", "st-1", "t"}, 5,
                                               recorder.RunId(), error);
             }},
        Case{"end", [&] {
               return ledger->EndRun(recorder.RunId(), {"ok", "", "", "", "", "t"}, error);
             }}}) {
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(c.write()) << c.name << ": " << error;
  }
  auto records = ledger->Records({}, error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].steps.size(), 1u);
  EXPECT_TRUE((*records)[0].end);
  EXPECT_EQ(Query(uri, "SELECT count(*) FROM mac_event")[0][0], "1");
  EXPECT_EQ(Query(uri, "SELECT count(*) FROM mac_allocation")[0][0], "1");
}

// --- brenlow-cli and the provisioning session on simulated devices ---------------------

// The restart falls between the device's answer to the MAC write and the
// `written` event: the event is sent again on a new connection and
// recorded once; the run succeeds.
TEST_F(PostgresCliTest, ARestartBetweenTheMacWriteAndItsEventIsRetried) {
  REQUIRE_SERVER(uri);
  std::vector<devsim::DeviceConfig> cameras = Cameras();
  cameras[0].faults.push_back(
      {kCmdSetMac, devsim::ReplyFault::kDelay, 0, std::chrono::milliseconds(1500)});
  StartDevices(cameras);
  std::unique_ptr<Ledger> ledger = Open(uri);
  ASSERT_TRUE(ledger);
  RunRecorder recorder(ledger.get(), {}, true, {"st-1", "op", "v", "dialog"});
  InitSessionOptions options;
  options.recorder = &recorder;
  InitSession session(ToLegacyDeviceInfo(Device(0).State().entry), std::move(options));
  ASSERT_EQ(session.Open().message, "");
  MacAllocation allocation = session.AllocateMac();
  ASSERT_EQ(allocation.macText.value_or(""), "0A:5C:E1:00:00:00");

  std::thread restart([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ServerEnvironment::Get()->Stop();
    ServerEnvironment::Get()->Start();
  });
  std::string_view message = session.SubmitMac(*allocation.macText);
  restart.join();
  EXPECT_EQ(message, "设置成功");
  EXPECT_EQ(session.LastReason(), "");
  EXPECT_EQ(Device(0).State().macText, "0A:5C:E1:00:00:00");
  EXPECT_TRUE(session.FinishRun(true)) << recorder.RecordError();
  EXPECT_EQ(Query(uri, "SELECT state, count(*) FROM mac_event GROUP BY state"),
            (std::vector<SqlRow>{{"written", "1"}}));
  std::string error;
  EXPECT_TRUE(ledger->AllocatedNotWritten(error)->empty()) << error;
}

// No record, no change: a station's account that may not insert step rows
// begins its run, cannot write the login's row, and sends nothing more.
TEST_F(PostgresCliTest, ARunWhoseStepRowIsRefusedStopsBeforeItsNextCommand) {
  REQUIRE_SERVER(uri);
  ASSERT_TRUE(Open(uri));
  Query(uri, "CREATE ROLE station LOGIN");
  Query(uri, "GRANT CREATE, USAGE ON SCHEMA public TO station");
  Query(uri, "GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO station");
  Query(uri, "REVOKE INSERT ON run_step FROM station");
  ledger_ = uri.substr(0, uri.rfind("&user=")) + "&user=station";
  StartDevices(Cameras());
  EXPECT_EQ(Cli({"init", "--ip", Prefix() + "1", "--model", "IPC-C3", "--serial", "SN-77"}), 1);
  EXPECT_EQ(OutLines().back(), "model: 生产记录写入失败") << Out();
  for (const devsim::ReceivedRequest& r : Device(0).Requests()) {
    EXPECT_NE(r.command, kCmdSetModel) << "a change was sent after an unwritten row";
  }
  EXPECT_EQ(Device(0).State().model, "IPC-B2210");
  // The ledger's error once on stderr.
  const std::string err = Err();
  size_t first = err.find("permission denied");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("permission denied", first + 1), std::string::npos) << err;
}

// Locations that name no ledger for sure are refused before anything
// happens: nothing created, nothing sent, no password shown; commands
// that only read never create a ledger; a counter file named on purpose
// must exist.
TEST_F(PostgresCliTest, UnclearLocationsAndMissingFilesAreRefusedWithoutCreatingAnything) {
  StartDevices(Cameras());
  const std::string typo = (scratch_.path() / "typo.sqlite").string();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::string ip = Prefix() + "1";
  for (const Case& c : std::vector<Case>{
           {{"init", "--ip", ip, "--mac", "auto", "--ledger", "postgresql:/brenlow:pw9@/db"}, 2},
           {{"init", "--ip", ip, "--mac", "auto", "--ledger", "postgresq://brenlow:pw9@db1/x"}, 2},
           {{"records", "--json", "--ledger", "PostgreSQL://brenlow:pw9@/x?host=/tmp"}, 2},
           {{"ledger", "status", "--ledger", "postgresql://brenlow:pw9%zz@/x"}, 2},
           {{"records", "--json", "--ledger", typo}, 1},
           {{"ledger", "status", "--ledger", typo}, 1},
           {{"ledger", "status", "--counter-file", typo + ".ini"}, 2},
           {{"init", "--ip", ip, "--mac", "auto", "--counter-file", typo + ".ini"}, 2},
           {{"init", "--ip", ip, "--create-counter"}, 2},
       }) {
    EXPECT_EQ(Cli(c.args), c.status) << c.args[0] << " " << c.args.back() << ": " << Err();
    EXPECT_EQ(Err().find("pw9"), std::string::npos) << Err();
    EXPECT_EQ(Err().rfind("brenlow-cli", 0), 0u) << Err();
  }
  EXPECT_FALSE(std::filesystem::exists(typo));
  EXPECT_FALSE(std::filesystem::exists(typo + ".ini"));
  EXPECT_TRUE(Device(0).Requests().empty()) << "nothing may be sent";
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path())) {
    EXPECT_EQ(entry.path().string().find("pw9"), std::string::npos) << entry.path();
  }

  // --create-counter makes the named file and counts from 0.
  ASSERT_EQ(Cli({"init", "--ip", ip, "--mac", "auto", "--counter-file", typo + ".ini",
                 "--create-counter"}),
            0)
      << Err();
  EXPECT_NE(Out().find("mac-auto: 0A:5C:E1:00:00:00"), std::string::npos) << Out();
  ASSERT_EQ(Cli({"ledger", "status", "--counter-file", typo + ".ini", "--json"}), 0) << Err();
  EXPECT_EQ(json::parse(Out())["classes"][0]["next"], 1);
}

// The export for a spreadsheet: a byte-order mark before the CSV, and the
// station's local time with its offset when asked.
TEST_F(PostgresCliTest, RecordsCarryAByteOrderMarkAndLocalTimesOnRequest) {
  StartDevices(Cameras());
  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "1", "--model", "型号"}), 0) << Err();
  ASSERT_EQ(Cli({"records", "--csv"}), 0) << Err();
  EXPECT_EQ(Out().substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(Out().substr(3, 14), "runId,station,");

  std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  int status = Cli({"records", "--json", "--local-time"});
  std::string out = Out();
  if (old.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", old.c_str(), 1);
  }
  ::tzset();
  ASSERT_EQ(status, 0) << Err();
  json runs = json::parse(out);
  ASSERT_EQ(runs.size(), 1u);
  const std::string started = runs[0]["startedAt"];
  EXPECT_EQ(started.substr(started.size() - 6), "+08:00") << started;
  const std::string step = runs[0]["steps"][0]["at"];
  EXPECT_EQ(step.substr(step.size() - 6), "+08:00") << step;
}
}  // namespace
}  // namespace brenlow
