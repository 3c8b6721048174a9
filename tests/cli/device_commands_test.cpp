// info, init and lens against the in-process simulator: what each prints,
// what reaches the device over the control connection, and the exit codes
// of a refused login or step.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control/records.h"
#include "tests/cli/cli_fixture.h"
#include "tests/cli/three_devices.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using nlohmann::json;
using testing::ThreeDevices;

using CliTest = testing::CliTest;

// --- control connection -------------------------------------------------------

TEST_F(CliTest, InfoPrintsTheLoginSummaryAndTheDeviceTexts) {
  StartDevices(ThreeDevices());
  ASSERT_EQ(Cli({"info", "--ip", Prefix() + "1", "--json"}), 0) << Err();
  // Both sides are parsed first, so key order and spacing do not count here. The text form below
  // is compared byte for byte, so there the order of its four lines does.
  EXPECT_EQ(
      json::parse(Out()),
      json::parse(
          R"({"indexCount":4,"deviceType":60001,"model":"IPC-B2210","serialNumber":"SN0001"})"));
  ASSERT_EQ(Cli({"info", "--ip", Prefix() + "1"}), 0);
  EXPECT_EQ(Out(), "indexCount: 4\ndeviceType: 60001\nmodel: IPC-B2210\nserialNumber: SN0001\n");
}

// One row of the fault table. The name becomes the suffix of the generated test's name, so it must
// be unique and hold only characters GoogleTest accepts there.
struct InfoFaultCase {
  const char* name;
  devsim::ReplyFault fault;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InfoFaultCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const InfoFaultCase& row, std::ostream* os) {
  *os << row.name;
}

class CliInfoFaultTest : public CliTest, public ::testing::WithParamInterface<InfoFaultCase> {};

// A device-information read that fails is a failure of `info`: exit 1, the
// reason on stderr, no empty or refused texts printed as the device's.
TEST_P(CliInfoFaultTest, ExitsOneAndSaysSo) {
  std::vector<DeviceConfig> devices = ThreeDevices();
  // The fault is bound to this one command and to the first device, so it is the read itself that
  // goes wrong and not the login.
  devices[0].faults.push_back({kCmdGetDeviceInfo, GetParam().fault});
  StartDevices(devices);
  // The empty string stands for the text form. It is not passed on, since an empty argument would
  // reach the command line as an argument of its own.
  for (const char* format : {"--json", ""}) {
    std::vector<std::string> arguments{"info", "--ip", Prefix() + "1"};
    if (*format) arguments.push_back(format);
    EXPECT_EQ(Cli(arguments), 1) << format;
    EXPECT_EQ(Out(), "") << format;
    EXPECT_NE(Err().find("device information could not be read"), std::string::npos) << Err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CliInfoFaultTest,
    ::testing::Values(InfoFaultCase{"Refused", devsim::ReplyFault::kHeaderStatus},
                      InfoFaultCase{"WrongCode", devsim::ReplyFault::kWrongCode},
                      InfoFaultCase{"Oversized", devsim::ReplyFault::kOversizeBody},
                      InfoFaultCase{"Cut", devsim::ReplyFault::kStall},
                      InfoFaultCase{"Closed", devsim::ReplyFault::kClose},
                      InfoFaultCase{"NoAnswer", devsim::ReplyFault::kSilent}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, InitRunsEveryStepInOrderWithAnAutomaticMac) {
  StartDevices(ThreeDevices());
  // The number seeded here decides the automatic MAC: 65536 is 0x010000, which gives the last
  // three bytes 01:00:00 after 0A:5C:E1. The run must then leave 65537 in the file, so that the
  // number is not handed out twice.
  const std::string counter = (scratch_.path() / "line" / "counter.ini").string();
  std::filesystem::create_directories(scratch_.path() / "line");
  testing::WriteWholeFile(counter, "[number]\nipc=65536\n");
  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "1", "--model", "IPC-C3", "--serial", "SN-77", "--mac",
                 "auto", "--time", "utc", "--camera-type", "腾龙3倍", "--bad-pixels", "--reboot",
                 "--counter-file", counter}),
            0)
      << Err();
  // Each step's name before its message ("ok" where the dialog shows none).
  EXPECT_EQ(OutLines(),
            (std::vector<std::string>{
                "login: ok", "read model: IPC-B2210", "read serialNumber: SN0001",
                "model: 设置成功", "serial: 设置成功", "mac-auto: 0A:5C:E1:01:00:00",
                "mac: 设置成功", "time: ok", "camera-type: 设置成功", "bad-pixels: 校正完成!",
                "reboot: 提交成功,设备正在重新启动...请过10秒再更新!"}));
  devsim::SimulatedDevice& device = Device(0);
  const devsim::DeviceState state = device.State();
  EXPECT_EQ(state.model, "IPC-C3");
  EXPECT_EQ(state.serialNumber, "SN-77");
  EXPECT_EQ(state.macText, "0A:5C:E1:01:00:00");
  EXPECT_EQ(state.SensorMarker(), "mt9t002_tl_3x");
  EXPECT_EQ(state.badPixelCorrections, 1u);
  EXPECT_EQ(state.reboots, 1u);
  EXPECT_NE(testing::ReadWholeFile(counter).find("ipc=65537"), std::string::npos)
      << testing::ReadWholeFile(counter);
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "mac_set.ini"))
      << "--counter-file replaces it";

  // The steps went in the documented order.
  std::vector<uint32_t> commands;
  for (const devsim::ReceivedRequest& request : device.Requests())
    commands.push_back(request.command);
  std::vector<uint32_t> steps{kCmdSetModel,      kCmdSetSerialNumber,  kCmdSetMac, kCmdSetTime,
                              kCmdSetCameraType, kCmdCorrectBadPixels, kCmdReboot};
  // The position is carried from step to step, so each search begins where the previous step was
  // found. If the time had been set before the MAC, the search for it would start after it and
  // reach the end. Other commands in between are allowed.
  auto at = commands.begin();
  for (uint32_t step : steps) {
    at = std::find(at, commands.end(), step);
    ASSERT_NE(at, commands.end()) << std::hex << step << " missing or out of order";
  }
}

