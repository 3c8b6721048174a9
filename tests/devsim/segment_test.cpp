// The in-process simulator on a virtual segment, found and changed by the
// system's own discovery, set-network and change-IP procedures on a PC port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "control/server.h"
#include "devices/device_table.h"
#include "devsim/demo_segment.h"
#include "devsim/simulator.h"
#include "discovery/discovery.h"
#include "discovery/legacy_gateway.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/dotted_quad.h"
#include "netdialogs/net_set.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/devsim/devsim_test_util.h"
#include "tests/support/recording_messenger.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using devsim::Protocol;
using devsim::Simulator;
using testing::ProcessLoopbackBase;
using testing::WaitFor;

// Current devices come first in the simulator, so indexes 0 to 2 are current and 3 and 4 are
// legacy.
constexpr size_t kCurrent = 3;
constexpr size_t kLegacy = 2;

// A PC port whose adapter owns 127.0.0.0/8, so the legacy gateway lookup
// talks to the simulator's loopback control servers.
class SegmentTest : public ::testing::Test {
 protected:
  // Builds the PC side from the bottom up: the port, the library over that port, the adapter
  // table, then Discovery, which needs all of them. No device exists yet; each test adds its own
  // afterwards.
  void SetUp() override {
    VirtualPortConfig pc;
    pc.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    pc.caption = "pc0";
    pc.subnets = {{0x7f000001, 0xff000000}};
    pcPort_ = segment_.AddPort(pc);
    library_ =
        std::make_unique<VirtualPacketLibrary>(segment_, std::vector<VirtualPortId>{pcPort_});
    library_->ListAdapters(adapters_);
    discovery_ = std::make_unique<Discovery>(
        *library_, adapters_, messenger_,
        [this](const DeviceEntry& e, const ReplyDetails&) { table_.AddDevice(e); });
    // As lookups are enabled before capture opens, the first legacy reply already finds them on.
    LegacyLookupConfig lookups;
    lookups.timeouts = testing::ShortTimeouts();
    discovery_->EnableLegacyLookups(std::move(lookups));
    discovery_->OpenCapture(0);
  }

  // Both pointers are reset by hand because member destruction would run the other way: simulator_
  // is declared after discovery_ and would be destroyed first.
  void TearDown() override {
    discovery_.reset();  // capture stops before the devices go
    simulator_.reset();
  }

  // The simulator is kept in the fixture, so the devices live until TearDown and tests can look
  // into their state.
  void StartDevices(std::vector<DeviceConfig> devices) {
    simulator_ = std::make_unique<Simulator>(std::move(devices));
    simulator_->AttachTo(segment_);
  }

  // Returns five configurations, three current and then two legacy. A test may edit them before it
  // hands them to StartDevices.
  static std::vector<DeviceConfig> Generated() {
    devsim::GeneratorOptions options;
    options.count = kCurrent;
    options.legacyCount = kLegacy;
    options.firstIp = ProcessLoopbackBase();
    options.subnetMask = "255.0.0.0";
    options.gateway = "127.0.0.1";
    return devsim::GenerateDevices(options);
  }

  // A fresh combined search, waiting until `rows` rows are listed.
  bool Search(size_t rows) {
    // Clearing first means that the rows counted below come from replies received after this
    // point, not from an earlier search.
    table_.ClearDevices();
    discovery_->SendCombinedSearch();
    return WaitFor([&] { return table_.Count() >= rows; });
  }

  // Rows are looked up by MAC address because the tests change IP addresses, and the MAC address
  // is what stays the same for a device. The result is a copy, empty when no row matches.
  std::optional<DeviceEntry> Row(const MacAddress& mac) {
    for (const DeviceEntry& entry : table_.Snapshot()) {
      if (std::memcmp(entry.macAddress, mac.data(), 6) == 0) return entry;
    }
    return std::nullopt;
  }

  VirtualSegment segment_;
  VirtualPortId pcPort_ = 0;
  std::unique_ptr<VirtualPacketLibrary> library_;
  AdapterTable adapters_{};
  testing::RecordingMessenger messenger_;
  DeviceTable table_;
  std::unique_ptr<Discovery> discovery_;
  std::unique_ptr<Simulator> simulator_;
};

