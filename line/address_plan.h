// Batch address plans: give a cart of devices consecutive addresses in one
// go. BuildAddressPlan is a pure function of the devices a search found and
// the request (which devices, from which address, what to skip); the runner
// sends each device its request, several at a time, verifies each and
// reports every device through a callback. An address is never planned for
// two devices, and a range that runs out of the subnet is refused before
// anything is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/arp.h"
#include "line/line_search.h"
#include "line/verify.h"

namespace brenlow {

struct AddressPlanRequest {
  uint32_t from = 0;                  // first address (host byte order)
  std::optional<uint32_t> mask;       // new subnet mask; else each device keeps its own
  std::optional<uint32_t> gateway;    // new gateway; else kept
  std::optional<uint32_t> dnsServer;  // new DNS server; else kept
  // The devices, in this order (MacKeyOf); empty with `all`.
  std::vector<uint64_t> macs;
  // Every current-protocol device found, in MAC order (instead of `macs`).
  bool all = false;
  // Addresses never to hand out besides those the found devices use and the
  // PC's own (say, those that answered an ARP probe).
  std::set<uint32_t> exclude;
};

struct PlannedDevice {
  uint8_t mac[6]{};
  bool found = false;  // false: named in `macs` but not found; nothing planned
  bool legacy = false;
  int32_t adapter = -1;  // the adapter it answered on
  std::string adapterName;
  DeviceEntry entry{};        // as it answered
  std::string oldAddress;     // its IP address text
  uint32_t newAddress = 0;    // host byte order (found devices)
  uint32_t newMask = 0;       // what it will be sent
  ExpectedSettings expected;  // the settings it must report afterwards
};

struct AddressPlan {
  std::vector<PlannedDevice> devices;  // in plan order
  size_t Found() const;
};

// Builds the plan, or returns false with `error` set: no devices, a MAC
// named twice, a from address or mask that is not usable, or a range that
// runs out of the subnet (the next free address would leave the subnet of
// the mask the device is given, or be its network or broadcast address).
// Skipped: every address a found device uses, the PC's adapters' addresses
// (`pcAddresses`, texts), the gateway and DNS server given, `exclude`, and
// every address a device cannot have (UnusableDeviceAddress). Refused: a
// `from` that no device can have, and a device whose MAC answered with two
// different settings (kTwoDevicesAnswerAs...), since an address sent to that
// MAC would reach both units.
bool BuildAddressPlan(const std::vector<LineDevice>& devices, const AddressPlanRequest& request,
                      const std::vector<uint32_t>& pcAddresses, AddressPlan& plan,
                      std::string& error);

// A subnet mask a device can use: ones, then zeros, and not 0.0.0.0.
bool ContiguousMask(uint32_t mask);

// Why `address` (host order) can never be a device's own address: "a
// multicast address", "a loopback address", "0.0.0.0" or "the limited
// broadcast address"; empty when it can be one. With its (contiguous) mask
// also "the network address of N/M" and "the broadcast address of N/M"
// (not for /31 and /32, which have neither).
std::string UnusableDeviceAddress(uint32_t address);
std::string UnusableDeviceAddress(uint32_t address, uint32_t mask);

// Why a gateway or DNS server address cannot be used (a multicast address,
// the limited broadcast address); 0.0.0.0, "none", is allowed.
std::string UnusableServerAddress(uint32_t address);

// Two devices answered as one MAC (LineDevice::DuplicateMac): the text
// BuildAddressPlan refuses such a device with starts with this.
inline constexpr std::string_view kTwoDevicesAnswerAs = "two devices answer as MAC ";

enum class PlanStep {
  kNotFound,    // named but not found by the search: nothing sent
  kSendFailed,  // its adapter is no longer open: nothing sent
  kSent,        // sent, verification off
  kVerified,
  kNotVerified,
  kCancelled,  // not sent: the run was cancelled
};

struct PlanResult {
  size_t index = 0;  // into plan.devices
  PlanStep step = PlanStep::kNotFound;
  VerifyResult verification;             // kVerified / kNotVerified
  std::chrono::milliseconds elapsed{0};  // from its send to its result
};

struct PlanRunOptions {
  bool verify = true;
  std::chrono::milliseconds verifyWait{10000};
  // Devices sent and being verified at a time. The probe rounds that verify
  // them are shared (one broadcast probe per round whatever the count), and
  // each device needs two rounds and a settle time, about half a second,
  // so a cart is verified in one go rather than in waves of a few dozen.
  size_t parallel = 256;
  const std::atomic<bool>* cancel = nullptr;  // set from another thread to stop sending
  // What a cancel does to the devices already sent: false, they are still
  // verified (up to verifyWait); true, the run stops waiting for them at
  // once and reports them with what they answered so far (for
  // a window that is closing and must not wait).
  bool abandonOnCancel = false;
  // The clock the waits, deadlines and elapsed times are read from; none:
  // the steady clock.
  const WaitClock* clock = nullptr;
};

// Sends every found device of `plan` its change on the adapter it answered
// on (the set-network request; a legacy device the change-IP frame), at most
// `parallel` awaiting verification at a time, verifies each and calls
// `progress` once per device, on this thread, as each finishes. `search`
// must have the plan's adapters open. Returns the results in plan order.
std::vector<PlanResult> RunAddressPlan(LineSearch& search, const AddressPlan& plan,
                                       const PlanRunOptions& options,
                                       const std::function<void(const PlanResult&)>& progress = {});

// The outcome of ProbeAddressesInUse that found nothing.
enum class ArpProbeFailure {
  kOpen,    // the adapter could not be opened for the probe
  kResume,  // the search's capture on it could not be taken up again after it
};

// The ARP probe of RFC 5227 (sender address 0.0.0.0) for each of
// `addresses`, on adapter `index` of `search`'s table; returns those that
// answered within `wait`, or nothing, with the reason in `failure`, when
// the adapter could not be opened for the probe (then no address is known
// to be free) or the search's capture could not be taken up again after it
// (then no request can go out there). The adapter's capture in the
// search's session gives way while it runs (the adapter is opened with an
// ARP filter of its own) and is taken up again after it.
std::optional<std::set<uint32_t>> ProbeAddressesInUse(LineSearch& search, int32_t index,
                                                      const std::vector<uint32_t>& addresses,
                                                      std::chrono::milliseconds wait,
                                                      ArpProbeFailure* failure = nullptr);

// How passing over the addresses in use ended.
struct InUseSkipOutcome {
  enum class Step {
    kPlanned,       // no planned address answers: `plan` is the one to run
    kRefused,       // the plan without the answering addresses ran out: `error`
    kProbeFailed,   // adapter `adapter` could not be opened for the probe
    kResumeFailed,  // the search's capture on `adapter` could not be taken up after the probe
    kCancelled,     // `cancel` was set: nothing more was probed or planned
  };
  Step step = Step::kPlanned;
  std::string error;     // kRefused: BuildAddressPlan's error
  int32_t adapter = -1;  // kProbeFailed
};

// Passes over the planned addresses that are in use: probes each adapter's
// planned addresses (ProbeAddressesInUse, each address once), adds those
// that answered to `request.exclude`, calls `skipped` for each of them and
// plans again, until no newly planned address answers. Both the batch
// dialog and `assign --skip-in-use` run it on the search that found the
// devices.
InUseSkipOutcome SkipAddressesInUse(
    LineSearch& search, const std::vector<LineDevice>& devices, AddressPlanRequest& request,
    const std::vector<uint32_t>& pcAddresses, AddressPlan& plan, std::chrono::milliseconds wait,
    const std::atomic<bool>* cancel = nullptr,
    const std::function<void(uint32_t address, int32_t adapter)>& skipped = {});

}  // namespace brenlow
