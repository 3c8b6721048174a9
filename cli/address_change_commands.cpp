// set-net and change-ip: the submits of CDlgNetSet and CDlgChangeIP for one
// device found by a search on the chosen adapters, each change checked
// before it is sent and verified after (line/verify.h).
#include <cstring>
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "cli/capture_files.h"
#include "cli/cli.h"
#include "cli/command_support.h"
#include "cli/line_support.h"
#include "cli/printing_messenger.h"
#include "devices/addresses.h"
#include "devices/records.h"
#include "line/address_plan.h"
#include "line/line_search.h"
#include "line/verify.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/net_set.h"
#include "platform/text/fixed_text.h"

namespace brenlow::cli {

namespace {

bool ParseAddressFlag(Environment& env, const char* flag, const std::optional<std::string>& text,
                      AddressFields& fields) {
  if (!text) return true;
  if (ParseAddressArgument(*text, fields)) return true;
  Fail(env, kExitUsage, std::string(flag) + ": not an IPv4 address: " + *text);
  return false;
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

// Prints the verification's outcome; the exit code.
int ReportVerification(Environment& env, PrintingMessenger& messenger, const VerifyResult& result) {
  // What the device reported is its own text: escaped.
  messenger.Print(EscapeTextField(DescribeVerification(result)));
  (void)env;
  return result.verified ? kExitOk : kExitFailed;
}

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

}  // namespace brenlow::cli