TEST_F(SegmentTest, CombinedSearchListsCurrentAndLegacyDevicesWithLegacyGatewaysReadOverTcp) {
  StartDevices(Generated());
  ASSERT_TRUE(Search(kCurrent + kLegacy)) << table_.Count() << " rows";

  for (size_t i = 0; i < simulator_->Count(); ++i) {
    devsim::SimulatedDevice& device = simulator_->Device(i);
    std::optional<DeviceEntry> row = Row(device.Mac());
    ASSERT_TRUE(row) << "device " << i << " not listed";
    // The device's own record is the reference against which the listed row is checked.
    DeviceEntry own = device.State().entry;
    if (device.GetProtocol() == Protocol::kCurrent) {
      // A current device sends its whole record, so the row must match byte for byte, reserved
      // bytes included. The expression &*row is the address of the entry held inside the optional.
      EXPECT_EQ(0, std::memcmp(&*row, &own, sizeof own)) << "device " << i;
      continue;
    }
    // From here on the device is legacy. Its row is checked field by field, because the name is
    // listed as unknown and the gateway comes from another source than the reply.
    EXPECT_EQ(ReadText(row->deviceName), "unknown");
    EXPECT_EQ(ReadText(row->netParams.ipAddress), ReadText(own.netParams.ipAddress));
    EXPECT_EQ(ReadText(row->netParams.subnetMask), ReadText(own.netParams.subnetMask));
    EXPECT_EQ(row->deviceType, own.deviceType);
    // Only the control connection carries the gateway.
    EXPECT_EQ(ReadText(row->netParams.gateway), "127.0.0.1");
    std::vector<devsim::ReceivedRequest> requests = device.Requests();
    // Exactly two requests, login and then the network configuration, show that one search led to
    // one lookup for this device and that the login came first.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, kCmdLogin);
    EXPECT_EQ(requests[1].command, kCmdGetNetworkConfig);
  }
  // Search returns once enough rows are listed; this checks that there are no extra ones.
  EXPECT_EQ(table_.Count(), kCurrent + kLegacy);
}

TEST_F(SegmentTest, SearchReplyOptionsSplitEntriesAndRepeatReplies) {
  std::vector<DeviceConfig> devices = Generated();
  // Only the first generated device stays, which is a current one.
  devices.resize(1);
  DeviceConfig& recorder = devices[0];
  for (uint8_t k = 1; k <= 4; ++k) {
    DeviceEntry extra = recorder.entry;
    // The last MAC byte runs from 0xe1 to 0xe4, so the four extra entries are distinct devices to
    // the table and get rows of their own.
    extra.macAddress[5] = static_cast<uint8_t>(0xe0 + k);
    WriteText(extra.deviceName, "channel " + std::to_string(k));
    recorder.extraEntries.push_back(extra);
  }
  // With its own entry and four extras the device has five entries, which split into frames of 2,
  // 2 and 1.
  recorder.entriesPerFrame = 2;
  recorder.replyCount = 2;
  recorder.replyDelay = std::chrono::milliseconds(20);
  StartDevices(std::move(devices));

  const MacAddress pcMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> replies;
  // A second port with the PC's MAC sees every frame the PC gets.
  VirtualPortId tap = segment_.AttachPort(pcMac, [&](const uint8_t* frame, size_t length) {
    // Bytes 6 to 11 of an Ethernet frame are the source address, so this drops what the PC itself
    // sent.
    if (std::memcmp(frame + 6, pcMac.data(), 6) == 0) return;  // the probes
    // The callback can run on another thread than the test body, so both take the lock around
    // replies.
    std::lock_guard lock(mutex);
    replies.emplace_back(frame, frame + length);
  });
  // Five rows are complete after the first round of frames, so the second round may still be under
  // way. The wait below for six frames covers it.
  ASSERT_TRUE(Search(5));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return replies.size() >= 6;
  }));
  // Once the tap is detached the checks below read replies without the lock.
  segment_.DetachPort(tap);
  // Five entries, two per frame: three frames, each sent twice.
  ASSERT_EQ(replies.size(), 6u);
  size_t entries = 0;
  for (const auto& reply : replies) {
    DiscoveryHeader header;
    // The header follows the 14-byte Ethernet header. It is copied out because a position inside a
    // byte vector has no guaranteed alignment for the struct.
    std::memcpy(&header, reply.data() + 14, sizeof header);
    EXPECT_EQ(header.command, kCommandSearchReply);
    // The frame must end exactly where its body ends, with no padding behind the last entry.
    EXPECT_EQ(reply.size(), kDiscoveryBodyOffset + header.bodyLength);
    entries += header.bodyLength / sizeof(DeviceEntry);
  }
  // Each round carries 2 + 2 + 1 = 5 entries, and two rounds make 10.
  EXPECT_EQ(entries, 10u);
  // The repeated entries must not add rows.
  EXPECT_EQ(table_.Count(), 5u);
}

