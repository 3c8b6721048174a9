/*
 * Builds the settings simulated devices start from, singly or as a numbered series, and translates
 * fault and come-back values to and from text. GenerateDevices checks its options first, then lets
 * MakeDevice fill each record and afterwards replaces the DNS server and the login. The text
 * lookups scan one constant table per enum, so both directions agree. Nothing here keeps state
 * between calls.
 */
#include "devsim/device_config.h"

#include <cstdio>
#include <cstring>

#include "devices/addresses.h"
#include "platform/text/fixed_text.h"

namespace brenlow::devsim {

namespace {

// FaultName and ParseFaultName both read this table; a value without a row would print as "?" and
// could not be parsed.
constexpr std::pair<ReplyFault, std::string_view> kFaultNames[] = {
    {ReplyFault::kSilent, "silent"},
    {ReplyFault::kWrongCode, "wrong-code"},
    {ReplyFault::kHeaderStatus, "header-status"},
    {ReplyFault::kStatusWord, "status-word"},
    {ReplyFault::kOversizeBody, "oversize-body"},
    {ReplyFault::kSplitHeader, "split-header"},
    {ReplyFault::kStall, "stall"},
    {ReplyFault::kDelay, "delay"},
    {ReplyFault::kClose, "close"},
};

MacAddress AddToMac(const MacAddress& mac, uint64_t n) {
  return MacAddress::FromKey(mac.Key() + n);
}

}  // namespace

std::string_view ProtocolName(Protocol protocol) {
  return protocol == Protocol::kLegacy ? "legacy" : "current";
}

namespace {
constexpr std::pair<ComeBack, std::string_view> kComeBackNames[] = {
    {ComeBack::kAsGiven, "as-given"},
    {ComeBack::kNever, "never"},
    {ComeBack::kOldMac, "old-mac"},
};
}  // namespace

std::string_view ComeBackName(ComeBack comeBack) {
  for (const auto& [value, name] : kComeBackNames) {
    if (value == comeBack) return name;
  }
  return "?";
}

// The match is exact, case included. When no name matches, `comeBack` keeps the value the caller
// put in it.
bool ParseComeBackName(std::string_view text, ComeBack& comeBack) {
  for (const auto& [value, name] : kComeBackNames) {
    if (name == text) {
      comeBack = value;
      return true;
    }
  }
  return false;
}

std::string_view FaultName(ReplyFault fault) {
  for (const auto& [value, name] : kFaultNames) {
    if (value == fault) return name;
  }
  return "?";
}

bool ParseFaultName(std::string_view text, ReplyFault& fault) {
  for (const auto& [value, name] : kFaultNames) {
    if (name == text) {
      fault = value;
      return true;
    }
  }
  return false;
}

uint32_t NextHostAddress(uint32_t address) {
  do {
    ++address;
  } while ((address & 0xff) == 0 || (address & 0xff) == 0xff);
  return address;
}

DeviceConfig MakeDevice(Protocol protocol, std::string_view name, const MacAddress& mac,
                        std::string_view ip, std::string_view mask, std::string_view gateway,
                        uint32_t deviceType) {
  DeviceConfig config;
  config.protocol = protocol;
  config.acceptLegacyChangeIp = protocol == Protocol::kLegacy;
  DeviceEntry& entry = config.entry;
  WriteText(entry.deviceName, name);
  std::memcpy(entry.macAddress, mac.data(), 6);
  WriteText(entry.netParams.ipAddress, ip);
  WriteText(entry.netParams.subnetMask, mask);
  WriteText(entry.netParams.dnsServer, "0.0.0.0");
  WriteText(entry.netParams.gateway, gateway);
  entry.deviceType = deviceType;
  WriteText(entry.versionText, "V5.1.0");
  config.summary.indexCount = 4;
  config.summary.deviceType = static_cast<int32_t>(deviceType);
  config.model = "IPC-" + std::to_string(deviceType);
  std::string hex = FormatMac(mac.data());
  // Without the colons, 02:83:00:00:00:01 gives the serial SN028300000001, so devices with
  // different MACs get different serials.
  std::erase(hex, ':');
  config.serialNumber = "SN" + hex;
  return config;
}

std::vector<DeviceConfig> GenerateDevices(const GeneratorOptions& options) {
  std::vector<DeviceConfig> devices;
  uint32_t address = 0;
  if (!ParseCanonicalIpv4(options.firstIp, address)) return devices;
  // Subtracts instead of adding, since the sum of two huge counts could wrap around and pass. The
  // first test keeps the subtraction from going below zero. With count 65000, a legacyCount of 536
  // is accepted and 537 is not.
  if (options.count > kMaxGeneratedDevices ||
      options.legacyCount > kMaxGeneratedDevices - options.count) {
    return devices;
  }
  if ((address & 0xff) == 0 || (address & 0xff) == 0xff) address = NextHostAddress(address);
  const size_t total = options.count + options.legacyCount;
  devices.reserve(total);
  for (size_t i = 0; i < total; ++i) {
    // One index runs across both kinds, so names, MACs and addresses carry on from one to the
    // other: with count 3, the fourth device is LEGACY-00004.
    const bool legacy = i >= options.count;
    char name[32];
    std::snprintf(name, sizeof name, legacy ? "LEGACY-%05zu" : "IPC-%05zu", i + 1);
    DeviceConfig device =
        MakeDevice(legacy ? Protocol::kLegacy : Protocol::kCurrent, name,
                   AddToMac(options.firstMac, i), FormatIpv4(address), options.subnetMask,
                   options.gateway, legacy ? options.legacyDeviceType : options.deviceType);
    WriteText(device.entry.netParams.dnsServer, options.dnsServer);
    device.credentials = options.credentials;
    devices.push_back(std::move(device));
    address = NextHostAddress(address);
  }
  return devices;
}

}  // namespace brenlow::devsim
