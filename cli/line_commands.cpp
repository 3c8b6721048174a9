// search, set-net, change-ip and assign: the main window's searches and the
// submits of CDlgNetSet and CDlgChangeIP, over every chosen adapter, with
// expected devices, conflicts, verification of each change and batch
// address plans (the procedures of line/).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "appsettings/credential_settings.h"
#include "cli/arguments.h"
#include "cli/capture_files.h"
#include "cli/cli.h"
#include "cli/command_support.h"
#include "cli/line_support.h"
#include "cli/printing_messenger.h"
#include "devices/device_table.h"
#include "devices/records.h"
#include "line/address_plan.h"
#include "line/line_search.h"
#include "line/verify.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/net_set.h"
#include "platform/sockets/plain_file.h"
#include "platform/text/csv.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The largest --expect-macs / --macs file: 1 MiB holds some 58,000 MACs,
// more than a line ever expects at once.
constexpr size_t kMacListLimit = 1 << 20;

LineProtocol ToLineProtocol(SearchProtocol protocol) {
  switch (protocol) {
    case SearchProtocol::kCurrent:
      return LineProtocol::kCurrent;
    case SearchProtocol::kLegacy:
      return LineProtocol::kLegacy;
    case SearchProtocol::kBoth:
      break;
  }
  return LineProtocol::kBoth;
}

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

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

