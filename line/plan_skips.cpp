/*
 * Explains the gaps in an address plan: it walks from the request's first address to the highest
 * one handed out and gives each address the plan passed over a single reason. It works only on its
 * arguments, building lookup sets first and then making one ascending pass.
 */
#include "line/plan_skips.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/text/fixed_text.h"

namespace brenlow {

std::vector<SkippedAddress> SkippedAddresses(const std::vector<LineDevice>& devices,
                                             const AddressPlanRequest& request,
                                             const std::vector<uint32_t>& pcAddresses,
                                             const AddressPlan& plan) {
  std::set<uint32_t> planned;
  for (const PlannedDevice& device : plan.devices) {
    if (device.found) planned.insert(device.newAddress);
  }
  std::vector<SkippedAddress> skipped;
  // Without a planned address at or above the start there is no range to walk.
  if (planned.empty() || *planned.rbegin() < request.from) return skipped;
  std::map<uint32_t, std::string> usedBy;
  // emplace keeps the first listed device when two share an address; texts that do not parse are
  // left out.
  for (const LineDevice& device : devices) {
    uint32_t address = 0;
    if (ParseIpv4(ReadText(device.entry.netParams.ipAddress), address))
      usedBy.emplace(address, FormatMac(device.entry.macAddress));
  }
  const std::set<uint32_t> pc(pcAddresses.begin(), pcAddresses.end());
  const uint32_t last = *planned.rbegin();
  for (uint64_t a = request.from; a <= last; ++a) {
    const auto address = static_cast<uint32_t>(a);
    if (planned.count(address)) continue;
    SkippedAddress skip;
    skip.address = address;
    if (pc.count(address)) {
      skip.reason = SkipReason::kPcAddress;
    } else if (request.gateway && *request.gateway == address) {
      skip.reason = SkipReason::kGateway;
    } else if (request.dnsServer && *request.dnsServer == address) {
      skip.reason = SkipReason::kDnsServer;
    } else if (auto it = usedBy.find(address); it != usedBy.end()) {
      skip.reason = SkipReason::kInUse;
      skip.mac = it->second;
    } else if (request.exclude.count(address)) {
      skip.reason = SkipReason::kProbed;
    } else {
      skip.reason = SkipReason::kSubnetBound;
    }
    skipped.push_back(std::move(skip));
  }
  return skipped;
}

}  // namespace brenlow
