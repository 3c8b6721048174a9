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
#include <chrono>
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

// --- brenlow-cli and the provisioning session on simulated devices ---------------------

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
  EXPECT_NE(Out().find("mac: 0A:5C:E1:00:00:00\n"), std::string::npos) << Out();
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
  EXPECT_EQ(lines[0].substr(0, 14), "runId,station,");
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
  EXPECT_EQ(OutLines().back(), "初始化mac失败");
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
  EXPECT_EQ(session.AllocateMac().macText.value_or(""), "0A:5C:E1:00:00:01");
}

}  // namespace
}  // namespace brenlow
