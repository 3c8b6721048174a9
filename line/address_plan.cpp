#include "line/address_plan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "devices/addresses.h"
#include "netdialogs/dotted_quad.h"
#include "netdialogs/net_set.h"
#include "platform/text/fixed_text.h"

namespace brenlow {

namespace {

using Clock = std::chrono::steady_clock;

std::string MacText(const uint8_t* mac) {
  return FormatMac(mac);
}

// The control value of a stored text, as the network settings dialog shows
// it (a text that does not parse is 0.0.0.0).
template <size_t N>
uint32_t ShownValue(const char (&text)[N]) {
  return AddressValueOf(ReadText(text));
}

}  // namespace

size_t AddressPlan::Found() const {
  return static_cast<size_t>(std::count_if(devices.begin(), devices.end(),
                                           [](const PlannedDevice& d) { return d.found; }));
}

bool ContiguousMask(uint32_t mask) {
  return mask != 0 && (~mask & (~mask + 1)) == 0;
}

std::string UnusableDeviceAddress(uint32_t address) {
  if (address == 0) return "0.0.0.0";
  if (address == 0xffffffffu) return "the limited broadcast address";
  if ((address >> 28) == 0xe) return "a multicast address";
  if (Ipv4Address(address).IsLoopback()) return "a loopback address";
  return {};
}

std::string UnusableDeviceAddress(uint32_t address, uint32_t mask) {
  if (std::string problem = UnusableDeviceAddress(address); !problem.empty()) return problem;
  // A mask that is not contiguous gets no answer here either; callers that care check it with
  // ContiguousMask.
  if (!ContiguousMask(mask) || (~mask) <= 1) return {};  // /31 and /32: every address a host
  const uint32_t network = address & mask;
  const std::string subnet = FormatIpv4(network) + "/" + FormatIpv4(mask);
  if (address == network) return "the network address of " + subnet;
  if (address == (network | ~mask)) return "the broadcast address of " + subnet;
  return {};
}

std::string UnusableServerAddress(uint32_t address) {
  if (address == 0xffffffffu) return "the limited broadcast address";
  if ((address >> 28) == 0xe) return "a multicast address";
  return {};
}

// Works in two stages: everything that can be refused from the request and the chosen devices is
// checked first, then addresses are dealt out. The plan is cleared on entry and filled as devices
// are dealt with, so after a false return it may hold the first few devices and must not be run.
bool BuildAddressPlan(const std::vector<LineDevice>& devices, const AddressPlanRequest& request,
                      const std::vector<uint32_t>& pcAddresses, AddressPlan& plan,
                      std::string& error) {
  plan = {};
  std::map<uint64_t, const LineDevice*> byMac;
  for (const LineDevice& device : devices)
    byMac.emplace(MacKeyOf(device.entry.macAddress), &device);

  // The devices, in plan order.
  std::vector<std::pair<uint64_t, const LineDevice*>> chosen;
  if (request.all) {
    for (const auto& [key, device] : byMac) {  // MAC order
      if (!device->legacy) chosen.emplace_back(key, device);
    }
  } else {
    std::set<uint64_t> named;
    for (uint64_t key : request.macs) {
      if (!named.insert(key).second) {
        uint8_t mac[6];
        MacOfKey(key, mac);
        error = "MAC address named twice: " + MacText(mac);
        return false;
      }
      auto found = byMac.find(key);
      // A named MAC that was not found keeps its place with a null device, so the results still
      // line up with the names given. It uses up no address.
      chosen.emplace_back(key, found == byMac.end() ? nullptr : found->second);
    }
  }
  if (chosen.empty()) {
    error = request.all ? "no current-protocol device was found" : "no devices named";
    return false;
  }
  if (std::string problem = UnusableDeviceAddress(request.from); !problem.empty()) {
    error = "the first address " + FormatIpv4(request.from) + " is " + problem +
            ", which no device can have";
    return false;
  }
  for (const auto& [key, device] : chosen) {
    if (device && device->DuplicateMac()) {
      const NetParams& one = device->entry.netParams;
      const NetParams& other = device->otherAnswer->netParams;
      error = std::string(kTwoDevicesAnswerAs) + MacText(device->entry.macAddress) + " (ip " +
              ReadText(one.ipAddress) + " mask " + ReadText(one.subnetMask) + ", and ip " +
              ReadText(other.ipAddress) + " mask " + ReadText(other.subnetMask) +
              "): units sharing a MAC cannot be told apart by address; no change was sent";
      return false;
    }
  }
  if (request.mask) {
    uint32_t m = *request.mask;
    if (m == 0 || (~m & (~m + 1)) != 0) {
      error = "the subnet mask is not a contiguous mask";
      return false;
    }
  }

  // Addresses never handed out.
  std::set<uint32_t> used(request.exclude.begin(), request.exclude.end());
  for (const LineDevice& device : devices) {
    uint32_t address = 0;
    if (ParseIpv4(ReadText(device.entry.netParams.ipAddress), address)) used.insert(address);
  }
  used.insert(pcAddresses.begin(), pcAddresses.end());
  if (request.gateway) used.insert(*request.gateway);
  if (request.dnsServer) used.insert(*request.dnsServer);

  uint64_t next = request.from;
  for (const auto& [key, device] : chosen) {
    PlannedDevice planned;
    MacOfKey(key, planned.mac);
    if (!device) {
      plan.devices.push_back(planned);
      continue;
    }
    planned.found = true;
    planned.legacy = device->legacy;
    planned.adapter = device->adapter;
    planned.adapterName = device->adapterName;
    planned.entry = device->entry;
    planned.oldAddress = ReadText(device->entry.netParams.ipAddress);
    const NetParams& own = device->entry.netParams;
    uint32_t mask = request.mask ? *request.mask : ShownValue(own.subnetMask);
    // An unreadable mask text comes out of ShownValue as 0, so it is refused here along with masks
    // that have gaps.
    if (mask == 0 || (~mask & (~mask + 1)) != 0) {
      error = MacText(planned.mac) + " reports no usable subnet mask (" + ReadText(own.subnetMask) +
              "); give one";
      return false;
    }
    // The subnet is that of the first address under this device's mask, not the one the device is
    // in now. With masks of their own, devices in one plan can therefore have different limits for
    // the same counter.
    const uint64_t network = request.from & mask;
    const uint64_t broadcast = network | (~mask & 0xffffffffu);
    const bool hostRange =
        (~mask & 0xffffffffu) > 1;  // /31 and /32 have no network or broadcast address
    for (;;) {
      if (next > 0xffffffffu || (next & mask) != network || (hostRange && next == broadcast)) {
        error = "the address range runs out of the subnet " +
                FormatIpv4(static_cast<uint32_t>(network)) + "/" + FormatIpv4(mask) + " after " +
                std::to_string(plan.Found()) + " of " + std::to_string(chosen.size()) + " devices";
        return false;
      }
      uint32_t candidate = static_cast<uint32_t>(next);
      if ((hostRange && candidate == network) || used.count(candidate) ||
          !UnusableDeviceAddress(candidate).empty()) {
        ++next;
        continue;
      }
      break;
    }
    planned.newAddress = static_cast<uint32_t>(next++);
    used.insert(planned.newAddress);
    planned.newMask = mask;
    planned.expected.ipAddress = FormatIpv4(planned.newAddress);
    planned.expected.subnetMask = FormatIpv4(mask);
    // For a legacy device the expected gateway and DNS server stay at their defaults, since its
    // change-IP frame carries only an address and a mask.
    if (!planned.legacy) {
      // What the set-network request carries for the fields not given: the
      // device's own values as the network settings dialog shows them.
      planned.expected.gateway =
          FormatIpv4(request.gateway ? *request.gateway : ShownValue(own.gateway));
      planned.expected.dnsServer =
          FormatIpv4(request.dnsServer ? *request.dnsServer : ShownValue(own.dnsServer));
    }
    plan.devices.push_back(planned);
  }
  return true;
}

namespace {

bool SendPlanned(LineSearch& search, const PlannedDevice& device) {
  if (device.legacy) {
    // The change-IP frame names the device by the MAC text it reported.
    LegacyDeviceInfo summary = ToLegacyDeviceInfo(device.entry);
    return search.SendChangeIp(device.adapter, ReadText(summary.macText), device.expected.ipAddress,
                               device.expected.subnetMask);
  }
  // Starts from the settings the device reported, so the fields other than the four addresses go
  // back as they came.
  NetParams params = device.entry.netParams;
  uint32_t gateway = 0, dns = 0;
  ParseIpv4(device.expected.gateway, gateway);
  ParseIpv4(device.expected.dnsServer, dns);
  WriteNetSetAddresses(params, {UnpackAddress(device.newAddress), UnpackAddress(device.newMask),
                                UnpackAddress(gateway), UnpackAddress(dns)});
  return search.SendSetNetwork(device.adapter, device.mac, params);
}

}  // namespace

// Keeps a window of sent devices that await verification: the inner loop fills it, the verifier
// empties it, and each device leaves through `report` exactly once. Devices that need no waiting,
// such as those not found, are reported at once and take no place in the window.
std::vector<PlanResult> RunAddressPlan(LineSearch& search, const AddressPlan& plan,
                                       const PlanRunOptions& options,
                                       const std::function<void(const PlanResult&)>& progress) {
  const WaitClock& clock = options.clock ? *options.clock : WaitClock::Steady();
  std::vector<PlanResult> results(plan.devices.size());
  std::vector<Clock::time_point> sentAt(plan.devices.size());
  auto report = [&](size_t index, PlanStep step, const VerifyResult& verification = {}) {
    PlanResult& r = results[index];
    r.index = index;
    r.step = step;
    r.verification = verification;
    // For these steps elapsed stays 0: the first two never set a send time, and a failed send has
    // nothing to measure from.
    if (step != PlanStep::kNotFound && step != PlanStep::kCancelled &&
        step != PlanStep::kSendFailed) {
      r.elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - sentAt[index]);
    }
    if (progress) progress(r);
  };
  auto cancelled = [&] { return options.cancel && options.cancel->load(); };

