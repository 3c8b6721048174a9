// The simulator's control servers through the system's own client `server`:
// login, the commands the system uses and the state they change, index
// checks, reboot, and the fault modes that must make the client fail.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "control/server.h"
#include "devsim/simulator.h"
#include "platform/text/fixed_text.h"
#include "tests/devsim/devsim_test_util.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using devsim::FaultRule;
using devsim::ReplyFault;
using devsim::Simulator;
using testing::ProcessLoopbackBase;
using testing::ShortTimeouts;
using testing::WaitFor;
using namespace std::chrono_literals;

DeviceConfig Camera(std::string ip, uint32_t type = 60001) {
  DeviceConfig device =
      devsim::MakeDevice(devsim::Protocol::kCurrent, "IPC-1", {0x02, 0x83, 0, 0, 0, 0x01}, ip,
                         "255.0.0.0", "127.0.0.1", type);
  device.model = "IPC-B2210";
  device.serialNumber = "SN0001";
  device.summary.indexCount = 2;
  return device;
}

boost::shared_ptr<server> Connection(const std::string& ip) {
  return server::Create(ip, kControlPort, Credentials{}, ShortTimeouts());
}

class ControlTest : public ::testing::Test {
 protected:
  void Start(DeviceConfig device) {
    ip_ = ReadText(device.entry.netParams.ipAddress);
    simulator_ = std::make_unique<Simulator>(std::vector<DeviceConfig>{std::move(device)});
  }
  devsim::SimulatedDevice& Device() { return simulator_->Device(0); }

  std::string ip_;
  std::unique_ptr<Simulator> simulator_;
};

TEST_F(ControlTest, LoginSendsTheSummaryAndProvisioningChangesTheDevice) {
  Start(Camera(ProcessLoopbackBase()));
  auto connection = Connection(ip_);
  ASSERT_TRUE(connection->Connect());
  EXPECT_EQ(connection->Summary().indexCount, 2);
  EXPECT_EQ(connection->Summary().deviceType, 60001);

  uint8_t info[kDeviceInfoExtendedSize] = {};
  ASSERT_TRUE(connection->GetDeviceInfo(info));
  EXPECT_STREQ(reinterpret_cast<char*>(info + kDeviceInfoModelOffset), "IPC-B2210");
  EXPECT_STREQ(reinterpret_cast<char*>(info + kDeviceInfoSerialOffset), "SN0001");
  // A type below 90000 sends the short form, which the long read accepts too.
  EXPECT_TRUE(connection->GetDeviceInfoExtended(info));

  ModelRequest model{};
  WriteText(model.model, "IPC-X9000");
  SerialNumberRequest serial{};
  WriteText(serial.serialNumber, "SN-77");
  MacRequest mac{};
  WriteText(mac.macText, "0A:5C:E1:00:00:2a");
  ClockBlock clock{2024, 12, 0, 31, 23, 30, 15, 0};
  CameraTypeBlock cameraType{};
  cameraType.secondWord = 3;
  WriteText(cameraType.shellCommand,
            "rm /opt/ipcam/share/sensor/*;touch /opt/ipcam/share/sensor/mt9t002");
  ASSERT_TRUE(connection->SetModel(&model));
  ASSERT_TRUE(connection->SetSerialNumber(&serial));
  ASSERT_TRUE(connection->SetMac(&mac));
  ASSERT_TRUE(connection->SetTime(&clock));
  ASSERT_TRUE(connection->SetCameraType(&cameraType));
  ASSERT_TRUE(connection->CorrectBadPixels());
  const devsim::DeviceState state = Device().State();
  EXPECT_EQ(state.model, "IPC-X9000");
  EXPECT_EQ(state.serialNumber, "SN-77");
  EXPECT_EQ(state.macText, "0A:5C:E1:00:00:2a");
  EXPECT_EQ(state.SensorMarker(), "mt9t002");
  EXPECT_EQ(state.badPixelCorrections, 1u);

  ClockBlock read{};
  ASSERT_TRUE(connection->GetTime(&read));
  EXPECT_EQ(read.year, 2024);
  EXPECT_EQ(read.month, 12);
  EXPECT_EQ(read.day, 31);
  EXPECT_EQ(read.hour, 23);
  EXPECT_EQ(read.dayOfWeek, 2);  // 31 December 2024 was a Tuesday

  std::memset(info, 0, sizeof info);
  ASSERT_TRUE(connection->GetDeviceInfo(info));
  EXPECT_STREQ(reinterpret_cast<char*>(info), "IPC-X9000");
}

