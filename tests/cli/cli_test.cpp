// brenlow-cli's commands against the in-process simulator: what each
// command prints, what reaches the devices, and the exit codes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control/records.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"
#include "tests/cli/cli_fixture.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using devsim::Protocol;
using nlohmann::json;

constexpr const char* kNameUtf8 = "前门摄像机";

// Three devices: a current-protocol camera with a Chinese (GBK) name and a
// comma in its version, a current-protocol NVR that calls itself "unknown",
// and a legacy camera whose gateway comes through its control connection.
std::vector<DeviceConfig> ThreeDevices() {
  const std::string p = testing::CliTest::Prefix();
  DeviceConfig camera = devsim::MakeDevice(Protocol::kCurrent, "x", {0x02, 0x83, 0, 0, 0, 0x01},
                                           p + "1", "255.0.0.0", p + "254", 60001);
  WriteText(camera.entry.deviceName, *Utf8ToGbk(kNameUtf8));
  WriteText(camera.entry.versionText, "V5,1");
  WriteText(camera.entry.netParams.dnsServer, p + "253");
  camera.model = "IPC-B2210";
  camera.serialNumber = "SN0001";
  DeviceConfig recorder = devsim::MakeDevice(Protocol::kCurrent, "unknown", {0x02, 0x83, 0, 0, 0, 0x02},
                                             p + "2", "255.0.0.0", p + "254", 50001);
  DeviceConfig legacy = devsim::MakeDevice(Protocol::kLegacy, "old", {0x02, 0x83, 0, 0, 0, 0x0A},
                                           p + "3", "255.0.0.0", p + "252", 60500);
  return {camera, recorder, legacy};
}

using CliTest = testing::CliTest;

// --- search --------------------------------------------------------------------

struct SearchCase {
  const char* protocol;
  std::vector<std::string> macs;  // in the order listed
};

class CliSearchTest : public CliTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(CliSearchTest, JsonListsTheDevicesOfTheProtocol) {
  StartDevices(ThreeDevices());
  const SearchCase& c = GetParam();
  ASSERT_EQ(Cli({"search", "--adapter", kAdapter, "--protocol", c.protocol, "--wait", "1", "--json"}), 0)
      << Err();
  json devices = json::parse(Out());
  ASSERT_EQ(devices.size(), c.macs.size()) << Out();
  std::vector<std::string> macs;
  for (const json& d : devices) macs.push_back(d["macAddress"]);
  std::sort(macs.begin(), macs.end());  // legacy replies wait for their lookup: order may vary
  EXPECT_EQ(macs, c.macs);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, CliSearchTest,
    ::testing::Values(SearchCase{"both", {"02:83:00:00:00:01", "02:83:00:00:00:02", "02:83:00:00:00:0a"}},
                      SearchCase{"current", {"02:83:00:00:00:01", "02:83:00:00:00:02"}},
                      SearchCase{"legacy", {"02:83:00:00:00:0a"}}),
    [](const auto& info) { return std::string(info.param.protocol); });

TEST_F(CliTest, SearchJsonGivesEveryFieldAndTheProtocolOfTheReply) {
  StartDevices(ThreeDevices());
  ASSERT_EQ(Cli({"search", "--adapter", "0", "--wait", "1", "--json"}), 0) << Err();
  const std::string p = Prefix();
  json devices = json::parse(Out());
  ASSERT_EQ(devices.size(), 3u);
  std::map<std::string, json> byMac;
  for (const json& d : devices) byMac[d["macAddress"]] = d;

  json camera = byMac["02:83:00:00:00:01"];
  EXPECT_EQ(camera, json::parse(R"({"label":"IP摄像机","deviceName":"前门摄像机","ipAddress":")" + p +
                                R"(1","subnetMask":"255.0.0.0","gateway":")" + p + R"(254","dnsServer":")" + p +
                                R"(253","macAddress":"02:83:00:00:00:01","versionText":"V5,1",)"
                                R"("deviceType":60001,"protocol":"current","adapter":"pc0","conflicts":[]})"));
  // Keys in this order, as scripts read them.
  std::vector<std::string> keys;
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(Out());
  for (const auto& item : ordered[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "deviceName", "ipAddress", "subnetMask", "gateway",
                                            "dnsServer", "macAddress", "versionText", "deviceType",
                                            "protocol", "adapter", "conflicts"}));
  // A current-protocol device named "unknown" is still current.
  EXPECT_EQ(byMac["02:83:00:00:00:02"]["deviceName"], "unknown");
  EXPECT_EQ(byMac["02:83:00:00:00:02"]["protocol"], "current");
  EXPECT_EQ(byMac["02:83:00:00:00:02"]["label"], "NVR");
  json legacy = byMac["02:83:00:00:00:0a"];
  EXPECT_EQ(legacy["protocol"], "legacy");
  EXPECT_EQ(legacy["deviceName"], "unknown");
  EXPECT_EQ(legacy["gateway"], p + "252") << "read over the legacy device's control connection";
}