  Verifier verifier(search, clock);
  std::map<size_t, size_t> verifying;  // verifier id -> plan index
  // At least 1, because with 0 the inner loop would never take a device and the outer loop would
  // never end.
  const size_t parallel = std::max<size_t>(options.parallel, 1);
  size_t next = 0;
  while (next < plan.devices.size() || !verifying.empty()) {
    // Send until `parallel` devices await verification.
    while (next < plan.devices.size() && verifying.size() < parallel) {
      const size_t index = next++;
      const PlannedDevice& device = plan.devices[index];
      if (!device.found) {
        report(index, PlanStep::kNotFound);
        continue;
      }
      // Asked before each send. After a cancel the loop still runs through the remaining devices,
      // so each found one is reported as cancelled and the results have no gaps.
      if (cancelled()) {
        report(index, PlanStep::kCancelled);
        continue;
      }
      // Read before the send, so that the verify deadline and the elapsed time both count from the
      // same moment.
      sentAt[index] = clock.Now();
      if (!SendPlanned(search, device)) {
        report(index, PlanStep::kSendFailed);
        continue;
      }
      if (!options.verify) {
        report(index, PlanStep::kSent);
        continue;
      }
      VerifyTarget target;
      std::memcpy(target.mac, device.mac, 6);
      target.legacy = device.legacy;
      target.expected = device.expected;
      verifying[verifier.Add(target, sentAt[index] + options.verifyWait)] = index;
    }
    // The window can be empty here only when no device is left to take, so this goes back to a
    // loop condition that ends the run.
    if (verifying.empty()) continue;
    if (options.abandonOnCancel && cancelled()) {
      for (const auto& [id, index] : verifying) {
        const VerifyResult seen = verifier.Snapshot(id);
        // A device that had already verified by the time of the cancel is still reported as
        // verified; the others carry whatever they had answered.
        report(index, seen.verified ? PlanStep::kVerified : PlanStep::kNotVerified, seen);
      }
      verifying.clear();
      continue;
    }
    // Waits in short steps so that a cancel is seen; a cancelled run still
    // verifies what it sent.
    for (auto& [id, result] : verifier.Step(clock.Now() + std::chrono::milliseconds(100))) {
      auto found = verifying.find(id);
      if (found == verifying.end()) continue;
      report(found->second, result.verified ? PlanStep::kVerified : PlanStep::kNotVerified, result);
      verifying.erase(found);
    }
  }
  return results;
}

