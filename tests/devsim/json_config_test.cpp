// The devsim executable's configuration: JSON devices and fault rules.
#include "devsim/json_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/fixed_text.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using devsim::FaultRule;
using devsim::ReplyFault;

TEST(JsonConfigTest, GeneratedDevicesComeFirstThenListedOnesWithTheirFields) {
  const std::string text = R"({
    "generate": {"count": 2, "legacyCount": 1, "firstIp": "10.83.1.254", "firstMac": "02:00:00:00:00:ff"},
    "devices": [{"protocol": "legacy", "name": "cam", "mac": "00:1A:2b:3c:4d:5e", "ip": "10.83.2.1",
                 "gateway": "10.83.0.9", "type": 41000, "version": "V9", "user": "root", "password": "pw",
                 "indexCount": 7, "listen": false, "rebootMs": 50, "replyCount": 3,
                 "faults": [{"command": "0xff000047", "fault": "delay", "delayMs": 3000},
                            {"command": "any", "fault": "split-header", "value": 60}]}]
  })";
  std::vector<DeviceConfig> devices;
  std::string error;
  ASSERT_TRUE(devsim::ParseJsonConfig(text, devices, error)) << error;
  ASSERT_EQ(devices.size(), 4u);
  // Host parts 0 and 255 are skipped; MACs count on across bytes.
  EXPECT_EQ(ReadText(devices[0].entry.netParams.ipAddress), "10.83.1.254");
  EXPECT_EQ(ReadText(devices[1].entry.netParams.ipAddress), "10.83.2.1");
  EXPECT_EQ(devices[1].entry.macAddress[4], 0x01);
  EXPECT_EQ(devices[1].entry.macAddress[5], 0x00);
  EXPECT_EQ(devices[2].protocol, devsim::Protocol::kLegacy);

  const DeviceConfig& cam = devices[3];
  EXPECT_EQ(cam.protocol, devsim::Protocol::kLegacy);
  EXPECT_EQ(ReadText(cam.entry.deviceName), "cam");
  EXPECT_EQ(cam.entry.macAddress[1], 0x1a);
  EXPECT_EQ(ReadText(cam.entry.netParams.gateway), "10.83.0.9");
  EXPECT_EQ(cam.entry.deviceType, 41000u);
  EXPECT_EQ(cam.summary.deviceType, 41000);
  EXPECT_EQ(cam.summary.indexCount, 7);
  EXPECT_EQ(ReadText(cam.entry.versionText), "V9");
  EXPECT_EQ(cam.credentials.userName, "root");
  EXPECT_FALSE(cam.listen);
  EXPECT_EQ(cam.rebootTime.count(), 50);
  EXPECT_EQ(cam.replyCount, 3);
  ASSERT_EQ(cam.faults.size(), 2u);
  EXPECT_EQ(cam.faults[0].command, 0xff000047u);
  EXPECT_EQ(cam.faults[0].fault, ReplyFault::kDelay);
  EXPECT_EQ(cam.faults[0].delay.count(), 3000);
  EXPECT_EQ(cam.faults[1].command, devsim::kAnyCommand);
  EXPECT_EQ(cam.faults[1].value, 60u);
}

TEST(JsonConfigTest, InvalidConfigurationsAreRefusedWithAReason) {
  const char* cases[] = {
      "not json",
      R"({"devices": [{"ip": "10.83.2.1"}]})",                            // no MAC
      R"({"devices": [{"mac": "02:00:00:00:00:01", "ip": "10.83.2"}]})",  // bad address
      R"({"devices": [{"mac": "02:00:00:00:00:01", "ip": "10.83.2.1", "protocol": "v3"}]})",
      R"({"devices": [{"mac": "02:00:00:00:00:01", "ip": "10.83.2.1",
                       "faults": [{"command": "any", "fault": "explode"}]}]})",
      R"({"generate": {"count": 100000000}})",  // beyond the cap
      R"({"generate": {"count": 65536, "legacyCount": 1}})",
      R"({"generate": {"count": 18446744073709551615, "legacyCount": 2}})",   // sum wraps
      R"({"generate": {"count": 2, "legacyCount": 177777777777777777777}})",  // beyond 64 bits
      R"({"devices": [{"mac": "02:00:00:00:00:01", "ip": "10.83.2.1", "rebootMs": 1e30}]})",
  };
  for (const char* text : cases) {
    std::vector<DeviceConfig> devices;
    std::string error;
    EXPECT_FALSE(devsim::ParseJsonConfig(text, devices, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(JsonConfigTest, FaultRulesFromTheCommandLine) {
  FaultRule rule;
  std::string error;
  ASSERT_TRUE(devsim::ParseFaultRule("0xff000047:stall", rule, error)) << error;
  EXPECT_EQ(rule.command, 0xff000047u);
  EXPECT_EQ(rule.fault, ReplyFault::kStall);
  ASSERT_TRUE(devsim::ParseFaultRule("any:header-status:9:25", rule, error)) << error;
  EXPECT_EQ(rule.command, devsim::kAnyCommand);
  EXPECT_EQ(rule.value, 9u);
  EXPECT_EQ(rule.delay.count(), 25);
  for (const char* bad : {"silent", "0xff000047:boom", "12x:delay", "any:delay:1:2:3"}) {
    EXPECT_FALSE(devsim::ParseFaultRule(bad, rule, error)) << bad;
  }
}

}  // namespace
}  // namespace brenlow