TEST_F(SegmentTest, SetNetworkRequestChangesTheAddressesSeenInTheNextSearch) {
  StartDevices(Generated());
  ASSERT_TRUE(Search(kCurrent + kLegacy));
  // Index 1 is below kCurrent, so this is a current device, the kind the set-network request is
  // for.
  devsim::SimulatedDevice& device = simulator_->Device(1);
  // Dereferencing without a check relies on the search above having listed all five devices.
  DeviceEntry record = *Row(device.Mac());
  const std::string oldIp = ReadText(record.netParams.ipAddress);
  const std::string newIp = ProcessLoopbackBase(1);

  NetSetAddresses addresses;
  addresses.ipAddress = UnpackAddress(AddressValueOf(newIp));
  addresses.subnetMask = {255, 255, 0, 0};
  addresses.gateway = {127, 0, 0, 254};
  addresses.dnsServer = {127, 0, 0, 53};
  SubmitNetSet(record, addresses, *discovery_, messenger_);
  // The request is applied asynchronously. The test can see the device's state here, so it waits
  // for the change itself and then needs only one more search.
  ASSERT_TRUE(WaitFor([&] { return device.State().IpAddress() == newIp; }));

  ASSERT_TRUE(Search(kCurrent + kLegacy));
  DeviceEntry row = *Row(device.Mac());
  EXPECT_EQ(ReadText(row.netParams.ipAddress), newIp);
  EXPECT_EQ(ReadText(row.netParams.subnetMask), "255.255.0.0");
  EXPECT_EQ(ReadText(row.netParams.gateway), "127.0.0.254");
  EXPECT_EQ(ReadText(row.netParams.dnsServer), "127.0.0.53");
  // The reserved bytes come back as the device sent them.
  EXPECT_EQ(0, std::memcmp(row.netParams.reserved2, record.netParams.reserved2, 32));

  // The control server moved with the address.
  std::string listening;
  // The server may move a little after the address changes, so its listening address is polled
  // until it matches.
  ASSERT_TRUE(WaitFor(
      [&] { return simulator_->Control().Listening(1, &listening) && listening == newIp; }));
  auto connection = server::Create(newIp, kControlPort, Credentials{}, testing::ShortTimeouts());
  EXPECT_TRUE(connection->Connect());
  // Nothing may accept a connection at the old address any more.
  EXPECT_FALSE(
      server::Create(oldIp, kControlPort, Credentials{}, testing::ShortTimeouts())->Connect());
}

TEST_F(SegmentTest, LegacyChangeIpChangesTheAddressSeenInTheNextSearch) {
  StartDevices(Generated());
  ASSERT_TRUE(Search(kCurrent + kLegacy));
  // Index 3 is the first legacy device and index 4 the second, which serves as the bystander.
  devsim::SimulatedDevice& legacy = simulator_->Device(kCurrent);
  devsim::SimulatedDevice& other = simulator_->Device(kCurrent + 1);
  const std::string otherIp = other.State().IpAddress();
  // The change-IP procedure works on the legacy summary, so the listed row is converted to one
  // first.
  LegacyDeviceInfo summary = ToLegacyDeviceInfo(*Row(legacy.Mac()));
  const std::string newIp = ProcessLoopbackBase(2);

  AddressFields ip = UnpackAddress(AddressValueOf(newIp)), mask = {255, 255, 255, 0};
  ASSERT_TRUE(SubmitChangeIp(summary, ip, mask, *discovery_, messenger_));
  // Waiting for the device's own state keeps the next search from being answered with the old
  // address.
  ASSERT_TRUE(WaitFor([&] { return legacy.State().IpAddress() == newIp; }));

  ASSERT_TRUE(Search(kCurrent + kLegacy));
  DeviceEntry row = *Row(legacy.Mac());
  EXPECT_EQ(ReadText(row.netParams.ipAddress), newIp);
  EXPECT_EQ(ReadText(row.netParams.subnetMask), "255.255.255.0");
  // Read over the control connection at the new address.
  EXPECT_EQ(ReadText(row.netParams.gateway), "127.0.0.1");
  // The broadcast frame names one device; the other keeps its address.
  EXPECT_EQ(other.State().IpAddress(), otherIp);
}

TEST_F(SegmentTest, DemoSegmentListsEveryKindAndAcceptsTheDefaultLogin) {
  // Storing the result in simulator_ lets TearDown remove the demo devices like those of the other
  // tests.
  simulator_ = devsim::StartDemoSegment(segment_, ProcessLoopbackBase());
  const size_t count = simulator_->Count();
  ASSERT_GE(count, 12u);
  ASSERT_TRUE(Search(count));

  // The set folds devices of the same kind together, so the comparison below fails on a missing
  // kind as well as on an unexpected one.
  std::set<std::string> labels;
  size_t legacy = 0, named = 0;
  for (const DeviceEntry& row : table_.Snapshot()) {
    labels.insert(std::string(DeviceTypeLabel(row.deviceType)));
    // The order of these tests matters. Legacy rows have unknown as their device name too, so they
    // are picked out by auxName first; only then does an unknown device name mean a current
    // device.
    if (ReadText(row.auxName) == "unknown") {
      ++legacy;
      EXPECT_EQ(ReadText(row.netParams.gateway), "127.0.0.1");
    } else if (ReadText(row.deviceName) == "unknown") {
      ++named;
    }
  }
  EXPECT_EQ(labels, (std::set<std::string>{"IP摄像机", "NVR", "3511", "3512", "3515", "35XX",
                                           "硬件解码器", "未知"}));
  EXPECT_EQ(legacy, 2u);
  EXPECT_EQ(named, 1u);
  // Every device, legacy or current, must accept a connection with default-constructed
  // credentials.
  for (size_t i = 0; i < count; ++i) {
    auto connection = server::Create(simulator_->Device(i).State().IpAddress(), kControlPort,
                                     Credentials{}, testing::ShortTimeouts());
    EXPECT_TRUE(connection->Connect()) << "device " << i;
  }
}

}  // namespace
}  // namespace brenlow