TEST_F(ControlTest, LensAndBackFocusCommandsDriveTheLensState) {
  Start(Camera(ProcessLoopbackBase()));
  auto connection = Connection(ip_);
  ASSERT_TRUE(connection->Connect());
  auto lens = [&](uint8_t action, uint8_t group, uint8_t parameter) {
    LensCommand command{};
    command.action = action;
    command.group = group;
    command.parameter = parameter;
    return connection->ControlLens(&command);
  };
  EXPECT_FALSE(lens(3, 0, 0)) << "no calibration to end";
  EXPECT_TRUE(lens(1, 0, 0));
  EXPECT_TRUE(Device().State().lens.calibrating);
  EXPECT_TRUE(lens(2, 1, 3));
  EXPECT_TRUE(lens(2, 3, 1));
  EXPECT_TRUE(lens(2, 3, 1));
  EXPECT_TRUE(lens(2, 3, 0));
  EXPECT_TRUE(lens(2, 0xFF, 0));
  EXPECT_FALSE(lens(2, 7, 0));
  EXPECT_TRUE(lens(3, 0, 0));
  devsim::LensState state = Device().State().lens;
  EXPECT_FALSE(state.calibrating);
  EXPECT_EQ(state.position, 3);
  EXPECT_EQ(state.focusSteps, 1);
  EXPECT_EQ(state.calibrationsSubmitted, 1u);

  FocusTestCommand start{};
  start.start = 1;
  ASSERT_TRUE(connection->SetBackFocusTest(&start));
  EXPECT_TRUE(Device().State().lens.backFocusTest);
  ASSERT_TRUE(connection->ResetBackFocus());
  EXPECT_EQ(Device().State().lens.backFocusResets, 1u);
}

TEST_F(ControlTest, OpaqueBlocksAreStoredPerIndex) {
  Start(Camera(ProcessLoopbackBase()));
  auto connection = Connection(ip_);
  ASSERT_TRUE(connection->Connect());
  uint8_t block[20];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(0x40 + i);
  int32_t index = 1;
  std::memcpy(block, &index, 4);
  ASSERT_TRUE(connection->SetBlock04(block));
  uint8_t read[20] = {};
  std::memcpy(read, &index, 4);
  ASSERT_TRUE(connection->GetBlock03(read));
  EXPECT_EQ(0, std::memcmp(read, block, sizeof block));
  EXPECT_EQ(Device().State().Block(kCmdGetBlock03, 1),
            std::vector<uint8_t>(block, block + sizeof block));

  int32_t word = 5;
  EXPECT_TRUE(connection->SetWord55(word));
  int32_t got = 0;
  EXPECT_TRUE(connection->GetWord54(&got));
  EXPECT_EQ(got, 5);
  uint8_t config[kNetworkConfigSize] = {};
  ASSERT_TRUE(connection->GetNetworkConfig(config));
  EXPECT_STREQ(reinterpret_cast<char*>(config + kNetworkConfigGatewayOffset), "127.0.0.1");
}

TEST_F(ControlTest, RebootClosesTheConnectionAndRefusesNewOnesForTheRebootTime) {
  DeviceConfig device = Camera(ProcessLoopbackBase());
  device.rebootTime = 3s;
  Start(std::move(device));
  auto connection = Connection(ip_);
  ASSERT_TRUE(connection->Connect());
  ASSERT_TRUE(connection->Reboot());
  EXPECT_EQ(Device().State().reboots, 1u);
  ASSERT_TRUE(WaitFor([&] { return !simulator_->Control().Listening(0); }));
  ClockBlock clock{};
  EXPECT_FALSE(connection->GetTime(&clock)) << "the connection went down with the reboot";
  EXPECT_FALSE(Connection(ip_)->Connect());
  ASSERT_TRUE(WaitFor([&] { return simulator_->Control().Listening(0); }));
  EXPECT_TRUE(Connection(ip_)->Connect());
}

