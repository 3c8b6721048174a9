/*
 * Turns JSON text, or a colon-separated fault rule, into the device configurations and fault rules
 * the simulator runs on. The JSON path parses the text, refuses floating-point numbers, then
 * builds generated devices followed by the individually described ones. Helpers report bad input
 * by throwing, through Fail or from the JSON library and std::stoul, and the two public functions
 * catch that and return false with a reason. Both fill a local result first, so the caller's
 * output changes only once everything has been accepted.
 */
#include "devsim/json_config.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "devices/addresses.h"
#include "platform/text/fixed_text.h"

namespace brenlow::devsim {

namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& message) {
  throw std::invalid_argument(message);
}

MacAddress ParseMac(const std::string& text) {
  uint8_t mac[6];
  if (!ScanMacText(text, mac)) Fail("not a MAC address: " + text);
  MacAddress result{};
  std::memcpy(result.data(), mac, 6);
  return result;
}

// Checks the text and hands it back unchanged; the numeric form is only a by-product, because the
// configuration keeps addresses as text.
std::string ParseAddress(const std::string& text) {
  uint32_t address = 0;
  if (!ParseCanonicalIpv4(text, address)) Fail("not an IPv4 address: " + text);
  return text;
}

// Accepts an unsigned JSON number, the word "any", or a string holding a code. A negative number
// is not unsigned, so it reaches the string conversion, which throws.
uint32_t ParseCommand(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint32_t>();
  std::string text = value.get<std::string>();
  if (text == "any") return kAnyCommand;
  size_t used = 0;
  // Base 0 lets the prefix choose the base: "0xff000047" and "4278190151" give the same code,
  // while a leading 0 means octal.
  unsigned long code = std::stoul(text, &used, 0);
  // std::stoul stops quietly at the first character it cannot use, so "0x10z" leaves used at 4
  // with a size of 5 and is refused. The range test matters where unsigned long has 64 bits.
  if (used != text.size() || code > 0xffffffffUL) Fail("not a command code: " + text);
  return static_cast<uint32_t>(code);
}

FaultRule ParseFault(const json& value) {
  FaultRule rule;
  rule.command = ParseCommand(value.at("command"));
  if (!ParseFaultName(value.at("fault").get<std::string>(), rule.fault)) {
    Fail("unknown fault: " + value.at("fault").get<std::string>());
  }
  rule.value = value.value("value", 0u);
  rule.delay = std::chrono::milliseconds(value.value("delayMs", 0));
  return rule;
}

// Taking the array by reference keeps its size N for WriteText. An absent key leaves the field as
// MakeDevice set it.
template <size_t N>
void SetText(char (&field)[N], const json& device, const char* key) {
  if (device.contains(key)) WriteText(field, device.at(key).get<std::string>());
}

DeviceConfig ParseDevice(const json& device) {
  std::string protocol = device.value("protocol", std::string("current"));
  if (protocol != "current" && protocol != "legacy") Fail("unknown protocol: " + protocol);
  uint32_t type = device.value("type", 60001u);
  // MakeDevice supplies a complete device first and the keys below overwrite parts of it. "mac"
  // and "ip" are read with at(), which throws when the key is missing; the other keys fall back to
  // a default.
  DeviceConfig config = MakeDevice(protocol == "legacy" ? Protocol::kLegacy : Protocol::kCurrent,
                                   device.value("name", std::string("IPC")),
                                   ParseMac(device.at("mac").get<std::string>()),
                                   ParseAddress(device.at("ip").get<std::string>()),
                                   device.value("mask", std::string("255.255.0.0")),
                                   device.value("gateway", std::string("0.0.0.0")), type);
  SetText(config.entry.netParams.dnsServer, device, "dns");
  SetText(config.entry.versionText, device, "version");
  SetText(config.entry.auxName, device, "auxName");
  SetText(config.entry.auxText, device, "auxText");
  config.entry.auxValue1 = device.value("aux1", 0u);
  config.entry.auxValue2 = device.value("aux2", 0u);
  // Passing the field's present value as the default keeps what MakeDevice chose when the key is
  // absent. A key that is present with an unsuitable type throws instead.
  config.credentials.userName = device.value("user", config.credentials.userName);
  config.credentials.password = device.value("password", config.credentials.password);
  config.summary.indexCount = device.value("indexCount", config.summary.indexCount);
  config.summary.deviceType = device.value("summaryType", config.summary.deviceType);
  config.model = device.value("model", config.model);
  config.serialNumber = device.value("serial", config.serialNumber);
  config.macText = device.value("macText", config.macText);
  config.listen = device.value("listen", true);
  config.controlPort = device.value("controlPort", config.controlPort);
  config.rebootTime = std::chrono::milliseconds(device.value("rebootMs", 2000));
  config.replyDelay = std::chrono::milliseconds(device.value("replyDelayMs", 0));
  config.replyCount = device.value("replyCount", 1);
  // The default's type also selects the type the JSON number is converted to, hence size_t{3}
  // rather than a plain 3.
  config.entriesPerFrame = device.value("entriesPerFrame", size_t{3});
  config.acceptLegacyChangeIp = device.value("acceptLegacyChangeIp", config.acceptLegacyChangeIp);
  config.applyDelay = std::chrono::milliseconds(device.value("applyDelayMs", 0));
  config.ignoreAddressChange = device.value("ignoreAddressChange", config.ignoreAddressChange);
  if (device.contains("faults")) {
    for (const json& fault : device.at("faults")) config.faults.push_back(ParseFault(fault));
  }
  if (device.contains("comeBack")) {
    const std::string comeBack = device.at("comeBack").get<std::string>();
    if (!ParseComeBackName(comeBack, config.comeBack)) Fail("unknown comeBack: " + comeBack);
  }
  return config;
}