TEST_F(CliTest, SearchTextAndCsvShowTheListColumns) {
  StartDevices({ThreeDevices()[0]});
  const std::string p = Prefix();
  ASSERT_EQ(Cli({"search", "--adapter", kAdapter, "--protocol", "current", "--wait", "0.5"}), 0) << Err();
  EXPECT_EQ(Out(), "IP摄像机\t" + p + "1\t255.0.0.0\t" + p + "254\t02:83:00:00:00:01\tV5,1\n");

  ASSERT_EQ(Cli({"search", "--adapter", kAdapter, "--protocol", "current", "--wait", "0.5", "--csv"}), 0);
  EXPECT_EQ(Out(),
            "label,deviceName,ipAddress,subnetMask,gateway,dnsServer,macAddress,versionText,deviceType,protocol,"
            "adapter,conflicts\n"
            "IP摄像机,前门摄像机," + p + "1,255.0.0.0," + p + "254," + p +
                "253,02:83:00:00:00:01,\"V5,1\",60001,current,pc0,\n");
}

TEST_F(CliTest, AdaptersShowTheComboText) {
  ASSERT_EQ(Cli({"adapters"}), 0);
  EXPECT_EQ(Out(), "0\tpc0(127.0.0.1)\t02:00:00:00:00:01\n");
  ASSERT_EQ(Cli({"adapters", "--json"}), 0);
  EXPECT_EQ(json::parse(Out()),
            json::parse(R"j([{"index":0,"name":"pc0","text":"pc0(127.0.0.1)","macAddress":"02:00:00:00:00:01"}])j"));
}

// --- set-net and change-ip ----------------------------------------------------

TEST_F(CliTest, SetNetSendsTheTypedFieldsAndKeepsTheOthers) {
  StartDevices(ThreeDevices());
  const std::string p = Prefix();
  ASSERT_EQ(Cli({"set-net", "--adapter", kAdapter, "--mac", "02:83:00:00:00:01", "--ip", p + "200",
                 "--gateway", p + "1"}),
            0)
      << Err();
  EXPECT_EQ(Out(), "提交成功,\nverified\n") << "the device was searched for until it reported the change";
  DeviceEntry entry = Device(0).Entry();
  EXPECT_EQ(ReadText(entry.netParams.ipAddress), p + "200");
  EXPECT_EQ(ReadText(entry.netParams.gateway), p + "1");
  EXPECT_EQ(ReadText(entry.netParams.subnetMask), "255.0.0.0");
  EXPECT_EQ(ReadText(entry.netParams.dnsServer), p + "253");
}

TEST_F(CliTest, ChangeIpSendsANewAddressAndRefusesAnUnchangedOne) {
  StartDevices(ThreeDevices());
  const std::string p = Prefix();
  // Unchanged: the values the dialog shows, typed or left alone.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--ip", p + "3", "--mask", "255.0.0.0"}}) {
    std::vector<std::string> arguments{"change-ip", "--adapter", kAdapter, "--mac", "02-83-00-00-00-0A"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    EXPECT_EQ(Cli(arguments), 1);
    EXPECT_EQ(Out(), "请修改后再提交!\n");
  }

  ASSERT_EQ(Cli({"change-ip", "--adapter", kAdapter, "--mac", "02:83:00:00:00:0a", "--mask", "255.255.0.0"}), 0)
      << Err();
  EXPECT_EQ(Out(), "提交成功!\nverified\n");
  auto changeIpFrames = [&] {
    size_t count = 0;
    for (const devsim::ReceivedFrame& frame : Device(2).Frames()) count += frame.bytes.size() == 1024;
    return count;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return ReadText(Device(2).LegacyInfo().subnetMask) == "255.255.0.0"; }));
  EXPECT_EQ(changeIpFrames(), 1u) << "the refused runs sent nothing";
  EXPECT_EQ(Device(2).IpAddress(), p + "3");
}

// --- control connection -------------------------------------------------------

