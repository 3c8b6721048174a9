// assign: the batch address dialog's run from the command line: consecutive
// addresses for the devices of a MAC file or every current-protocol device
// found, the addresses that answer ARP passed over on request, each change
// verified (line/address_plan.h).
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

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
#include "platform/text/gbk.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;

// The two verification outcomes leave the switch and share the text built from what the device
// reported, which is why only that text is escaped.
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

// Texts that do not parse as IPv4 are left out, so the result can be shorter than the PC's address
// list.
std::vector<uint32_t> PcAddressValues(const AdapterTable& adapters) {
  std::vector<uint32_t> values;
  for (const std::string& text : PcAddresses(adapters)) {
    uint32_t value = 0;
    if (ParseIpv4(text, value)) values.push_back(value);
  }
  return values;
}

}  // namespace

// All typed input is checked first, so a usage error ends the run before the capture file or an
// adapter is opened. Then come the search, the plan, the optional ARP pass, the printed plan and,
// unless it is a dry run, the changes themselves.
int RunAssign(const AssignOptions& options, Environment& env) {
  AddressPlanRequest request;
  if (!ParseIpv4(options.from, request.from)) {
    return Fail(env, kExitUsage, "--from: not an IPv4 address: " + options.from);
  }
  // Each row ties a flag to its typed text and its place in the request. Text and target are
  // pointers because the tuples are copied into the loop; a flag that was not given leaves its
  // request field untouched.
  for (auto [flag, text, target] : {std::tuple{"--mask", &options.mask, &request.mask},
                                    std::tuple{"--gateway", &options.gateway, &request.gateway},
                                    std::tuple{"--dns", &options.dns, &request.dnsServer}}) {
    if (!*text) continue;
    uint32_t value = 0;
    if (!ParseIpv4(**text, value))
      return Fail(env, kExitUsage, std::string(flag) + ": not an IPv4 address: " + **text);
    *target = value;
  }
  // Judged here without a mask, as none may have been typed. This is also why CheckTypedAddresses
  // below gets no device address.
  if (std::string problem = UnusableDeviceAddress(request.from); !problem.empty()) {
    return Fail(env, kExitUsage,
                "--from: " + options.from + " is " + problem + ", which no device can have");
  }
  if (!CheckTypedAddresses(env, std::nullopt, options.mask, options.gateway, options.dns))
    return kExitUsage;
  // Both sides are booleans, so they are equal when both options or neither were given.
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
  // Env() must be called after capture.Open: before that it returns the environment whose frames
  // are not recorded.
  LineSearch search(capture.Env().library, messenger, SearchOptionsFor(credentials, env, false));
  if (std::optional<int> failed = OpenAdapters(env, search, messenger, options.adapters))
    return *failed;
  // --all takes current-protocol devices only; a file may name legacy ones.
  LineExpectation expect;
  // With --all no MAC file was read, so the search gets no MACs to expect.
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
  // The exit code depends on how the planner words its error: the prefix "no " counts only with
  // --all and an empty plan, the two-devices prefix in either mode. Rewording those messages
  // changes what scripts see.
  if (!BuildAddressPlan(found, request, pcAddresses, plan, error)) {
    // Nothing found to plan, or two units answering as one MAC, is the
    // devices' state (exit 1); the rest is the request's fault (exit 2).
    const bool devicesState = (request.all && plan.devices.empty() && error.starts_with("no ")) ||
                              error.starts_with(kTwoDevicesAnswerAs);
    return Fail(env, devicesState ? kExitFailed : kExitUsage, EscapeTextField(GbkToUtf8(error)));
  }
  // This runs before the plan is printed and before the dry-run exit, so --dry-run with
  // --skip-in-use still sends ARP probes. Skipped addresses are named on stderr, which keeps
  // stdout parseable with --json.
  if (options.skipInUse) {
    const InUseSkipOutcome skip = SkipAddressesInUse(
        search, found, request, pcAddresses, plan, std::chrono::milliseconds(300), nullptr,
        [&](uint32_t address, int32_t adapter) {
          env.err << "brenlow-cli: " << FormatIpv4(address) << " answers an ARP probe on "
                  << AdapterName(search.Adapters().adapters[adapter]) << ": skipped\n";
        });
    // A refused plan is the request's fault and exits 2; an adapter that cannot probe or capture
    // again is the machine's state and exits 1. All of these return before any change request is
    // sent.
    switch (skip.step) {
      case InUseSkipOutcome::Step::kPlanned:
      case InUseSkipOutcome::Step::kCancelled:  // no cancel is given
        break;
      case InUseSkipOutcome::Step::kRefused:
        return Fail(env, kExitUsage, skip.error);
      case InUseSkipOutcome::Step::kProbeFailed:
        return Fail(env, kExitFailed,
                    "cannot open " + AdapterName(search.Adapters().adapters[skip.adapter]) +
                        " for the ARP probe, so no address is known to be free; nothing was sent");
      case InUseSkipOutcome::Step::kResumeFailed:
        return Fail(env, kExitFailed,
                    "cannot capture on " + AdapterName(search.Adapters().adapters[skip.adapter]) +
                        " again after the ARP probe, so no request can go out there; nothing "
                        "was sent");
    }
  }

  // The JSON array is filled in either mode but printed once, at the end. The text rows are left
  // out with --json, because they would break up the single document.
  Json planJson = Json::array();
  for (const PlannedDevice& device : plan.devices) {
    const std::string mac = FormatMac(device.mac);
    // A missing device keeps its row so the script sees which MAC was absent. The text row has
    // five columns, the last saying why, where a found device has four.
    if (!device.found) {
      planJson.push_back(Json{{"macAddress", mac}, {"found", false}});
      if (!options.json) env.out << "plan\t" << mac << "\t-\t-\tnot found\n";
      continue;
    }
    const std::string newAddress = FormatIpv4(device.newAddress);
    // The old address is the device's own text. It is converted because the JSON library's dump
    // throws on a string that is not valid UTF-8.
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
  // Flushed now so that a reader on a pipe has the plan before the first change goes out.
  env.out.flush();
  // A missing device does not stop the others: with three MACs named and two found, both are still
  // changed and the run exits 1.
  const bool allFound = plan.Found() == plan.devices.size();
  if (options.dryRun) {
    if (options.json) env.out << Json{{"plan", planJson}}.dump(2) << '\n';
    return allFound ? kExitOk : kExitFailed;
  }

  PlanRunOptions run;
  run.verifyWait = verifyWait;
  Json results = Json::array();
  bool allVerified = true;
  // The callback looks the device up by its index in the plan, so the plan must not be reordered
  // or resized while the run lasts.
  RunAddressPlan(search, plan, run, [&](const PlanResult& result) {
    const PlannedDevice& device = plan.devices[result.index];
    const std::string text = PlanStepText(result);
    // Updated before the early return below, so a device that was not found clears it too. Any
    // step but kVerified does, including a change that was merely sent.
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
      // Each result is flushed as it comes, so a script can follow a long run device by device.
      env.out.flush();
    }
  });
  // With --json nothing reaches stdout until the whole run is over; plan and results then go out
  // as one document.
  if (options.json) env.out << Json{{"plan", planJson}, {"results", results}}.dump(2) << '\n';
  env.out.flush();
  return allVerified && allFound ? kExitOk : kExitFailed;
}

}  // namespace brenlow::cli
