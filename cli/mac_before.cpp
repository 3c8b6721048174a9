// The MAC a recorded run finds at the device's address (its MAC before),
// from a search on the adapters the run names or, without them, on the
// adapters whose subnets hold the address.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/command_support.h"
#include "cli/line_support.h"
#include "cli/printing_messenger.h"
#include "devices/addresses.h"
#include "line/line_search.h"
#include "platform/text/fixed_text.h"

namespace brenlow::cli {

namespace {

// Long enough for every device of a segment to answer one probe.
constexpr std::chrono::milliseconds kWait{2000};
// After the device at the address has answered.
constexpr std::chrono::milliseconds kSettle{250};

// The MACs listed with the address `ip`, lower case, in order.
std::set<std::string> MacsAt(LineSearch& search, const std::string& ip) {
  std::set<std::string> macs;
  for (const LineDevice& device : search.TakeDevices()) {
    if (ReadText(device.entry.netParams.ipAddress) == ip)
      macs.insert(FormatMac(device.entry.macAddress));
  }
  return macs;
}

std::string SeveralMacs(const std::string& ip, const std::set<std::string>& macs) {
  return "several devices answer with the address " + ip + " (" +
         Joined(std::vector<std::string>(macs.begin(), macs.end()), ", ") + "); nothing was sent";
}

}  // namespace

std::optional<int> SearchedMacOf(Environment& env, const AdapterList& adapters,
                                 const std::string& ip, std::string& macText) {
  PrintingMessenger printer(env.out);
  LineMessenger messenger(printer);
  LineSearch search(env.library, messenger, SearchOptionsFor(Credentials{}, env, false));
  if (std::optional<int> failed = OpenAdapters(env, search, messenger, adapters)) return failed;
  search.Run(LineProtocol::kBoth, kWait, {});
  search.Close();
  const std::set<std::string> macs = MacsAt(search, ip);
  if (macs.empty()) {
    return Fail(env, kExitFailed,
                "--adapter: no device answered with the address " + ip + "; nothing was sent");
  }
  if (macs.size() > 1) return Fail(env, kExitFailed, "--adapter: " + SeveralMacs(ip, macs));
  macText = *macs.begin();
  return std::nullopt;
}

std::optional<int> MacOnSubnetOf(Environment& env, const std::string& ip, std::string& macText) {
  const std::optional<Ipv4Address> address = Ipv4Address::Parse(ip);
  if (!address) return std::nullopt;  // not an address a search lists
  PrintingMessenger printer(env.out);
  LineMessenger messenger(printer);
  // An adapter that cannot be opened (no capture right) is no error here:
  // the run goes on over its control connection without the MAC.
  messenger.SetQuiet(true);
  LineSearch search(env.library, messenger, SearchOptionsFor(Credentials{}, env, false));
  const AdapterTable& table = search.Adapters();
  for (int32_t index = 0; index < table.count && index < kMaxAdapters; ++index) {
    for (const Ipv4Subnet& subnet : AdapterSubnets(table.adapters[index])) {
      if (!subnet.Contains(address->Value())) continue;
      search.Open(index);
      break;
    }
  }
  std::string unknown;
  if (search.OpenAdapters().empty()) {
    unknown = "no adapter on the address's subnet can search";
  } else {
    // Ends as soon as the device answers: the run does not wait out the
    // whole search for every unit it provisions.
    LineExpectation expect;
    expect.ip = ip;
    if (search.Run(LineProtocol::kBoth, kWait, expect).complete) {
      // A second unit on the address answers at about the same moment: one
      // more short round lets it be seen before the run goes on.
      search.Run(LineProtocol::kBoth, kSettle, {});
    }
    search.Close();
    const std::set<std::string> macs = MacsAt(search, ip);
    if (macs.size() > 1) return Fail(env, kExitFailed, SeveralMacs(ip, macs));
    if (macs.size() == 1) {
      macText = *macs.begin();
      return std::nullopt;
    }
    unknown = "no device answered a search with it within 2 s";
  }
  env.err << "brenlow-cli: the MAC at " << ip << " is not known (" << unknown
          << "); the run is recorded without it\n";
  return std::nullopt;
}

}  // namespace brenlow::cli
