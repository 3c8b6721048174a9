// brenlow-cli's init, lens, records and ledger commands recording against a
// real PostgreSQL server (postgres_fixture.h) with simulated devices, and a
// server that restarts or refuses a row in the middle of a run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/records.h"
#include "devices/records.h"
#include "ledger/ledger.h"
#include "ledger/run_identity.h"
#include "ledger/run_recorder.h"
#include "provisioning/init_session.h"
#include "provisioning/recorded_mac.h"
#include "tests/cli/cli_fixture.h"
#include "tests/ledger/postgres_fixture.h"

namespace brenlow {
namespace {

using nlohmann::json;
using testing::FreshDatabase;
using testing::kIpcType;
using testing::Open;
using testing::PostgresServer;
using testing::Query;
using testing::ServerEnvironment;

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
