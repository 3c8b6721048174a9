// The line's procedures on their own: the batch address plan, the
// addresses it passes over and why, the probe schedule of a search, and
// the ARP probe of the plan runner's in-use check and its replanning.
#include "line/address_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices/addresses.h"
#include "discovery/arp.h"
#include "line/line_search.h"
#include "line/plan_skips.h"
#include "platform/messenger/messenger.h"
#include "platform/text/fixed_text.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow {
namespace {

LineDevice Found(uint8_t last, const char* ip, const char* mask, bool legacy = false) {
  LineDevice device;
  device.entry.macAddress[0] = 0x02;
  device.entry.macAddress[5] = last;
  WriteText(device.entry.netParams.ipAddress, ip);
  WriteText(device.entry.netParams.subnetMask, mask);
  device.legacy = legacy;
  device.adapter = 0;
  device.adapterName = "pc0";
  return device;
}

uint32_t Ip(const char* text) {
  uint32_t value = 0;
  EXPECT_TRUE(ParseIpv4(text, value)) << text;
  return value;
}

struct PlanCase {
  const char* name;
  const char* from;
  std::optional<const char*> mask;
  std::vector<uint32_t> exclude;
  std::vector<std::string> expected;  // new addresses in MAC order; empty: refused
};

class AddressPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(AddressPlanTest, GivesConsecutiveFreeAddressesInsideTheSubnet) {
  const PlanCase& c = GetParam();
  // Devices in arrival order; the plan takes current ones in MAC order.
  std::vector<LineDevice> devices{
      Found(3, "192.168.1.3", "255.255.255.0"), Found(1, "192.168.1.10", "255.255.255.0"),
      Found(2, "192.168.1.11", "255.255.255.0"), Found(9, "192.168.1.12", "255.255.255.0", true)};
  AddressPlanRequest request;
  request.from = Ip(c.from);
  if (c.mask) request.mask = Ip(*c.mask);
  request.all = true;
  request.exclude.insert(c.exclude.begin(), c.exclude.end());
  AddressPlan plan;
  std::string error;
  bool built = BuildAddressPlan(devices, request, {Ip("192.168.1.1")}, plan, error);
  if (c.expected.empty()) {
    EXPECT_FALSE(built);
    EXPECT_NE(error.find("runs out of the subnet"), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(built) << error;
  std::vector<std::string> addresses;
  std::set<uint32_t> distinct;
  for (const PlannedDevice& device : plan.devices) {
    addresses.push_back(FormatIpv4(device.newAddress));
    distinct.insert(device.newAddress);
  }
  EXPECT_EQ(addresses, c.expected);
  EXPECT_EQ(distinct.size(), plan.devices.size()) << "never one address to two devices";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressPlanTest,
    ::testing::Values(
        // .1 is the PC's, .3 and .10 to .12 are used by found devices (the
        // legacy one too).
        PlanCase{"SkipsUsedAndPcAddresses",
                 "192.168.1.1",
                 {},
                 {},
                 {"192.168.1.2", "192.168.1.4", "192.168.1.5"}},
        PlanCase{"SkipsExcluded",
                 "192.168.1.2",
                 {},
                 {Ip("192.168.1.4")},
                 {"192.168.1.2", "192.168.1.5", "192.168.1.6"}},
        PlanCase{"SkipsTheNetworkAddress",
                 "192.168.1.0",
                 {},
                 {},
                 {"192.168.1.2", "192.168.1.4", "192.168.1.5"}},
        PlanCase{"SkipsUsedUpToTheLastHost",
                 "192.168.1.9",
                 {},
                 {},
                 {"192.168.1.9", "192.168.1.13", "192.168.1.14"}},
        PlanCase{"RefusesTheBroadcastAddress", "192.168.1.253", {}, {}, {}},
        PlanCase{"RefusesLeavingASubnetWithoutBroadcast", "192.168.1.4", "255.255.255.254", {}, {}},
        PlanCase{"AWiderMaskGoesOn",
                 "192.168.1.253",
                 "255.255.0.0",
                 {},
                 {"192.168.1.253", "192.168.1.254", "192.168.1.255"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a plan passed over, and why: each skipped address between the start
// and the last address handed out, with the first reason that applies.
TEST(SkippedAddressesTest, NamesEachAddressPassedOverWithItsReason) {
  std::vector<LineDevice> devices{
      Found(1, "192.168.1.10", "255.255.255.0"), Found(2, "192.168.1.3", "255.255.255.0"),
      Found(3, "192.168.1.20", "255.255.255.0"), Found(9, "192.168.1.5", "255.255.255.0", true)};
  struct Case {
    const char* from;
    std::optional<const char*> gateway;
    std::optional<const char*> dns;
    std::vector<uint32_t> exclude;
    // address, reason, MAC (of the device that uses it)
    std::vector<std::tuple<const char*, SkipReason, const char*>> skipped;
  };
  const Case cases[] = {
      // .1 the PC's, .3 and .5 devices', .4 answered ARP; the three
      // current devices get .2, .6, .7.
      {"192.168.1.1",
       {},
       {},
       {Ip("192.168.1.4")},
       {{"192.168.1.1", SkipReason::kPcAddress, ""},
        {"192.168.1.3", SkipReason::kInUse, "02:00:00:00:00:02"},
        {"192.168.1.4", SkipReason::kProbed, ""},
        {"192.168.1.5", SkipReason::kInUse, "02:00:00:00:00:09"}}},
      // The gateway and the DNS server given are passed over too.
      {"192.168.1.6",
       "192.168.1.7",
       "192.168.1.8",
       {},
       {{"192.168.1.7", SkipReason::kGateway, ""},
        {"192.168.1.8", SkipReason::kDnsServer, ""},
        {"192.168.1.10", SkipReason::kInUse, "02:00:00:00:00:01"}}},
      // From the network address.
      {"192.168.1.0",
       {},
       {},
       {},
       {{"192.168.1.0", SkipReason::kSubnetBound, ""},
        {"192.168.1.1", SkipReason::kPcAddress, ""},
        {"192.168.1.3", SkipReason::kInUse, "02:00:00:00:00:02"},
        {"192.168.1.5", SkipReason::kInUse, "02:00:00:00:00:09"}}},
      // Nothing in the way.
      {"192.168.1.30", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    AddressPlanRequest request;
    request.from = Ip(c.from);
    request.all = true;
    if (c.gateway) request.gateway = Ip(*c.gateway);
    if (c.dns) request.dnsServer = Ip(*c.dns);
    request.exclude.insert(c.exclude.begin(), c.exclude.end());
    const std::vector<uint32_t> pc{Ip("192.168.1.1")};
    AddressPlan plan;
    std::string error;
    ASSERT_TRUE(BuildAddressPlan(devices, request, pc, plan, error)) << error;
    const std::vector<SkippedAddress> skipped = SkippedAddresses(devices, request, pc, plan);
    ASSERT_EQ(skipped.size(), c.skipped.size());
    for (size_t i = 0; i < skipped.size(); ++i) {
      EXPECT_EQ(FormatIpv4(skipped[i].address), std::get<0>(c.skipped[i]));
      EXPECT_EQ(skipped[i].reason, std::get<1>(c.skipped[i])) << std::get<0>(c.skipped[i]);
      EXPECT_EQ(skipped[i].mac, std::get<2>(c.skipped[i]));
    }
  }
}

TEST(ProbeScheduleTest, GrowsWithJitterAndNeverGoesBelowAQuarterSecond) {
  for (uint32_t seed = 0; seed < 50; ++seed) {
    ProbeSchedule schedule(seed);
    std::chrono::milliseconds previousBase{0};
    for (int round = 0; round < 8; ++round) {
      std::chrono::milliseconds next = schedule.Next();
      EXPECT_GE(next, ProbeSchedule::kMinimum);
      EXPECT_LE(next, ProbeSchedule::kMaximum + ProbeSchedule::kMaximum / 4);
      previousBase = next;
    }
    EXPECT_GE(previousBase, ProbeSchedule::kMaximum) << "the interval grows to its maximum";
  }
}

TEST(ArpProbeTest, HasSenderAddressZero) {
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  std::vector<uint8_t> probe = BuildArpProbe(mac, Ip("10.1.2.3"));
  EXPECT_EQ(probe, (std::vector<uint8_t>{0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0,  0, 0, 1,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}));
}

// Answers, at once, every ARP probe for an address of `inUse` on the
// capture the probe went out on, as a host using that address would.
class ArpAnsweringLibrary : public testing::RecordingPacketLibrary {
 public:
  ArpAnsweringLibrary() : RecordingPacketLibrary({MakeAdapter({0x02, 0xAA, 0, 0, 0, 1}, "pc0")}) {}

  int32_t SendFrame(AdapterInfo& adapter, const uint8_t* header14, const uint8_t* payload,
                    int32_t payloadLength) override {
    RecordingPacketLibrary::SendFrame(adapter, header14, payload, payloadLength);
    const std::vector<uint8_t>& frame = sent.back().bytes;
    const std::optional<ArpPacket> probe = ParseArpFrame(frame.data(), frame.size());
    if (!probe) return 0;
    ++probes[probe->targetIp];
    if (!inUse.count(probe->targetIp) || !callbacks.count(sent.back().adapter)) return 0;
    const MacAddress host = MacAddress::FromKey(0x02BB00000000u | probe->targetIp);
    const std::vector<uint8_t> reply =
        BuildArpFrame(probe->senderMac, host, ArpReplyTo(*probe, host));
    callbacks[sent.back().adapter](0, reply.data(), static_cast<int32_t>(reply.size()));
    return 0;
  }

  // The probe's own capture closing: with `failResume`, the search's
  // capture cannot be opened again after it.
  int32_t CloseAdapter(AdapterInfo& adapter) override {
    const int32_t result = RecordingPacketLibrary::CloseAdapter(adapter);
    if (failResume && !probes.empty()) failOpen = true;
    return result;
  }

  std::set<uint32_t> inUse;
  std::map<uint32_t, int> probes;  // probes sent per address
  bool failResume = false;
};

class SilentMessenger : public Messenger {
 public:
  void Inform(std::string_view) override {}
  bool Ask(std::string_view, std::string_view) override { return false; }
};

struct SkipCase {
  const char* name;
  std::vector<const char*> inUse;
  bool failProbeOpen = false;
  bool cancelled = false;
  InUseSkipOutcome::Step step;
  std::vector<std::string> planned;  // new addresses in MAC order (kPlanned)
  std::vector<std::string> skipped;  // in the order reported
  bool failResume = false;
};

class SkipInUseTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipInUseTest, ReplansUntilNoPlannedAddressAnswers) {
  const SkipCase& c = GetParam();
  ArpAnsweringLibrary library;
  for (const char* address : c.inUse) library.inUse.insert(Ip(address));
  SilentMessenger silent;
  LineSearch::Options options;
  options.legacyGatewayLookup = false;
  LineSearch search(library, silent, options);
  ASSERT_TRUE(search.Open(0));
  library.failOpen = c.failProbeOpen;
  library.failResume = c.failResume;

  // Two devices on a /29 (hosts .1 to .6) that use .4 and .5.
  const std::vector<LineDevice> devices{Found(1, "10.7.0.4", "255.255.255.248"),
                                        Found(2, "10.7.0.5", "255.255.255.248")};
  AddressPlanRequest request;
  request.from = Ip("10.7.0.1");
  request.all = true;
  AddressPlan plan;
  std::string error;
  ASSERT_TRUE(BuildAddressPlan(devices, request, {}, plan, error)) << error;

  std::atomic<bool> cancel{c.cancelled};
  std::vector<std::string> skipped;
  const InUseSkipOutcome outcome =
      SkipAddressesInUse(search, devices, request, {}, plan, std::chrono::milliseconds(0), &cancel,
                         [&](uint32_t address, int32_t adapter) {
                           EXPECT_EQ(adapter, 0);
                           skipped.push_back(FormatIpv4(address));
                         });
  EXPECT_EQ(outcome.step, c.step) << outcome.error;
  EXPECT_EQ(skipped, c.skipped);
  if (c.step == InUseSkipOutcome::Step::kPlanned) {
    std::vector<std::string> planned;
    for (const PlannedDevice& device : plan.devices)
      planned.push_back(FormatIpv4(device.newAddress));
    EXPECT_EQ(planned, c.planned);
    // Each address went out twice (a lost probe must not make it look
    // free) and was never probed again after it answered.
    for (const auto& [address, count] : library.probes) EXPECT_EQ(count, 2) << FormatIpv4(address);
  }
  switch (c.step) {
    case InUseSkipOutcome::Step::kPlanned:
      break;
    case InUseSkipOutcome::Step::kRefused:
      EXPECT_NE(outcome.error.find("runs out of the subnet"), std::string::npos) << outcome.error;
      break;
    case InUseSkipOutcome::Step::kProbeFailed:
      EXPECT_EQ(outcome.adapter, 0);
      break;
    case InUseSkipOutcome::Step::kResumeFailed:
      EXPECT_EQ(outcome.adapter, 0);
      EXPECT_FALSE(library.probes.empty());  // the probe itself went out
      break;
    case InUseSkipOutcome::Step::kCancelled:
      EXPECT_TRUE(library.probes.empty());
      break;
  }
}

using Step = InUseSkipOutcome::Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipInUseTest,
    ::testing::Values(
        SkipCase{"NothingAnswers", {}, false, false, Step::kPlanned, {"10.7.0.1", "10.7.0.2"}, {}},
        SkipCase{"OneAnswers",
                 {"10.7.0.2"},
                 false,
                 false,
                 Step::kPlanned,
                 {"10.7.0.1", "10.7.0.3"},
                 {"10.7.0.2"}},
        SkipCase{"BothAnswer",
                 {"10.7.0.1", "10.7.0.2"},
                 false,
                 false,
                 Step::kPlanned,
                 {"10.7.0.3", "10.7.0.6"},
                 {"10.7.0.1", "10.7.0.2"}},
        // The replanned address answers too: planned again, once more.
        SkipCase{"TheReplannedOneAnswersToo",
                 {"10.7.0.2", "10.7.0.3"},
                 false,
                 false,
                 Step::kPlanned,
                 {"10.7.0.1", "10.7.0.6"},
                 {"10.7.0.2", "10.7.0.3"}},
        SkipCase{"EveryFreeAddressAnswers",
                 {"10.7.0.1", "10.7.0.2", "10.7.0.3", "10.7.0.6"},
                 false,
                 false,
                 Step::kRefused,
                 {},
                 {"10.7.0.1", "10.7.0.2", "10.7.0.3", "10.7.0.6"}},
        // An adapter that cannot be opened for the probe says nothing about
        // the addresses: the run must not go on as if they were free.
        SkipCase{"TheProbeCannotOpen", {}, true, false, Step::kProbeFailed, {}, {}},
        // The search's capture that will not come back after the probe:
        // no request could go out on the adapter, so the run stops there.
        SkipCase{"TheCaptureCannotResume", {}, false, false, Step::kResumeFailed, {}, {}, true},
        SkipCase{"Cancelled", {"10.7.0.1"}, false, true, Step::kCancelled, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenlow
