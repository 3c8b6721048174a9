// The ledger on a real PostgreSQL server, as a line of stations uses it:
// migration of an empty database, stations allocating at once, processes
// killed in the middle of an allocation, a locked, vanished, frozen or
// restarted server, and a primary with its synchronous standby. brenlow-cli
// recording against it is in ledger_postgres_cli_test.cpp; the server in
// postgres_fixture.h.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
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
#include "tests/ledger/postgres_fixture.h"
#include "tests/support/forked_child.h"
#include "tests/support/postgres_server.h"

namespace brenlow {
namespace {

using testing::FreshDatabase;
using testing::kIpcType;
using testing::Open;
using testing::PostgresServer;
using testing::Query;
using testing::ReadLines;
using testing::ServerEnvironment;
using testing::SpawnChild;
using testing::WaitForChild;
using testing::WriteLine;

[[maybe_unused]] ::testing::Environment* const kServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// --- processes ------------------------------------------------------------------

// One station in a child process: opens the ledger itself and allocates
// `count` ipc addresses (count < 0: until killed), one line per address or
// "!" with the message and the reason.
void Station(const std::string& uri, const std::string& name, int count, int out) {
  std::string error;
  std::unique_ptr<Ledger> ledger = OpenLedger({LedgerLocation::Kind::kPostgres, uri}, error);
  if (!ledger) {
    std::replace(error.begin(), error.end(), '\n', ' ');
    WriteLine(out, "!open " + error);
    return;
  }
  RunRecorder recorder(ledger.get(), {}, true, {name, "op", "v", "init"});
  for (int i = 0; count < 0 || i < count; ++i) {
    std::string reason;
    MacAllocation a = AllocateRecordedMac(&recorder, {}, kIpcType, true, reason);
    // A reason may span lines (libpq's do): one line per allocation.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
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
  // The primary dies once every station is well under way (each has
  // allocated; on a slow machine one may still be opening its ledger when
  // the others are far along).
  for (int i = 0; i < 1500; ++i) {
    std::vector<SqlRow> rows =
        Query(primary_->Uri(),
              "SELECT count(*), coalesce(min(n), 0) FROM"
              " (SELECT count(*) AS n FROM mac_allocation GROUP BY station) AS per_station");
    if (!rows.empty() && std::stoi(rows[0][0].value_or("0")) == kStations &&
        std::stoi(rows[0][1].value_or("0")) >= 15) {
      break;
    }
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

}  // namespace
}  // namespace brenlow
