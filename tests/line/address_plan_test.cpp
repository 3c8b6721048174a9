// The line's procedures on their own: the batch address plan, the
// addresses it passes over and why, the probe schedule of a search, and
// the ARP probe of the plan runner's in-use check.
#include "line/address_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devices/addresses.h"
#include "discovery/arp.h"
#include "line/line_search.h"
#include "line/plan_skips.h"
#include "platform/text/fixed_text.h"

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

}  // namespace
}  // namespace brenlow