TEST_F(CliTest, InfoPrintsTheLoginSummaryAndTheDeviceTexts) {
  StartDevices(ThreeDevices());
  ASSERT_EQ(Cli({"info", "--ip", Prefix() + "1", "--json"}), 0) << Err();
  EXPECT_EQ(json::parse(Out()),
            json::parse(R"({"indexCount":4,"deviceType":60001,"model":"IPC-B2210","serialNumber":"SN0001"})"));
  ASSERT_EQ(Cli({"info", "--ip", Prefix() + "1"}), 0);
  EXPECT_EQ(Out(), "indexCount: 4\ndeviceType: 60001\nmodel: IPC-B2210\nserialNumber: SN0001\n");
}

TEST_F(CliTest, InitRunsEveryStepInOrderWithAnAutomaticMac) {
  StartDevices(ThreeDevices());
  const std::string counter = (scratch_.path() / "line" / "counter.ini").string();
  std::filesystem::create_directories(scratch_.path() / "line");
  testing::WriteWholeFile(counter, "[number]\nipc=65536\n");
  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "1", "--model", "IPC-C3", "--serial", "SN-77", "--mac", "auto",
                 "--time", "utc", "--camera-type", "腾龙3倍", "--bad-pixels", "--reboot", "--counter-file",
                 counter}),
            0)
      << Err();
  EXPECT_EQ(OutLines(), (std::vector<std::string>{"model: IPC-B2210", "serialNumber: SN0001", "设置成功",
                                                  "设置成功", "mac: 0A:5C:E1:01:00:00", "设置成功", "设置成功",
                                                  "校正完成!", "提交成功,设备正在重新启动...请过10秒再更新!"}));
  devsim::SimulatedDevice& device = Device(0);
  EXPECT_EQ(device.Model(), "IPC-C3");
  EXPECT_EQ(device.SerialNumber(), "SN-77");
  EXPECT_EQ(device.MacText(), "0A:5C:E1:01:00:00");
  EXPECT_EQ(device.SensorMarker(), "mt9t002_tl_3x");
  EXPECT_EQ(device.BadPixelCorrections(), 1u);
  EXPECT_EQ(device.Reboots(), 1u);
  EXPECT_NE(testing::ReadWholeFile(counter).find("ipc=65537"), std::string::npos)
      << testing::ReadWholeFile(counter);
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "mac_set.ini")) << "--counter-file replaces it";

  // The steps went in the documented order.
  std::vector<uint32_t> commands;
  for (const devsim::ReceivedRequest& request : device.Requests()) commands.push_back(request.command);
  std::vector<uint32_t> steps{kCmdSetModel, kCmdSetSerialNumber, kCmdSetMac, kCmdSetTime,
                              kCmdSetCameraType, kCmdCorrectBadPixels, kCmdReboot};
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
  EXPECT_EQ(Out(), "请先启动矫正!\n");
  for (const devsim::ReceivedRequest& request : Device(0).Requests()) {
    EXPECT_NE(request.command, kCmdControlLens);
  }

  // The back-focus reset zeroes the device's focus steps: the order shows.
  ASSERT_EQ(Cli({"lens", "--ip", ip, "start", "tele", "far", "reset", "far", "far", "near", "autofocus",
                 "submit", "end", "test-start"}),
            0)
      << Out() << Err();
  EXPECT_EQ(Out(), "");
  devsim::LensState lens = Device(0).Lens();
  EXPECT_FALSE(lens.calibrating);
  EXPECT_EQ(lens.calibrationsSubmitted, 1u);
  EXPECT_EQ(lens.position, 3);
  EXPECT_EQ(lens.focusSteps, 1);
  EXPECT_EQ(lens.autoFocusRuns, 1u);
  EXPECT_EQ(lens.backFocusResets, 1u);
  EXPECT_TRUE(lens.backFocusTest);

  // A calibration started and not ended leaves the run unfinished.
  EXPECT_EQ(Cli({"lens", "--ip", ip, "start", "wide"}), 1);
  EXPECT_EQ(Out(), "请先结束矫正!\n");
}

// --- exit codes -----------------------------------------------------------------

TEST_F(CliTest, RefusedLoginIsExitOneAndTheStepsAreNotRun) {
  std::vector<DeviceConfig> devices = ThreeDevices();
  devices[0].credentials = {"admin", "line-7"};
  StartDevices(devices);
  const std::string ip = Prefix() + "1";
  EXPECT_EQ(Cli({"init", "--ip", ip, "--model", "NEW"}), 1);
  EXPECT_EQ(Out(), "登录失败!\n");
  EXPECT_EQ(Device(0).Model(), "IPC-B2210");

  // The same login given for this run alone.
  EXPECT_EQ(Cli({"info", "--ip", ip, "--user", "admin", "--password-stdin"}, "line-7\n"), 0) << Err();
}

