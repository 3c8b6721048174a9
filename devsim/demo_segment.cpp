/*
 * Turns a fixed table of demo devices into full device configurations, numbered upwards from a
 * given first address, and starts a simulator for them on a virtual segment. The table holds what
 * differs from device to device, while DemoDevices adds the settings they share.
 */
#include "devsim/demo_segment.h"

#include <cstdint>
#include <string>

#include "devices/addresses.h"
#include "platform/text/fixed_text.h"

namespace brenlow::devsim {

namespace {

// One table row. The texts are pointers to string literals, which lets the whole table be
// constexpr.
struct DemoDevice {
  Protocol protocol;
  const char* name;
  uint32_t deviceType;
  const char* model;
  const char* version;
};

// Names are the devices' own (ASCII, as devices report them).
constexpr DemoDevice kDemoDevices[] = {
    {Protocol::kCurrent, "IPC-Gate-North", 60001, "IPC-B2210", "V5.2.1 build 240310"},
    {Protocol::kCurrent, "IPC-Line-3", 64500, "IPC-D4420", "V5.2.1 build 240310"},
    {Protocol::kCurrent, "IPC-Dock-PTZ", 69999, "SD-6230", "V5.1.8 build 231122"},
    {Protocol::kCurrent, "NVR-Office", 50000, "NVR-1608", "V3.4.0 build 230901"},
    {Protocol::kCurrent, "NVR-Hall-64ch", 100000, "NVR-6432X", "V4.0.2 build 240115"},
    {Protocol::kCurrent, "Board-3511", 40000, "BRD-3511", "V2.0.0 build 220610"},
    {Protocol::kCurrent, "Board-3512", 41000, "BRD-3512", "V2.0.3 build 221014"},
    {Protocol::kCurrent, "Board-3515", 42000, "BRD-3515", "V2.1.0 build 230220"},
    {Protocol::kCurrent, "Board-3520", 45000, "BRD-3520", "V2.1.1 build 230502"},
    {Protocol::kCurrent, "Decoder-Wall", 120000, "DEC-0804", "V1.6.0 build 230812"},
    {Protocol::kCurrent, "Decoder-Matrix", 130000, "DEC-1616", "V1.7.2 build 240201"},
    {Protocol::kCurrent, "unknown", 70000, "GEN-0001", "V0.9.0 build 210101"},
    {Protocol::kLegacy, "legacy-ipc", 60500, "IPC-A1100", "V2.3.5 build 150720"},
    {Protocol::kLegacy, "legacy-nvr", 51000, "NVR-0400", "V1.2.0 build 140305"},
};

}  // namespace

// Returns an empty list if firstAddress does not parse. Addresses and MACs follow the table order,
// so a row inserted in the middle shifts those of all rows after it.
std::vector<DeviceConfig> DemoDevices(std::string_view firstAddress) {
  std::vector<DeviceConfig> devices;
  uint32_t address = 0;
  if (!ParseCanonicalIpv4(firstAddress, address)) return devices;
  uint8_t last = 0x10;
  for (const DemoDevice& demo : kDemoDevices) {
    // The last byte counts up from 0x10, so the 14 rows get 0x10 to 0x1d and no two share a MAC.
    MacAddress mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, last++};
    DeviceConfig device = MakeDevice(demo.protocol, demo.name, mac, FormatIpv4(address),
                                     "255.0.0.0", "127.0.0.1", demo.deviceType);
    WriteText(device.entry.netParams.dnsServer, "127.0.0.53");
    WriteText(device.entry.versionText, demo.version);
    WriteText(device.entry.auxName, demo.protocol == Protocol::kLegacy ? "unknown" : "main");
    WriteText(device.entry.auxText, std::string("demo ") + demo.name);
    device.entry.auxValue1 = 1;
    // Keeps the last three decimal digits of the type: 64500 gives 500, 60001 gives 1.
    device.entry.auxValue2 = demo.deviceType % 1000;
    // Reserved bytes a device fills and expects back untouched.
    device.entry.netParams.reserved1[0] = 0x01;
    device.entry.netParams.reserved2[0] = 0x5a;
    device.entry.netParams.reserved3[5] = 0xa5;
    device.model = demo.model;
    // The PC changes the address of the "unknown" device (listed like a
    // legacy one) with the legacy frame, and can send that frame for any
    // row from a hidden command: every demo device takes it.
    device.acceptLegacyChangeIp = true;
    device.rebootTime = std::chrono::milliseconds(3000);
    devices.push_back(std::move(device));
    // Advanced after use, so the first row gets firstAddress itself.
    address = NextHostAddress(address);
  }
  return devices;
}

std::unique_ptr<Simulator> StartDemoSegment(VirtualSegment& segment,
                                            std::string_view firstAddress) {
  // An address that does not parse gives a simulator built from an empty list, not a null pointer.
  // The caller owns the result, which is already attached to the segment when it is returned.
  auto simulator = std::make_unique<Simulator>(DemoDevices(firstAddress));
  simulator->AttachTo(segment);
  return simulator;
}

}  // namespace brenlow::devsim