TEST_F(CliTest, LensRunsTheActionsInOrderWithTheCalibrationRules) {
  StartDevices(ThreeDevices());
  const std::string ip = Prefix() + "1";
  // End before a start in the same run: refused, nothing sent.
  EXPECT_EQ(Cli({"lens", "--ip", ip, "end", "wide"}), 1);
  // The run stops at the refused action: "wide" has no line.
  EXPECT_EQ(Out(), "end: 请先启动矫正!\n");
  // Only the lens command is ruled out, so other requests of the refused run do not fail the test.
  for (const devsim::ReceivedRequest& request : Device(0).Requests()) {
    EXPECT_NE(request.command, kCmdControlLens);
  }

  // The back-focus reset zeroes the device's focus steps: the order shows.
  ASSERT_EQ(Cli({"lens", "--ip", ip, "start", "tele", "far", "reset", "far", "far", "near",
                 "autofocus", "submit", "end", "test-start"}),
            0)
      << Out() << Err();
  // Each action by its word, "ok" for the silent successes.
  EXPECT_EQ(Out(),
            "start: ok\ntele: ok\nfar: ok\nreset: ok\nfar: ok\nfar: ok\nnear: ok\n"
            "autofocus: ok\nsubmit: ok\nend: ok\ntest-start: ok\n");
  devsim::LensState lens = Device(0).State().lens;
  EXPECT_FALSE(lens.calibrating);
  EXPECT_EQ(lens.calibrationsSubmitted, 1u);
  EXPECT_EQ(lens.position, 3);
  // One far comes before the reset and is wiped by it; then far, far, near leave 1 + 1 - 1 = 1.
  // Without the reset in its place the count would be 2.
  EXPECT_EQ(lens.focusSteps, 1);
  EXPECT_EQ(lens.autoFocusRuns, 1u);
  EXPECT_EQ(lens.backFocusResets, 1u);
  EXPECT_TRUE(lens.backFocusTest);

  // A calibration started and not ended leaves the run unfinished.
  EXPECT_EQ(Cli({"lens", "--ip", ip, "start", "wide"}), 1);
  EXPECT_EQ(Out(), "start: ok\nwide: ok\n请先结束矫正!\n");
}

TEST_F(CliTest, RefusedLoginIsExitOneAndTheStepsAreNotRun) {
  std::vector<DeviceConfig> devices = ThreeDevices();
  // The device now wants another login than the one the run uses by default, so the first command
  // below is refused.
  devices[0].credentials = {"admin", "line-7"};
  StartDevices(devices);
  const std::string ip = Prefix() + "1";
  EXPECT_EQ(Cli({"init", "--ip", ip, "--model", "NEW"}), 1);
  EXPECT_EQ(Out(), "login: 登录失败!\n");
  // The device still has its old model, so the refusal is more than a printed line.
  EXPECT_EQ(Device(0).State().model, "IPC-B2210");

  // The same login given for this run alone.
  EXPECT_EQ(Cli({"info", "--ip", ip, "--user", "admin", "--password-stdin"}, "line-7\n"), 0)
      << Err();
}

TEST_F(CliTest, RefusedStepIsExitOneAndStopsTheRun) {
  std::vector<DeviceConfig> devices = ThreeDevices();
  // Only the model step is refused. The serial number comes after it, so its absence from the
  // output and from the device shows that the run stopped.
  devices[0].faults = {{kCmdSetModel, devsim::ReplyFault::kStatusWord}};
  StartDevices(devices);
  EXPECT_EQ(Cli({"init", "--ip", Prefix() + "1", "--model", "NEW", "--serial", "SN-9"}), 1);
  EXPECT_EQ(OutLines(),
            (std::vector<std::string>{"login: ok", "read model: IPC-B2210",
                                      "read serialNumber: SN0001", "model: 设置型号失败!"}));
  // The same as one JSON array of steps.
  EXPECT_EQ(Cli({"init", "--ip", Prefix() + "1", "--model", "NEW", "--json"}), 1);
  json steps = json::parse(Out());
  ASSERT_TRUE(steps.is_array()) << Out();
  // The text form has four lines for such a run, but here the two values read are members of the
  // login step, which leaves login and model.
  ASSERT_EQ(steps.size(), 2u) << Out();
  EXPECT_EQ(steps[0]["step"], "login");
  EXPECT_EQ(steps[0]["ok"], true);
  EXPECT_EQ(steps[0]["model"], "IPC-B2210");
  EXPECT_EQ(steps[0]["serialNumber"], "SN0001");
  // Compared as a whole object, so an additional member in a failed step would fail the test; the
  // login step is checked member by member and may hold more.
  EXPECT_EQ(steps[1], (json{{"step", "model"}, {"ok", false}, {"message", "设置型号失败!"}}));
  EXPECT_EQ(Device(0).State().serialNumber, "SN0001") << "later steps do not run";
}

}  // namespace
}  // namespace brenlow