void PrintDevices(std::ostream& out, OutputFormat format, const std::vector<LineDevice>& found) {
  switch (format) {
    case OutputFormat::kNdjson:
      break;  // written as listed
    case OutputFormat::kText:
      // The six columns of the main window's list, tab-separated; a device
      // with a conflict gets a seventh: "!" and the conflicts. A device's
      // texts are escaped so they can never add a column or a line.
      for (const LineDevice& device : found) {
        auto texts = DeviceRowTexts(device.entry);
        for (size_t i = 0; i < texts.size(); ++i)
          out << (i ? "\t" : "") << EscapeTextField(texts[i]);
        if (!device.conflicts.empty()) out << "\t!" << Joined(device.conflicts, ",");
        out << '\n';
      }
      break;
    case OutputFormat::kJson: {
      Json array = Json::array();
      for (const LineDevice& device : found) array.push_back(DeviceJson(device));
      out << array.dump(2) << '\n';
      break;
    }
    case OutputFormat::kCsv: {
      // A header line with the JSON keys, also when nothing was found;
      // conflicts joined by ";".
      bool first = true;
      const Json header = DeviceJson(LineDevice{});
      for (const auto& item : header.items()) {
        out << (first ? "" : ",") << item.key();
        first = false;
      }
      out << '\n';
      for (const LineDevice& device : found) {
        first = true;
        const Json row = DeviceJson(device);
        for (const auto& item : row.items()) {
          const Json& value = item.value();
          std::string text;
          if (value.is_string()) {
            text = value.get<std::string>();
          } else if (value.is_array()) {
            text = Joined(device.conflicts, ";");
          } else {
            text = value.dump();
          }
          out << (first ? "" : ",") << CsvField(text);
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

// Why a legacy device's gateway stayed empty, and the replies dropped by a
// full list, on stderr.
void ReportSearchNotes(Environment& env, const LineSearch& search,
                       const std::vector<LineDevice>& found) {
  for (const LineDevice& device : found) {
    if (device.gatewayNote.empty()) continue;
    env.err << "brenlow-cli: gateway of " << FormatMac(device.entry.macAddress) << " ("
            << Printable(ReadText(device.entry.netParams.ipAddress))
            << ") not read: " << device.gatewayNote << '\n';
  }
  if (size_t dropped = search.Dropped()) {
    env.err << "brenlow-cli: search: " << dropped << " replies dropped beyond "
            << kMaxDevicesPerSearch << " devices\n";
  }
  env.err.flush();
}

std::string SecondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// A file of MAC addresses, one per line; blank lines and "#" comments are
// ignored, and a UTF-8 byte order mark at the start is skipped. It must be a
// regular file of at most kMacListLimit bytes, opened without blocking (a
// FIFO without a writer, /dev/zero or a directory is refused at once).
// False, with the error printed, for a file that cannot be read or a line
// that is not a MAC address; the line is shown escaped and cut short, so a
// binary file's bytes never reach the terminal.
bool ReadMacFile(Environment& env, const char* flag, const std::string& path,
                 std::vector<uint64_t>& macs) {
  std::string content, error;
  if (!ReadRegularFile(path, kMacListLimit, content, error)) {
    Fail(env, kExitUsage,
         std::string(flag) + ": cannot read " + EscapeTextField(path) + ": " + error);
    return false;
  }
  std::string_view rest = content;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  for (size_t number = 1; !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view text = line.substr(0, line.find('#'));
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    text = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    uint8_t mac[6];
    if (!ParseMacArgument(text, mac)) {
      constexpr size_t kShown = 40;
      std::string shown = EscapeTextField(text.substr(0, kShown));
      if (text.size() > kShown) shown += "...";
      Fail(env, kExitUsage,
           std::string(flag) + ": " + EscapeTextField(path) + ":" + std::to_string(number) +
               ": not a MAC address: " + shown);
      return false;
    }
    macs.push_back(MacKeyOf(mac));
  }
  return true;
}

std::string MacOf(uint64_t key) {
  uint8_t mac[6];
  MacOfKey(key, mac);
  return FormatMac(mac);
}

// The adapters named by --adapter, checked before anything is opened:
// indexes into the adapter table, without repeats. Prints the adapters
// "all" leaves out on stderr. Nothing on a bad name (exit 2, printed).
std::optional<std::vector<int32_t>> ResolveAdapters(Environment& env, LineSearch& search,
                                                    const AdapterList& names,
                                                    std::set<int32_t>& fromAll) {
  std::vector<int32_t> chosen;
  auto add = [&](int32_t index) {
    if (std::find(chosen.begin(), chosen.end(), index) == chosen.end()) chosen.push_back(index);
  };
  for (const std::string& name : names) {
    if (name == "all") {
      std::vector<SkippedAdapter> skipped;
      for (int32_t index : SelectAllAdapters(search.Library(), search.Adapters(), skipped)) {
        add(index);
        fromAll.insert(index);
      }
      for (const SkippedAdapter& s : skipped) {
        env.err << "brenlow-cli: adapter " << s.name << " skipped: " << s.reason << '\n';
      }
      continue;
    }
    std::optional<int32_t> index = FindAdapter(search.Adapters(), name);
    if (!index) {
      Fail(env, kExitUsage, "--adapter: no such adapter: " + name);
      return std::nullopt;
    }
    add(*index);
  }
  return chosen;
}

}  // namespace

// Opens the chosen adapters. An adapter named on its own that cannot be
// opened fails the run ("打开网络设备失败", exit 1); one of "all" is skipped
// with the reason on stderr. The exit code when the run cannot go on.
std::optional<int> OpenAdapters(Environment& env, LineSearch& search, LineMessenger& messenger,
                                const AdapterList& names) {
  std::set<int32_t> fromAll;
  std::optional<std::vector<int32_t>> chosen = ResolveAdapters(env, search, names, fromAll);
  if (!chosen) return kExitUsage;
  for (int32_t index : *chosen) {
    const bool quiet = fromAll.count(index) > 0;
    messenger.SetQuiet(quiet);
    bool opened = search.Open(index);
    messenger.SetQuiet(false);
    if (opened) continue;
    if (!quiet) return kExitFailed;
    env.err << "brenlow-cli: adapter " << AdapterName(search.Adapters().adapters[index])
            << " skipped: cannot be opened\n";
  }
  if (search.OpenAdapters().empty()) return Fail(env, kExitFailed, "no adapter to search on");
  return std::nullopt;
}

LineSearch::Options SearchOptionsFor(const Credentials& credentials, const Environment& env,
                                     bool lookUp) {
  LineSearch::Options options;
  options.legacyGatewayLookup = lookUp;
  options.credentials = credentials;
  options.timeouts = env.timeouts;
  return options;
}

namespace {

// The conflicts, one line each on stderr.
void ReportConflicts(Environment& env, const std::vector<LineDevice>& devices) {
  std::map<std::string, std::vector<std::string>> duplicate;
  for (const LineDevice& device : devices) {
    if (device.conflicts.empty()) continue;
    const std::string mac = FormatMac(device.entry.macAddress);
    const std::string ip = GbkToUtf8(ReadText(device.entry.netParams.ipAddress));
    for (const std::string& conflict : device.conflicts) {
      if (conflict == kConflictDuplicateIp) duplicate[ip].push_back(mac);
      if (conflict == kConflictPcAddress) {
        env.err << "brenlow-cli: conflict pc-address: " << mac << " uses " << EscapeTextField(ip)
                << ", an address of this PC\n";
      }
      if (conflict == kConflictMultipleAdapters) {
        env.err << "brenlow-cli: conflict multiple-adapters: " << mac << " answers on "
                << Joined(device.adapters, ", ") << '\n';
      }
      if (conflict == kConflictDuplicateMac) {
        env.err << "brenlow-cli: conflict duplicate-mac: " << mac << " answers as ip "
                << EscapeTextField(ip) << " and as ip "
                << EscapeTextField(GbkToUtf8(ReadText(device.otherAnswer.netParams.ipAddress)))
                << ": two devices share this MAC\n";
      }
    }
  }
  for (const auto& [ip, macs] : duplicate) {
    env.err << "brenlow-cli: conflict duplicate-ip: " << EscapeTextField(ip) << " is used by "
            << Joined(macs, ", ") << '\n';
  }
}

bool ParseAddressFlag(Environment& env, const char* flag, const std::optional<std::string>& text,
                      AddressFields& fields) {
  if (!text) return true;
  if (ParseAddressArgument(*text, fields)) return true;
  Fail(env, kExitUsage, std::string(flag) + ": not an IPv4 address: " + *text);
  return false;
}

// The typed addresses of an address change that no device could use,
// refused before anything is sent: an --ip that is multicast, loopback,
// 0.0.0.0 or the limited broadcast address; a --mask that is not
// contiguous; a --gateway or --dns that is multicast or the limited
// broadcast address.
bool CheckTypedAddresses(Environment& env, const std::optional<std::string>& ip,
                         const std::optional<std::string>& mask,
                         const std::optional<std::string>& gateway,
                         const std::optional<std::string>& dns) {
  uint32_t value = 0;
  if (ip && ParseIpv4(*ip, value)) {
    if (std::string problem = UnusableDeviceAddress(value); !problem.empty()) {
      Fail(env, kExitUsage, "--ip: " + *ip + " is " + problem + ", which no device can have");
      return false;
    }
  }
  if (mask && ParseIpv4(*mask, value) && !ContiguousMask(value)) {
    Fail(env, kExitUsage, "--mask: " + *mask + " is not a subnet mask (ones, then zeros)");
    return false;
  }
  for (auto [flag, text] : {std::pair{"--gateway", &gateway}, std::pair{"--dns", &dns}}) {
    if (!*text || !ParseIpv4(**text, value)) continue;
    if (std::string problem = UnusableServerAddress(value); !problem.empty()) {
      Fail(env, kExitUsage, std::string(flag) + ": " + **text + " is " + problem);
      return false;
    }
  }
  return true;
}

// The address and mask a change would leave the device with, when either
// was typed: refused (exit 2, the change not sent) when the address is the
// subnet's network or broadcast address.
bool CheckResultingAddress(Environment& env, bool typed, const AddressFields& ip,
                           const AddressFields& mask) {
  uint32_t address = 0, netmask = 0;
  if (!typed || !ParseIpv4(FormatAddress(ip), address) ||
      !ParseIpv4(FormatAddress(mask), netmask)) {
    return true;
  }
  // An address kept as the device reported it is not judged by its class
  // (a typed one already was); only against the mask it will have.
  if (!UnusableDeviceAddress(address).empty()) return true;
  std::string problem = UnusableDeviceAddress(address, netmask);
  if (problem.empty()) return true;
  Fail(env, kExitUsage,
       FormatAddress(ip) + " with mask " + FormatAddress(mask) + " is " + problem +
           ", which no device can have; no change was sent");
  return false;
}

bool CheckWait(Environment& env, const char* flag, double seconds,
               std::chrono::milliseconds& wait) {
  if (ParseWait(seconds, wait)) return true;
  Fail(env, kExitUsage, std::string(flag) + ": must be 0 to 3600 seconds");
  return false;
}

// Prints the verification's outcome; the exit code.
int ReportVerification(Environment& env, PrintingMessenger& messenger, const VerifyResult& result) {
  // What the device reported is its own text: escaped.
  messenger.Print(EscapeTextField(DescribeVerification(result)));
  (void)env;
  return result.verified ? kExitOk : kExitFailed;
}

}  // namespace

int RunSearch(const SearchOptions& options, Environment& env) {
  std::chrono::milliseconds wait;
  if (!CheckWait(env, "--wait", options.waitSeconds, wait)) return kExitUsage;
  LineExpectation expect;
  expect.count = options.expect;
  if (options.expectMacs && !ReadMacFile(env, "--expect-macs", *options.expectMacs, expect.macs)) {
    return kExitUsage;
  }
  Credentials credentials;
  if (!ResolveCredentials(options.login, env, credentials)) return kExitUsage;

  FrameCapture capture(env);
  if (!capture.Open(options.pcap)) return kExitUsage;
  PrintingMessenger printer(env.out);
  LineMessenger messenger(printer);
  const bool lookups = !options.noGatewayLookup && env.settings.LegacyGatewayLookup();
  LineSearch search(capture.Env().library, messenger, SearchOptionsFor(credentials, env, lookups));
  if (std::optional<int> failed = OpenAdapters(env, search, messenger, options.adapters))
    return *failed;
  std::mutex outMutex;
  if (options.format == OutputFormat::kNdjson) {
    search.SetDeviceObserver([&](const LineDevice& device) {
      std::lock_guard lock(outMutex);
      env.out << DeviceJson(device).dump() << '\n';
      env.out.flush();
    });
  }
  LineSearchResult result = search.Run(ToLineProtocol(options.protocol), wait, expect);
  // Gateway lookups already started end (within their own time-outs) before
  // the results are printed; every device that answered is listed.
  search.Close(Discovery::PendingLookups::kFinish);

  // Moved out, not copied: the search is done with them.
  std::vector<LineDevice> found = search.TakeDevices();
  const size_t conflicted = FindConflicts(found, search.Adapters());
  PrintDevices(env.out, options.format, found);
  if (options.format == OutputFormat::kNdjson) {
    Json missing = Json::array();
    for (uint64_t key : result.missing) missing.push_back(MacOf(key));
    Json summary{{"devices", found.size()},
                 {"missing", missing},
                 {"conflicts", conflicted},
                 {"rounds", result.rounds},
                 {"elapsedMs", result.elapsed.count()}};
    std::lock_guard lock(outMutex);
    env.out << Json{{"summary", summary}}.dump() << '\n';
    env.out.flush();
  }
  ReportConflicts(env, found);
  ReportSearchNotes(env, search, found);

  if (!expect.Empty() && !result.complete) {
    for (uint64_t key : result.missing) env.err << "brenlow-cli: missing " << MacOf(key) << '\n';
    if (result.shortfall > 0) {
      env.err << "brenlow-cli: " << result.shortfall << " device(s) short of the " << *expect.count
              << " expected\n";
    }
    return Fail(env, kExitFailed, "incomplete after " + SecondsText(options.waitSeconds) + " s");
  }
  if (found.empty()) {
    return Fail(env, kExitFailed,
                "no device answered within " + SecondsText(options.waitSeconds) + " s");
  }
  if (options.failOnConflict && conflicted > 0) {
    return Fail(env, kExitConflict, std::to_string(conflicted) + " device(s) with a conflict");
  }
  return kExitOk;
}

std::optional<int> SearchedMacOf(Environment& env, const AdapterList& adapters,
                                 const std::string& ip, std::string& macText) {
  // Long enough for every device of a segment to answer one probe.
  constexpr std::chrono::milliseconds kWait{2000};
  PrintingMessenger printer(env.out);
  LineMessenger messenger(printer);
  LineSearch search(env.library, messenger, SearchOptionsFor(Credentials{}, env, false));
  if (std::optional<int> failed = OpenAdapters(env, search, messenger, adapters)) return failed;
  search.Run(LineProtocol::kBoth, kWait, {});
  search.Close();
  std::set<std::string> macs;
  for (const LineDevice& device : search.Devices()) {
    if (ReadText(device.entry.netParams.ipAddress) == ip)
      macs.insert(FormatMac(device.entry.macAddress));
  }
  if (macs.empty()) {
    return Fail(env, kExitFailed,
                "--adapter: no device answered with the address " + ip + "; nothing was sent");
  }
  if (macs.size() > 1) {
    std::vector<std::string> list(macs.begin(), macs.end());
    return Fail(env, kExitFailed,
                "--adapter: several devices answer with the address " + ip + " (" +
                    Joined(list, ", ") + "); nothing was sent");
  }
  macText = *macs.begin();
  return std::nullopt;
}

namespace {

// What set-net and change-ip share: the checked MAC, waits and login.
struct DeviceChange {
  uint8_t mac[6]{};
  std::chrono::milliseconds wait{};
  std::chrono::milliseconds verifyWait{};
  Credentials credentials;
};

bool CheckDeviceChange(Environment& env, const std::string& macText, double waitSeconds,
                       const VerifyOptions& verify, const LoginOptions& login,
                       DeviceChange& change) {
  if (!ParseMacArgument(macText, change.mac)) {
    Fail(env, kExitUsage, "--mac: not a MAC address (xx:xx:xx:xx:xx:xx): " + macText);
    return false;
  }
  if (!CheckWait(env, "--wait", waitSeconds, change.wait) ||
      !CheckWait(env, "--verify-wait", verify.waitSeconds, change.verifyWait)) {
    return false;
  }
  return ResolveCredentials(login, env, change.credentials);
}

// What set-net and change-ip run on: the run's capture file, the
// messengers, and a search on the chosen adapters for the one device.
struct ChangeSession {
  explicit ChangeSession(Environment& env) : capture(env), printer(env.out), messenger(printer) {}

  // Opens the capture file and the adapters and searches until the device
  // answered or the wait ended; the exit code when the run cannot go on.
  std::optional<int> Start(Environment& env, const std::optional<std::string>& pcap,
                           const AdapterList& adapters, const DeviceChange& change,
                           LineProtocol protocol) {
    if (!capture.Open(pcap)) return kExitUsage;
    search.emplace(capture.Env().library, messenger,
                   SearchOptionsFor(change.credentials, env, false));
    if (std::optional<int> failed = OpenAdapters(env, *search, messenger, adapters)) return failed;
    LineExpectation expect;
    expect.macs = {MacKeyOf(change.mac)};
    search->Run(protocol, change.wait, expect);
    return std::nullopt;
  }

  FrameCapture capture;
  PrintingMessenger printer;
  LineMessenger messenger;
  std::optional<LineSearch> search;  // made by Start, gone before the capture file
};

}  // namespace

int RunSetNet(const SetNetOptions& options, Environment& env) {
  DeviceChange change;
  if (!CheckDeviceChange(env, options.mac, options.waitSeconds, options.verify, options.login,
                         change)) {
    return kExitUsage;
  }
  AddressFields ip{}, mask{}, gateway{}, dns{};
  if (!ParseAddressFlag(env, "--ip", options.ip, ip) ||
      !ParseAddressFlag(env, "--mask", options.mask, mask) ||
      !ParseAddressFlag(env, "--gateway", options.gateway, gateway) ||
      !ParseAddressFlag(env, "--dns", options.dns, dns) ||
      !CheckTypedAddresses(env, options.ip, options.mask, options.gateway, options.dns)) {
    return kExitUsage;
  }

  ChangeSession session(env);
  if (std::optional<int> failed =
          session.Start(env, options.pcap, options.adapters, change, LineProtocol::kCurrent)) {
    return *failed;
  }
  LineSearch& search = *session.search;
  PrintingMessenger& printer = session.printer;
  std::optional<LineDevice> device = search.Find(change.mac);
  if (!device || device->legacy) {
    return Fail(env, kExitFailed,
                "no current-protocol device " + FormatMac(change.mac) + " answered within " +
                    SecondsText(options.waitSeconds) + " s");
  }

  // The dialog's controls as it opens for this record, with the typed ones
  // replaced; the others go back as they were shown. Sent on the adapter
  // the device answered on.
  DeviceEntry record = device->entry;
  NetSetView view = NetSetInitialView(record);
  NetSetAddresses addresses{UnpackAddress(view.ipAddress), UnpackAddress(view.subnetMask),
                            UnpackAddress(view.gateway), UnpackAddress(view.dnsServer)};
  if (options.ip) addresses.ipAddress = ip;
  if (options.mask) addresses.subnetMask = mask;
  if (options.gateway) addresses.gateway = gateway;
  if (options.dns) addresses.dnsServer = dns;
  if (!CheckResultingAddress(env, options.ip || options.mask, addresses.ipAddress,
                             addresses.subnetMask)) {
    return kExitUsage;
  }
  WriteNetSetAddresses(record.netParams, addresses);
  search.SendSetNetwork(device->adapter, record.macAddress, record.netParams);
  printer.Print(kNetSetSubmitted);
  if (!options.verify.verify) return kExitOk;

  VerifyTarget target;
  std::memcpy(target.mac, change.mac, 6);
  target.expected = {FormatAddress(addresses.ipAddress), FormatAddress(addresses.subnetMask),
                     FormatAddress(addresses.gateway), FormatAddress(addresses.dnsServer)};
  return ReportVerification(env, printer, VerifyChange(search, target, change.verifyWait));
}

int RunChangeIp(const ChangeIpOptions& options, Environment& env) {
  DeviceChange change;
  if (!CheckDeviceChange(env, options.mac, options.waitSeconds, options.verify, options.login,
                         change)) {
    return kExitUsage;
  }
  AddressFields ip{}, mask{};
  if (!ParseAddressFlag(env, "--ip", options.ip, ip) ||
      !ParseAddressFlag(env, "--mask", options.mask, mask) ||
      !CheckTypedAddresses(env, options.ip, options.mask, std::nullopt, std::nullopt)) {
    return kExitUsage;
  }

  ChangeSession session(env);
  if (std::optional<int> failed =
          session.Start(env, options.pcap, options.adapters, change, LineProtocol::kLegacy)) {
    return *failed;
  }
  LineSearch& search = *session.search;
  PrintingMessenger& printer = session.printer;
  std::optional<LineDevice> device = search.Find(change.mac);
  if (!device) {
    return Fail(env, kExitFailed,
                "no device " + FormatMac(change.mac) + " answered the legacy search within " +
                    SecondsText(options.waitSeconds) + " s");
  }

  LegacyDeviceInfo summary = ToLegacyDeviceInfo(device->entry);
  ChangeIpView view = ChangeIpInitialView(summary);
  AddressFields newIp = options.ip ? ip : UnpackAddress(view.ipAddress);
  AddressFields newMask = options.mask ? mask : UnpackAddress(view.subnetMask);
  if (!CheckResultingAddress(env, options.ip || options.mask, newIp, newMask)) return kExitUsage;
  Discovery* discovery = search.DiscoveryOf(device->adapter);
  search.NoteChangeSent(change.mac);
  if (!discovery || !SubmitChangeIp(summary, newIp, newMask, *discovery, printer))
    return kExitFailed;
  if (!options.verify.verify) return kExitOk;

  VerifyTarget target;
  std::memcpy(target.mac, change.mac, 6);
  target.legacy = true;
  target.expected.ipAddress = FormatAddress(newIp);
  target.expected.subnetMask = FormatAddress(newMask);
  return ReportVerification(env, printer, VerifyChange(search, target, change.verifyWait));
}

namespace {

std::string PlanStepText(const PlanResult& result) {
  switch (result.step) {
    case PlanStep::kNotFound:
      return "not found";
    case PlanStep::kSendFailed:
      return "not sent";
    case PlanStep::kSent:
      return "sent";
    case PlanStep::kCancelled:
      return "cancelled";
    case PlanStep::kVerified:
    case PlanStep::kNotVerified:
      break;
  }
  return EscapeTextField(DescribeVerification(result.verification));
}

std::vector<uint32_t> PcAddressValues(const AdapterTable& adapters) {
  std::vector<uint32_t> values;
  for (const std::string& text : PcAddresses(adapters)) {
    uint32_t value = 0;
    if (ParseIpv4(text, value)) values.push_back(value);
  }
  return values;
}

// --skip-in-use: probes the planned addresses of each adapter, adds the ones
// that answered to the request's exclusions and plans again, until no
// planned address answers. False, with the error printed, when the range
// then runs out.
bool SkipAddressesInUse(Environment& env, LineSearch& search, const std::vector<LineDevice>& found,
                        AddressPlanRequest& request, const std::vector<uint32_t>& pcAddresses,
                        AddressPlan& plan) {
  std::map<int32_t, std::set<uint32_t>> probed;
  for (;;) {
    std::map<int32_t, std::vector<uint32_t>> toProbe;
    for (const PlannedDevice& device : plan.devices) {
      if (device.found && probed[device.adapter].insert(device.newAddress).second) {
        toProbe[device.adapter].push_back(device.newAddress);
      }
    }
    if (toProbe.empty()) return true;
    bool answered = false;
    for (const auto& [adapter, addresses] : toProbe) {
      for (uint32_t address :
           ProbeAddressesInUse(search, adapter, addresses, std::chrono::milliseconds(300))) {
        env.err << "brenlow-cli: " << FormatIpv4(address) << " answers an ARP probe on "
                << AdapterName(search.Adapters().adapters[adapter]) << ": skipped\n";
        request.exclude.insert(address);
        answered = true;
      }
    }
    if (!answered) return true;
    std::string error;
    if (!BuildAddressPlan(found, request, pcAddresses, plan, error)) {
      Fail(env, kExitUsage, error);
      return false;
    }
  }
}

}  // namespace

int RunAssign(const AssignOptions& options, Environment& env) {
  AddressPlanRequest request;
  if (!ParseIpv4(options.from, request.from)) {
    return Fail(env, kExitUsage, "--from: not an IPv4 address: " + options.from);
  }
  for (auto [flag, text, target] : {std::tuple{"--mask", &options.mask, &request.mask},
                                    std::tuple{"--gateway", &options.gateway, &request.gateway},
                                    std::tuple{"--dns", &options.dns, &request.dnsServer}}) {
    if (!*text) continue;
    uint32_t value = 0;
    if (!ParseIpv4(**text, value))
      return Fail(env, kExitUsage, std::string(flag) + ": not an IPv4 address: " + **text);
    *target = value;
  }
  if (std::string problem = UnusableDeviceAddress(request.from); !problem.empty()) {
    return Fail(env, kExitUsage,
                "--from: " + options.from + " is " + problem + ", which no device can have");
  }
  if (!CheckTypedAddresses(env, std::nullopt, options.mask, options.gateway, options.dns))
    return kExitUsage;
  if (options.all == options.macsFile.has_value()) {
    return Fail(env, kExitUsage, "give exactly one of --macs FILE and --all");
  }
  request.all = options.all;
  if (options.macsFile && !ReadMacFile(env, "--macs", *options.macsFile, request.macs))
    return kExitUsage;
  std::chrono::milliseconds wait, verifyWait;
  if (!CheckWait(env, "--wait", options.waitSeconds, wait) ||
      !CheckWait(env, "--verify-wait", options.verifyWaitSeconds, verifyWait)) {
    return kExitUsage;
  }
  Credentials credentials;
  if (!ResolveCredentials(options.login, env, credentials)) return kExitUsage;

  FrameCapture capture(env);
  if (!capture.Open(options.pcap)) return kExitUsage;
  PrintingMessenger printer(env.out);
  LineMessenger messenger(printer);
  LineSearch search(capture.Env().library, messenger, SearchOptionsFor(credentials, env, false));
  if (std::optional<int> failed = OpenAdapters(env, search, messenger, options.adapters))
    return *failed;
  // --all takes current-protocol devices only; a file may name legacy ones.
  LineExpectation expect;
  expect.macs = request.macs;
  const LineSearchResult searched =
      search.Run(options.all ? LineProtocol::kCurrent : LineProtocol::kBoth, wait, expect);
  // The search returns at the first answer of each named MAC; a second unit
  // answering as one of them replies to the same probe a moment later, and
  // must be seen before an address is planned for that MAC.
  if (searched.complete) std::this_thread::sleep_for(kVerifySettle);
  const std::vector<LineDevice> found = search.Devices();

  const std::vector<uint32_t> pcAddresses = PcAddressValues(search.Adapters());
  AddressPlan plan;
  std::string error;
  if (!BuildAddressPlan(found, request, pcAddresses, plan, error)) {
    // Nothing found to plan, or two units answering as one MAC, is the
    // devices' state (exit 1); the rest is the request's fault (exit 2).
    const bool devicesState = (request.all && plan.devices.empty() && error.starts_with("no ")) ||
                              error.starts_with(kTwoDevicesAnswerAs);
    return Fail(env, devicesState ? kExitFailed : kExitUsage, EscapeTextField(GbkToUtf8(error)));
  }
  if (options.skipInUse && !SkipAddressesInUse(env, search, found, request, pcAddresses, plan)) {
    return kExitUsage;
  }

  Json planJson = Json::array();
  for (const PlannedDevice& device : plan.devices) {
    const std::string mac = FormatMac(device.mac);
    if (!device.found) {
      planJson.push_back(Json{{"macAddress", mac}, {"found", false}});
      if (!options.json) env.out << "plan\t" << mac << "\t-\t-\tnot found\n";
      continue;
    }
    const std::string newAddress = FormatIpv4(device.newAddress);
    planJson.push_back(Json{{"macAddress", mac},
                            {"found", true},
                            {"adapter", device.adapterName},
                            {"protocol", device.legacy ? "legacy" : "current"},
                            {"oldAddress", GbkToUtf8(device.oldAddress)},
                            {"newAddress", newAddress},
                            {"subnetMask", device.expected.subnetMask}});
    if (!options.json)
      env.out << "plan\t" << mac << '\t' << EscapeTextField(GbkToUtf8(device.oldAddress)) << '\t'
              << newAddress << '\n';
  }
  env.out.flush();
  const bool allFound = plan.Found() == plan.devices.size();
  if (options.dryRun) {
    if (options.json) env.out << Json{{"plan", planJson}}.dump(2) << '\n';
    return allFound ? kExitOk : kExitFailed;
  }

  PlanRunOptions run;
  run.verifyWait = verifyWait;
  Json results = Json::array();
  bool allVerified = true;
  RunAddressPlan(search, plan, run, [&](const PlanResult& result) {
    const PlannedDevice& device = plan.devices[result.index];
    const std::string text = PlanStepText(result);
    allVerified = allVerified && result.step == PlanStep::kVerified;
    if (result.step == PlanStep::kNotFound) return;  // listed in the plan
    results.push_back(Json{{"macAddress", FormatMac(device.mac)},
                           {"newAddress", FormatIpv4(device.newAddress)},
                           {"verified", result.step == PlanStep::kVerified},
                           {"result", text},
                           {"elapsedMs", result.elapsed.count()}});
    if (!options.json) {
      env.out << "result\t" << FormatMac(device.mac) << '\t' << FormatIpv4(device.newAddress)
              << '\t' << text << '\n';
      env.out.flush();
    }
  });
  if (options.json) env.out << Json{{"plan", planJson}, {"results", results}}.dump(2) << '\n';
  env.out.flush();
  return allVerified && allFound ? kExitOk : kExitFailed;
}

}  // namespace brenlow::cli
