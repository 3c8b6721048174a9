// The device records passed between discovery, the device table and the
// dialogs. They are also wire formats: DeviceEntry is one entry of a search
// reply, NetParams the body of a set-network request and LegacyDeviceInfo
// the body of a legacy search reply. Integers little-endian; texts GBK in
// fixed-width fields (see fixed_text.h). Copy them in and out of frames with
// memcpy only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/addresses.h"

namespace brenlow {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "wire records assume a little-endian host");

// Network parameters of a device, 168 bytes. The reserved blocks are sent
// back to the device unchanged in a set-network request.
struct NetParams {
  uint8_t reserved1[2];   // 0
  char ipAddress[32];     // 2: dotted decimal
  char subnetMask[32];    // 34
  char dnsServer[32];     // 66
  uint8_t reserved2[32];  // 98
  char gateway[32];       // 130
  uint8_t reserved3[6];   // 162
};
static_assert(sizeof(NetParams) == 168);
static_assert(offsetof(NetParams, reserved1) == 0);
static_assert(offsetof(NetParams, ipAddress) == 2);
static_assert(offsetof(NetParams, subnetMask) == 34);
static_assert(offsetof(NetParams, dnsServer) == 66);
static_assert(offsetof(NetParams, reserved2) == 98);
static_assert(offsetof(NetParams, gateway) == 130);
static_assert(offsetof(NetParams, reserved3) == 162);

// One search-reply entry and one row of the device table, 476 bytes.
struct DeviceEntry {
  char deviceName[128];   // 0: "unknown" marks an entry built from a legacy reply
  uint8_t macAddress[6];  // 128: identifies the entry in the table
  uint8_t reserved[2];    // 134
  NetParams netParams;    // 136
  uint32_t deviceType;    // 304: type code, see DeviceTypeLabel
  uint32_t auxValue1;     // 308: carried to and from LegacyDeviceInfo
  uint32_t auxValue2;     // 312: carried to and from LegacyDeviceInfo
  char versionText[32];   // 316: list column 5
  char auxName[32];       // 348: "unknown" in an entry built from a legacy reply
  char auxText[96];       // 380: carried to and from LegacyDeviceInfo
};
static_assert(sizeof(DeviceEntry) == 476);
static_assert(offsetof(DeviceEntry, deviceName) == 0);
static_assert(offsetof(DeviceEntry, macAddress) == 128);
static_assert(offsetof(DeviceEntry, reserved) == 134);
static_assert(offsetof(DeviceEntry, netParams) == 136);
static_assert(offsetof(DeviceEntry, netParams) + offsetof(NetParams, gateway) == 266);
static_assert(offsetof(DeviceEntry, deviceType) == 304);
static_assert(offsetof(DeviceEntry, auxValue1) == 308);
static_assert(offsetof(DeviceEntry, auxValue2) == 312);
static_assert(offsetof(DeviceEntry, versionText) == 316);
static_assert(offsetof(DeviceEntry, auxName) == 348);
static_assert(offsetof(DeviceEntry, auxText) == 380);

// Body of a legacy search reply, and the record handed to the change-IP and
// initialisation dialogs, 192 bytes.
struct LegacyDeviceInfo {
  char versionText[40];  // 0
  char auxText[40];      // 40
  char macText[32];      // 80: "xx:xx:xx:xx:xx:xx"
  char ipAddress[32];    // 112: dotted decimal
  char subnetMask[32];   // 144: dotted decimal
  uint32_t deviceType;   // 176
  int32_t controlPort;   // 180: 5198 in every record the system builds
  uint32_t auxValue1;    // 184
  uint32_t auxValue2;    // 188
};
static_assert(sizeof(LegacyDeviceInfo) == 192);
static_assert(offsetof(LegacyDeviceInfo, versionText) == 0);
static_assert(offsetof(LegacyDeviceInfo, auxText) == 40);
static_assert(offsetof(LegacyDeviceInfo, macText) == 80);
static_assert(offsetof(LegacyDeviceInfo, ipAddress) == 112);
static_assert(offsetof(LegacyDeviceInfo, subnetMask) == 144);
static_assert(offsetof(LegacyDeviceInfo, deviceType) == 176);
static_assert(offsetof(LegacyDeviceInfo, controlPort) == 180);
static_assert(offsetof(LegacyDeviceInfo, auxValue1) == 184);
static_assert(offsetof(LegacyDeviceInfo, auxValue2) == 188);

inline constexpr int32_t kControlPort = 5198;

// Reads "%02x:%02x:%02x:%02x:%02x:%02x" as scanf would: each number one or
// two hex digits of either case, leading white space allowed before a
// number. False (and `mac` untouched) unless all six numbers were read.
bool ScanMacText(std::string_view text, uint8_t* mac);

// Label of the list's first column, UTF-8.
std::string_view DeviceTypeLabel(uint32_t deviceType);

LegacyDeviceInfo ToLegacyDeviceInfo(const DeviceEntry& entry);
DeviceEntry FromLegacyDeviceInfo(const LegacyDeviceInfo& info);

// The six columns of the device list, in order.
enum DeviceColumn {
  kColumnType,
  kColumnIp,
  kColumnMask,
  kColumnGateway,
  kColumnMac,
  kColumnVersion
};
inline constexpr int kDeviceColumnCount = 6;

// A GBK text of a record as UTF-8 for the screen; plain ASCII (addresses,
// most versions) needs no conversion.
std::string GbkTextForScreen(std::string gbk);

// The text of one list column, UTF-8 for the screen (a column outside the
// six gives the version's).
std::string DeviceColumnText(const DeviceEntry& entry, int column);

// The six texts of a list row (type label, IP, mask, gateway, MAC, version),
// UTF-8 for the screen.
std::array<std::string, kDeviceColumnCount> DeviceRowTexts(const DeviceEntry& entry);

}  // namespace brenlow