std::optional<std::set<uint32_t>> ProbeAddressesInUse(LineSearch& search, int32_t index,
                                                      const std::vector<uint32_t>& addresses,
                                                      std::chrono::milliseconds wait,
                                                      ArpProbeFailure* failure) {
  std::set<uint32_t> inUse;
  // Nothing to ask, so the search's capture is left running. An empty set means no address
  // answered, while nullopt means nothing is known.
  if (addresses.empty()) return inUse;
  if (index < 0 || index >= search.Adapters().count) {
    if (failure) *failure = ArpProbeFailure::kOpen;
    return std::nullopt;
  }
  // The adapter's capture (the search's, or the window's it runs on) gives
  // way to the ARP capture and is taken up again after it.
  SearchCaptures& captures = search.Captures();
  const bool reopen = captures.Release(index);

  PacketLibrary& library = search.Library();
  AdapterInfo& adapter = const_cast<AdapterInfo&>(search.Adapters().adapters[index]);
  const std::set<uint32_t> wanted(addresses.begin(), addresses.end());
  std::mutex mutex;
  const bool opened = library.OpenAdapter(adapter) == 0;
  if (opened) {
    library.SetCaptureFilter(adapter, "arp");
    library.StartCapture(
        adapter,
        [&](int32_t, const uint8_t* frame, int32_t length) {
          // Any ARP frame whose sender claims a probed address: a reply, or
          // an announcement or request of a host that uses it.
          const std::optional<ArpPacket> arp =
              ParseArpFrame(frame, static_cast<size_t>(std::max(length, 0)));
          if (!arp) return;
          if (std::memcmp(frame + 6, adapter.macAddress, 6) == 0) return;  // our own probe
          if (arp->senderIp != 0 && wanted.count(arp->senderIp)) {
            std::lock_guard lock(mutex);
            inUse.insert(arp->senderIp);
          }
        },
        17);
    uint8_t header[14];
    std::memcpy(header, kBroadcastMac, 6);
    std::memcpy(header + 6, adapter.macAddress, 6);
    StoreBe(header + 12, kEtherTypeArp);
    // Two probes per address, as a lost frame must not make an address look free.
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t address : addresses) {
        std::vector<uint8_t> probe = BuildArpProbe(adapter.macAddress, address);
        library.SendFrame(adapter, header, probe.data(), static_cast<int32_t>(probe.size()));
      }
      // The pause comes between the passes only. The full `wait` follows the second one, so a call
      // takes at least 50 ms plus `wait`, and late answers to the first pass still count.
      if (pass == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(wait);
    // Closed before the search's capture is opened again below, as the two take turns on the
    // adapter.
    library.CloseAdapter(adapter);
  }
  // Taken up again whatever the probe found: a capture that will not open
  // any more leaves the adapter's devices without their requests.
  bool resumed = true;
  if (reopen) {
    const Discovery::OpenResult result = captures.Open(index);
    resumed =
        result == Discovery::OpenResult::kOpened || result == Discovery::OpenResult::kAlreadyOpen;
  }
  // When both went wrong, the failed open is the reason given. If only the resume failed, the
  // answers are dropped, because no request could go out on this adapter.
  if (!opened || !resumed) {
    if (failure) *failure = opened ? ArpProbeFailure::kResume : ArpProbeFailure::kOpen;
    return std::nullopt;
  }
  std::lock_guard lock(mutex);
  return inUse;
}

