// adapters, search, set-net and change-ip: the main window's adapter list
// and searches, and the submits of CDlgNetSet and CDlgChangeIP.
#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "cli/arguments.h"
#include "cli/capture_files.h"
#include "cli/cli.h"
#include "cli/command_support.h"
#include "cli/search_session.h"
#include "platform/text/fixed_text.h"
#include "devices/records.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/net_set.h"
#include "appsettings/credential_settings.h"
#include "platform/text/gbk.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;

Json DeviceJson(const FoundDevice& device) {
  const DeviceEntry& e = device.entry;
  return Json{{"label", std::string(DeviceTypeLabel(e.deviceType))},
              {"deviceName", GbkToUtf8(ReadText(e.deviceName))},
              {"ipAddress", GbkToUtf8(ReadText(e.netParams.ipAddress))},
              {"subnetMask", GbkToUtf8(ReadText(e.netParams.subnetMask))},
              {"gateway", GbkToUtf8(ReadText(e.netParams.gateway))},
              {"dnsServer", GbkToUtf8(ReadText(e.netParams.dnsServer))},
              {"macAddress", FormatMac(e.macAddress)},
              {"versionText", GbkToUtf8(ReadText(e.versionText))},
              {"deviceType", e.deviceType},
              {"protocol", device.legacy ? "legacy" : "current"}};
}

// One CSV field (RFC 4180): quoted when it holds a comma, quote or line end.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void PrintDevices(std::ostream& out, OutputFormat format, const std::vector<FoundDevice>& found) {
  switch (format) {
    case OutputFormat::kText:
      // The six columns of the main window's list, tab-separated; a device's
      // texts are escaped so they can never add a column or a line.
      for (const FoundDevice& device : found) {
        auto texts = DeviceRowTexts(device.entry);
        for (size_t i = 0; i < texts.size(); ++i) out << (i ? "\t" : "") << EscapeTextField(texts[i]);
        out << '\n';
      }
      break;
    case OutputFormat::kJson: {
      Json array = Json::array();
      for (const FoundDevice& device : found) array.push_back(DeviceJson(device));
      out << array.dump(2) << '\n';
      break;
    }
    case OutputFormat::kCsv: {
      // A header line with the JSON keys, also when nothing was found.
      bool first = true;
      const Json header = DeviceJson(FoundDevice{});
      for (const auto& item : header.items()) {
        out << (first ? "" : ",") << item.key();
        first = false;
      }
      out << '\n';
      for (const FoundDevice& device : found) {
        first = true;
        const Json row = DeviceJson(device);
        for (const auto& item : row.items()) {
          const Json& value = item.value();
          out << (first ? "" : ",")
              << CsvField(value.is_string() ? value.get<std::string>() : value.dump());
          first = false;
        }
        out << '\n';
      }
      break;
    }
  }
  out.flush();
}

// A device's text for a diagnostic line: anything but printable ASCII
// shows as '?', so a forged reply cannot move the terminal's cursor.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text;
}

std::string WaitText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// Address flags of set-net and change-ip: each given one parsed into its
// field. False, with the error printed, for a malformed one.
bool ParseAddressFlag(Environment& env, const char* flag, const std::optional<std::string>& text,
                      AddressFields& fields) {
  if (!text) return true;
  if (ParseAddressArgument(*text, fields)) return true;
  Fail(env, kExitUsage, std::string(flag) + ": not an IPv4 address: " + *text);
  return false;
}

// What set-net and change-ip share: the checked MAC, wait and login, and a
// search on the chosen adapter until the device with that MAC answered.
struct DeviceSearch {
  uint8_t mac[6]{};
  std::chrono::milliseconds wait{};
  Credentials credentials;
};