// Every number of a configuration is an integer. A fraction or a number too
// large for 64 bits is read as a floating-point value, whose conversion to an
// integer field would be undefined; such a document is refused whole.
void RefuseFloatingPoint(const json& value) {
  // The test is on how the number was written, not its value, so 3.0 and 1e3 are refused as well.
  if (value.is_number_float()) Fail("not an integer: " + value.dump());
  if (value.is_structured()) {
    // Iterating an object visits its values, so nested devices and fault rules are reached too.
    // Scalars end the recursion.
    for (const json& item : value) RefuseFloatingPoint(item);
  }
}

}  // namespace

bool ParseJsonConfig(const std::string& text, std::vector<DeviceConfig>& devices,
                     std::string& error) {
  try {
    json root = json::parse(text);
    // Has to run before any field is read, since the conversions below rely on no floating-point
    // value being left.
    RefuseFloatingPoint(root);
    std::vector<DeviceConfig> parsed;
    if (root.contains("generate")) {
      const json& g = root.at("generate");
      GeneratorOptions options;
      options.count = g.value("count", size_t{0});
      options.legacyCount = g.value("legacyCount", size_t{0});
      options.firstIp = ParseAddress(g.value("firstIp", options.firstIp));
      options.subnetMask = g.value("subnetMask", options.subnetMask);
      options.gateway = g.value("gateway", options.gateway);
      options.dnsServer = g.value("dnsServer", options.dnsServer);
      if (g.contains("firstMac")) options.firstMac = ParseMac(g.at("firstMac").get<std::string>());
      options.deviceType = g.value("deviceType", options.deviceType);
      options.legacyDeviceType = g.value("legacyDeviceType", options.legacyDeviceType);
      options.credentials.userName = g.value("user", options.credentials.userName);
      options.credentials.password = g.value("password", options.credentials.password);
      // Comparing against the remainder avoids adding the two counts, which could wrap: with a
      // 64-bit size_t, 2^64-1 plus 2 gives 1. The first test guarantees that the subtraction does
      // not wrap either.
      if (options.count > kMaxGeneratedDevices ||
          options.legacyCount > kMaxGeneratedDevices - options.count) {
        throw std::invalid_argument("generate: count and legacyCount together exceed " +
                                    std::to_string(kMaxGeneratedDevices) + " devices");
      }
      parsed = GenerateDevices(options);
    }
    if (root.contains("devices")) {
      for (const json& device : root.at("devices")) parsed.push_back(ParseDevice(device));
    }
    devices = std::move(parsed);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Splits at each colon, then converts the pieces: "0xff000047:delay:0:3000" becomes command
// 4278190151, fault "delay", value 0 and a delay of 3000 ms. Omitted trailing parts keep
// FaultRule's defaults.
bool ParseFaultRule(const std::string& text, FaultRule& rule, std::string& error) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    parts.push_back(
        text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  try {
    // Also guards the indexing below, as parts[0] and parts[1] exist only once this has passed.
    // Empty text still yields one part and is refused here.
    if (parts.size() < 2 || parts.size() > 4) Fail("expected COMMAND:FAULT[:VALUE[:DELAY_MS]]");
    FaultRule parsed;
    // Wrapping the piece as a JSON string sends it down ParseCommand's text path, so both input
    // forms share the same command syntax.
    parsed.command = ParseCommand(json(parts[0]));
    if (!ParseFaultName(parts[1], parsed.fault)) Fail("unknown fault: " + parts[1]);
    if (parts.size() > 2) parsed.value = static_cast<uint32_t>(std::stoul(parts[2], nullptr, 0));
    if (parts.size() > 3) parsed.delay = std::chrono::milliseconds(std::stol(parts[3]));
    rule = parsed;
    return true;
  } catch (const std::exception& e) {
    error = "fault '" + text + "': " + e.what();
    return false;
  }
}

}  // namespace brenlow::devsim