TEST_F(CliTest, RefusedStepIsExitOneAndStopsTheRun) {
  std::vector<DeviceConfig> devices = ThreeDevices();
  devices[0].faults = {{kCmdSetModel, devsim::ReplyFault::kStatusWord}};
  StartDevices(devices);
  EXPECT_EQ(Cli({"init", "--ip", Prefix() + "1", "--model", "NEW", "--serial", "SN-9"}), 1);
  EXPECT_EQ(OutLines(), (std::vector<std::string>{"model: IPC-B2210", "serialNumber: SN0001", "设置型号失败!"}));
  EXPECT_EQ(Device(0).SerialNumber(), "SN0001") << "later steps do not run";
}

TEST_F(CliTest, DeviceNotFoundIsExitOne) {
  StartDevices(ThreeDevices());
  // No such MAC; and the legacy device does not answer the current-protocol search.
  for (const char* mac : {"02:83:00:00:00:99", "02:83:00:00:00:0a"}) {
    EXPECT_EQ(Cli({"set-net", "--adapter", kAdapter, "--mac", mac, "--ip", "127.0.0.9", "--wait", "0.3"}), 1);
    EXPECT_NE(Err().find("answered within 0.3 s"), std::string::npos) << Err();
    EXPECT_EQ(Out(), "");
  }
  EXPECT_EQ(Cli({"info", "--ip", Prefix() + "99"}), 1);
  EXPECT_EQ(Out(), "登录失败!\n");
}

TEST_F(CliTest, BadInputIsExitTwoAndSendsNothing) {
  StartDevices(ThreeDevices());
  const std::string ip = Prefix() + "1";
  const std::string tooLong(64, 'M');
  const std::vector<std::vector<std::string>> cases{
      {"search", "--adapter", "eth9"},
      {"search", "--adapter", "pc0", "--protocol", "all"},
      {"search", "--adapter", "pc0", "--wait", "-1"},
      {"search", "--adapter", "pc0", "--json", "--csv"},
      {"set-net", "--adapter", "pc0", "--mac", "02:83:00:00:00", "--ip", "10.0.0.1"},
      {"set-net", "--adapter", "pc0", "--mac", "02:83:00:00:00:01", "--ip", "10.0.0.256"},
      {"set-net", "--adapter", "pc0", "--mac", "02:83:00:00:00:01", "--dns", "10.0.0"},
      {"change-ip", "--adapter", "pc0", "--mac", "02:83:00:00:00:0g", "--ip", "10.0.0.1"},
      {"info", "--ip", "localhost"},
      {"info", "--ip", ip, "--port", "70000"},
      {"info", "--ip", ip, "--user", std::string(32, 'u')},
      {"init", "--ip", ip, "--camera-type", "15"},
      {"init", "--ip", ip, "--camera-type", "球机+雨刷"},
      {"init", "--ip", ip, "--model", tooLong},
      {"init", "--ip", ip, "--serial", std::string(32, 'S')},
      {"init", "--ip", ip, "--mac", "0A:5C:E1:00:00"},
      {"init", "--ip", ip, "--time", "gps"},
      {"lens", "--ip", ip, "start", "zoom"},
      {"lens", "--ip", ip},
      {"config"},
      {"frobnicate"},
  };
  for (const auto& arguments : cases) {
    std::string line;
    for (const std::string& a : arguments) line += a + " ";
    EXPECT_EQ(Cli(arguments), 2) << line;
    EXPECT_FALSE(Err().empty()) << line;
    EXPECT_EQ(Out(), "") << line;
  }
  EXPECT_EQ(DeviceTraffic(), 0u);
}

// --- stored login ---------------------------------------------------------------

TEST_F(CliTest, ConfigStoresTheLoginThatLaterRunsUse) {
  std::vector<DeviceConfig> devices = ThreeDevices();
  devices[0].credentials = {"line", "p4ss"};
  StartDevices(devices);
  ASSERT_EQ(Cli({"config", "--user", "line", "--password-stdin", "--show"}, "p4ss\n"), 0) << Err();
  EXPECT_EQ(Out(), "userName: line\n");
  EXPECT_EQ(secrets_.Values().at("control/password"), QByteArray("p4ss"));
  EXPECT_EQ(Cli({"info", "--ip", Prefix() + "1"}), 0) << Out() << Err();

  // A refused value changes nothing.
  EXPECT_EQ(Cli({"config", "--user", std::string(32, 'x')}), 2);
  ASSERT_EQ(Cli({"config", "--show"}), 0);
  EXPECT_EQ(Out(), "userName: line\n");
}

}  // namespace
}  // namespace brenlow