bool CheckDeviceSearch(Environment& env, const std::string& macText, double waitSeconds,
                       const LoginOptions& login, DeviceSearch& search) {
  if (!ParseMacArgument(macText, search.mac)) {
    Fail(env, kExitUsage, "--mac: not a MAC address (xx:xx:xx:xx:xx:xx): " + macText);
    return false;
  }
  if (!ParseWait(waitSeconds, search.wait)) {
    Fail(env, kExitUsage, "--wait: must be 0 to 3600 seconds");
    return false;
  }
  return ResolveCredentials(login, env, search.credentials);
}

// Opens the adapter named by `adapter`; the exit code when that fails.
std::optional<int> OpenAdapter(Environment& env, SearchSession& session,
                               const std::string& adapter) {
  std::optional<int32_t> index = FindAdapter(session.discovery().Adapters(), adapter);
  if (!index) return Fail(env, kExitUsage, "--adapter: no such adapter: " + adapter);
  if (!session.Open(*index)) return kExitFailed;
  return std::nullopt;
}

std::optional<FoundDevice> FindByMac(const std::vector<FoundDevice>& found, const uint8_t* mac,
                                     bool currentOnly) {
  for (const FoundDevice& device : found) {
    if (currentOnly && device.legacy) continue;
    if (std::memcmp(device.entry.macAddress, mac, 6) == 0) return device;
  }
  return std::nullopt;
}

}  // namespace

int RunAdapters(const AdaptersOptions& options, Environment& env) {
  AdapterTable adapters{};
  env.library.ListAdapters(adapters);
  const int32_t count = AdapterCount(adapters);
  if (options.json) {
    Json array = Json::array();
    for (int32_t i = 0; i < count; ++i) {
      const AdapterInfo& adapter = adapters.adapters[i];
      array.push_back(Json{{"index", i},
                           {"name", GbkToUtf8(ReadText(adapter.caption))},
                           {"text", AdapterText(adapter)},
                           {"macAddress", FormatMac(adapter.macAddress)}});
    }
    env.out << array.dump(2) << '\n';
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const AdapterInfo& adapter = adapters.adapters[i];
      env.out << i << '\t' << AdapterText(adapter) << '\t' << FormatMac(adapter.macAddress) << '\n';
    }
  }
  env.out.flush();
  return kExitOk;
}

int RunSearch(const SearchOptions& options, Environment& env) {
  std::chrono::milliseconds wait;
  if (!ParseWait(options.waitSeconds, wait)) {
    return Fail(env, kExitUsage, "--wait: must be 0 to 3600 seconds");
  }
  Credentials credentials;
  if (!ResolveCredentials(options.login, env, credentials)) return kExitUsage;

  FrameCapture capture(env);
  if (!capture.Open(options.pcap)) return kExitUsage;
  PrintingMessenger messenger(env.out);
  const bool lookups = !options.noGatewayLookup && env.settings.LegacyGatewayLookup();
  SearchSession session(capture.Env(), messenger, credentials, lookups);
  if (std::optional<int> failed = OpenAdapter(env, session, options.adapter)) return *failed;
  session.Probe(options.protocol);
  session.WaitUntil(wait);
  // Gateway lookups already started end (within their own time-outs) before
  // the results are printed; every device that answered is listed.
  session.Close();

  std::vector<FoundDevice> found = session.Found();
  PrintDevices(env.out, options.format, found);
  for (const FoundDevice& device : found) {
    if (device.gatewayNote.empty()) continue;
    env.err << "gateway of " << FormatMac(device.entry.macAddress) << " ("
            << Printable(ReadText(device.entry.netParams.ipAddress)) << ") not read: " << device.gatewayNote
            << '\n';
  }
  if (size_t dropped = session.Dropped()) {
    env.err << "search: " << dropped << " replies dropped beyond " << kMaxDevicesPerSearch
            << " devices\n";
  }
  env.err.flush();
  if (found.empty()) {
    return Fail(env, kExitFailed, "no device answered within " + WaitText(options.waitSeconds) + " s");
  }
  return kExitOk;
}