struct FaultCase {
  const char* name;
  bool listen;
  FaultRule rule;
  bool connects;      // Connect's expected result
  bool getTimeWorks;  // GetTime's expected result after a good login
};

class FaultTest : public ControlTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ClientSeesTheFault) {
  const FaultCase& fault = GetParam();
  DeviceConfig device = Camera(ProcessLoopbackBase());
  device.listen = fault.listen;
  device.faults = {fault.rule};
  Start(std::move(device));
  auto connection = Connection(ip_);
  ASSERT_EQ(connection->Connect(), fault.connects);
  if (!fault.connects) return;
  ClockBlock clock{};
  EXPECT_EQ(connection->GetTime(&clock), fault.getTimeWorks);
  std::vector<devsim::ReceivedRequest> requests = Device().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].command, kCmdGetTime);
}

const FaultRule kNone{kCmdReboot, ReplyFault::kDelay, 0, 0ms};

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"NoListener", false, kNone, false, false},
        FaultCase{
            "AcceptAndNeverAnswer", true, {devsim::kAnyCommand, ReplyFault::kSilent}, false, false},
        FaultCase{"LoginRefused", true, {kCmdLogin, ReplyFault::kStatusWord, 1}, false, false},
        FaultCase{
            "LoginReplyWithAnotherCode", true, {kCmdLogin, ReplyFault::kWrongCode}, false, false},
        FaultCase{"SplitHeaderIsReassembled",
                  true,
                  {devsim::kAnyCommand, ReplyFault::kSplitHeader, 100, 30ms},
                  true,
                  true},
        FaultCase{"AnotherReplyCode", true, {kCmdGetTime, ReplyFault::kWrongCode}, true, false},
        FaultCase{
            "NonZeroHeaderStatus", true, {kCmdGetTime, ReplyFault::kHeaderStatus, 5}, true, false},
        FaultCase{"OversizeBody", true, {kCmdGetTime, ReplyFault::kOversizeBody}, true, false},
        FaultCase{"StallInTheMiddle", true, {kCmdGetTime, ReplyFault::kStall}, true, false},
        FaultCase{
            "ReplyAfterTheWait", true, {kCmdGetTime, ReplyFault::kDelay, 0, 3000ms}, true, false},
        FaultCase{"ClosedAfterTheRequest", true, {kCmdGetTime, ReplyFault::kClose}, true, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(ControlTest, StatusWordFaultRefusesTheSetAndKeepsTheState) {
  DeviceConfig device = Camera(ProcessLoopbackBase());
  device.faults = {{kCmdSetModel, ReplyFault::kStatusWord, 7}};
  Start(std::move(device));
  auto connection = Connection(ip_);
  ASSERT_TRUE(connection->Connect());
  ModelRequest model{};
  WriteText(model.model, "IPC-NEW");
  EXPECT_FALSE(connection->SetModel(&model));
  EXPECT_EQ(Device().State().model, "IPC-B2210");
  SerialNumberRequest serial{};
  WriteText(serial.serialNumber, "SN-2");
  EXPECT_TRUE(connection->SetSerialNumber(&serial)) << "other commands are unaffected";
}

TEST_F(ControlTest, WrongCredentialsAreRefused) {
  Start(Camera(ProcessLoopbackBase()));
  auto connection =
      server::Create(ip_, kControlPort, Credentials{"admin", "wrong"}, ShortTimeouts());
  EXPECT_FALSE(connection->Connect());
  EXPECT_FALSE(connection->IsConnected());
}

}  // namespace
}  // namespace brenlow
