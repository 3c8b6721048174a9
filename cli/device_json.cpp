#include "cli/device_json.h"

#include <string_view>

#include "devices/addresses.h"
#include "devices/records.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;

// Appends `text` as a JSON string, as the object's dump writes it. Text of
// printable ASCII (and DEL) without quotes or backslashes, as most device
// texts are, is written as it is; any other goes through the library's own
// escaping and UTF-8 check.
void AppendString(std::string& line, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      line += Json(std::string(text)).dump();
      return;
    }
  }
  line += '"';
  line += text;
  line += '"';
}

}  // namespace

Json DeviceJson(const LineDevice& device) {
  const DeviceEntry& e = device.entry;
  Json conflicts = Json::array();
  for (const std::string& conflict : device.conflicts) conflicts.push_back(conflict);
  return Json{{"label", std::string(DeviceTypeLabel(e.deviceType))},
              {"deviceName", GbkToUtf8(ReadText(e.deviceName))},
              {"ipAddress", GbkToUtf8(ReadText(e.netParams.ipAddress))},
              {"subnetMask", GbkToUtf8(ReadText(e.netParams.subnetMask))},
              {"gateway", GbkToUtf8(ReadText(e.netParams.gateway))},
              {"dnsServer", GbkToUtf8(ReadText(e.netParams.dnsServer))},
              {"macAddress", FormatMac(e.macAddress)},
              {"versionText", GbkToUtf8(ReadText(e.versionText))},
              {"deviceType", e.deviceType},
              {"protocol", device.legacy ? "legacy" : "current"},
              {"adapter", device.adapterName},
              {"conflicts", conflicts}};
}

std::string DeviceJsonLine(const LineDevice& device) {
  // DeviceJson's keys and values, in its order; a device text goes through
  // GbkToUtf8 as there (an all-ASCII text comes back as it is).
  const DeviceEntry& e = device.entry;
  std::string line;
  line.reserve(384);
  auto key = [&line](std::string_view name) {
    line += line.empty() ? "{\"" : ",\"";
    line += name;
    line += "\":";
  };
  key("label");
  AppendString(line, DeviceTypeLabel(e.deviceType));
  key("deviceName");
  AppendString(line, GbkToUtf8(ReadText(e.deviceName)));
  key("ipAddress");
  AppendString(line, GbkToUtf8(ReadText(e.netParams.ipAddress)));
  key("subnetMask");
  AppendString(line, GbkToUtf8(ReadText(e.netParams.subnetMask)));
  key("gateway");
  AppendString(line, GbkToUtf8(ReadText(e.netParams.gateway)));
  key("dnsServer");
  AppendString(line, GbkToUtf8(ReadText(e.netParams.dnsServer)));
  key("macAddress");
  AppendString(line, FormatMac(e.macAddress));
  key("versionText");
  AppendString(line, GbkToUtf8(ReadText(e.versionText)));
  key("deviceType");
  line += std::to_string(e.deviceType);
  key("protocol");
  AppendString(line, device.legacy ? "legacy" : "current");
  key("adapter");
  AppendString(line, device.adapterName);
  key("conflicts");
  line += '[';
  for (size_t i = 0; i < device.conflicts.size(); ++i) {
    if (i > 0) line += ',';
    AppendString(line, device.conflicts[i]);
  }
  line += "]}";
  return line;
}

}  // namespace brenlow::cli