InUseSkipOutcome SkipAddressesInUse(
    LineSearch& search, const std::vector<LineDevice>& devices, AddressPlanRequest& request,
    const std::vector<uint32_t>& pcAddresses, AddressPlan& plan, std::chrono::milliseconds wait,
    const std::atomic<bool>* cancel,
    const std::function<void(uint32_t address, int32_t adapter)>& skipped) {
  using Step = InUseSkipOutcome::Step;
  // Kept across rounds, so later rounds probe only what is new. If .10, .11 and .12 are planned on
  // one adapter and .11 answers, the next plan is .10, .12, .13 and only .13 is probed. The record
  // is per adapter, so an address that moves to a device on another adapter is probed there as
  // well.
  std::map<int32_t, std::set<uint32_t>> probed;
  for (;;) {
    std::map<int32_t, std::vector<uint32_t>> toProbe;
    for (const PlannedDevice& device : plan.devices) {
      if (device.found && probed[device.adapter].insert(device.newAddress).second)
        toProbe[device.adapter].push_back(device.newAddress);
    }
    bool answered = false;
    for (const auto& [adapter, addresses] : toProbe) {
      // Looked at between adapters; a probe already running is finished first.
      if (cancel && cancel->load()) return {Step::kCancelled, {}, -1};
      ArpProbeFailure failure = ArpProbeFailure::kOpen;
      const std::optional<std::set<uint32_t>> inUse =
          ProbeAddressesInUse(search, adapter, addresses, wait, &failure);
      if (!inUse) {
        return {failure == ArpProbeFailure::kOpen ? Step::kProbeFailed : Step::kResumeFailed,
                {},
                adapter};
      }
      for (uint32_t address : *inUse) {
        // The caller's request is changed for good, so a later plan built from it avoids these
        // addresses too. Each further round needs at least one new exclusion, which is what brings
        // the loop to an end.
        request.exclude.insert(address);
        if (skipped) skipped(address, adapter);
        answered = true;
      }
    }
    if (cancel && cancel->load()) return {Step::kCancelled, {}, -1};
    if (!answered) return {Step::kPlanned, {}, -1};
    std::string error;
    // Starts over from the first address with the longer exclude list. On refusal the earlier plan
    // is gone, since BuildAddressPlan clears it on entry.
    if (!BuildAddressPlan(devices, request, pcAddresses, plan, error))
      return {Step::kRefused, std::move(error), -1};
  }
}

}  // namespace brenlow