int RunSetNet(const SetNetOptions& options, Environment& env) {
  DeviceSearch search;
  if (!CheckDeviceSearch(env, options.mac, options.waitSeconds, options.login, search)) {
    return kExitUsage;
  }
  AddressFields ip{}, mask{}, gateway{}, dns{};
  if (!ParseAddressFlag(env, "--ip", options.ip, ip) ||
      !ParseAddressFlag(env, "--mask", options.mask, mask) ||
      !ParseAddressFlag(env, "--gateway", options.gateway, gateway) ||
      !ParseAddressFlag(env, "--dns", options.dns, dns)) {
    return kExitUsage;
  }

  FrameCapture capture(env);
  if (!capture.Open(options.pcap)) return kExitUsage;
  PrintingMessenger messenger(env.out);
  SearchSession session(capture.Env(), messenger, search.credentials);
  if (std::optional<int> failed = OpenAdapter(env, session, options.adapter)) return *failed;
  session.Probe(SearchProtocol::kCurrent);
  session.WaitUntil(search.wait, [&](const std::vector<FoundDevice>& found) {
    return FindByMac(found, search.mac, true).has_value();
  });
  std::optional<FoundDevice> device = FindByMac(session.Found(), search.mac, true);
  if (!device) {
    return Fail(env, kExitFailed,
                "no current-protocol device " + FormatMac(search.mac) + " answered within " +
                    WaitText(options.waitSeconds) + " s");
  }

  // The dialog's controls as it opens for this record, with the typed ones
  // replaced; the others go back as they were shown.
  DeviceEntry record = device->entry;
  NetSetView view = NetSetInitialView(record);
  NetSetAddresses addresses{UnpackAddress(view.ipAddress), UnpackAddress(view.subnetMask),
                            UnpackAddress(view.gateway), UnpackAddress(view.dnsServer)};
  if (options.ip) addresses.ipAddress = ip;
  if (options.mask) addresses.subnetMask = mask;
  if (options.gateway) addresses.gateway = gateway;
  if (options.dns) addresses.dnsServer = dns;
  SubmitNetSet(record, addresses, session.discovery(), messenger);
  return kExitOk;
}

int RunChangeIp(const ChangeIpOptions& options, Environment& env) {
  DeviceSearch search;
  if (!CheckDeviceSearch(env, options.mac, options.waitSeconds, options.login, search)) {
    return kExitUsage;
  }
  AddressFields ip{}, mask{};
  if (!ParseAddressFlag(env, "--ip", options.ip, ip) ||
      !ParseAddressFlag(env, "--mask", options.mask, mask)) {
    return kExitUsage;
  }

  FrameCapture capture(env);
  if (!capture.Open(options.pcap)) return kExitUsage;
  PrintingMessenger messenger(env.out);
  SearchSession session(capture.Env(), messenger, search.credentials);
  if (std::optional<int> failed = OpenAdapter(env, session, options.adapter)) return *failed;
  session.Probe(SearchProtocol::kLegacy);
  session.WaitUntil(search.wait, [&](const std::vector<FoundDevice>& found) {
    return FindByMac(found, search.mac, false).has_value();
  });
  std::optional<FoundDevice> device = FindByMac(session.Found(), search.mac, false);
  if (!device) {
    return Fail(env, kExitFailed,
                "no device " + FormatMac(search.mac) + " answered the legacy search within " +
                    WaitText(options.waitSeconds) + " s");
  }

  LegacyDeviceInfo summary = ToLegacyDeviceInfo(device->entry);
  ChangeIpView view = ChangeIpInitialView(summary);
  AddressFields newIp = options.ip ? ip : UnpackAddress(view.ipAddress);
  AddressFields newMask = options.mask ? mask : UnpackAddress(view.subnetMask);
  return SubmitChangeIp(summary, newIp, newMask, session.discovery(), messenger) ? kExitOk
                                                                                 : kExitFailed;
}

}  // namespace brenlow::cli
