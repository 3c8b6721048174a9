// The --ndjson line of a listed device: the same bytes as the JSON object
// of --json dumped, whether the line is written straight (plain ASCII
// texts) or through the object (any other text).
#include "cli/device_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text/fixed_text.h"

namespace brenlow::cli {
namespace {

// The rows are filled by position, so a new field in the middle shifts the values of every row.
// The texts are raw bytes and need not be UTF-8.
struct DeviceCase {
  const char* name;
  const char* deviceName;
  const char* ip;
  const char* version;
  bool legacy;
  uint32_t deviceType;
  const char* adapter;
  std::vector<std::string> conflicts;
};

// Only what a row varies comes from the row; mask, gateway, DNS server and MAC are the same for
// each case.
LineDevice DeviceOf(const DeviceCase& c) {
  LineDevice device;
  DeviceEntry& e = device.entry;
  WriteText(e.deviceName, c.deviceName);
  WriteText(e.netParams.ipAddress, c.ip);
  WriteText(e.netParams.subnetMask, "255.255.255.0");
  WriteText(e.netParams.gateway, "10.1.0.1");
  WriteText(e.netParams.dnsServer, "");
  WriteText(e.versionText, c.version);
  // Bytes below 0x10 and bytes with hex letters are mixed, so a lost leading zero or a different
  // letter case in one of the two forms shows up.
  const uint8_t mac[6] = {0x02, 0xab, 0x00, 0x10, 0xfe, 0x01};
  std::memcpy(e.macAddress, mac, sizeof mac);
  e.deviceType = c.deviceType;
  device.legacy = c.legacy;
  device.adapterName = c.adapter;
  device.conflicts = c.conflicts;
  return device;
}

TEST(DeviceJsonTest, LineIsTheObjectDumped) {
  // The rows sit on both sides of the choice between the two ways of writing: quotes, backslashes
  // and control characters need escapes in JSON, DEL does not, and UINT32_MAX would turn negative
  // if written as a signed 32-bit number.
  const std::vector<DeviceCase> cases = {
      {"plain", "IPC-00001", "10.1.2.3", "V5.1.0 build 2026", false, 3, "bpc1", {}},
      {"legacy with conflicts",
       "unknown",
       "10.1.2.3",
       "",
       true,
       0,
       "eth1",
       {kConflictDuplicateIp, kConflictPcAddress}},
      {"every field empty", "", "", "", false, 0, "", {}},
      {"largest type", "x", "0.0.0.0", "v", false, UINT32_MAX, "a", {kConflictDuplicateMac}},
      {"GBK name", "\xc9\xe3\xcf\xf1\xbb\xfa", "10.1.2.3", "V1", false, 1, "bpc1", {}},
      {"quote in name", "cam \"front\"", "10.1.2.3", "V1", false, 1, "bpc1", {}},
      {"backslash in version", "cam", "10.1.2.3", "V1\\2", false, 1, "bpc1", {}},
      {"control characters", "a\tb\nc\x01", "10.1.2.3", "V1\x1f", false, 1, "bpc1", {}},
      {"DEL", "a\x7f", "10.1.2.3", "V1", false, 1, "bpc1", {}},
      {"UTF-8 adapter name", "cam", "10.1.2.3", "V1", false, 1, "\xe7\xbd\x91\xe5\x8d\xa1", {}},
      {"slash and braces",
       "a/b{c}[d]",
       "10.1.2.3",
       "<V1>",
       false,
       2,
       "en0:1",
       {kConflictMultipleAdapters}},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LineDevice device = DeviceOf(c);
    // The object is the reference, so a change made to both forms alike passes here. By default
    // dump() throws on a string that is not UTF-8, so the GBK row also needs DeviceJson to deliver
    // valid text.
    EXPECT_EQ(DeviceJsonLine(device), DeviceJson(device).dump());
  }
}

}  // namespace
}  // namespace brenlow::cli
