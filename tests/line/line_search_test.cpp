// The line search's device list fed by hand through its adapter's receive
// callback: MACs a sender picked so that an identity-hashed table would put
// them all in one bucket are each listed once, in arrival order, found again
// by their later replies, and stop at the per-search cap. (The search over
// real captures, with its probes, is tested in tests/cli/line_test.cpp.)
// And the conflicts found over a list, as the CLI and the window find them.
#include "line/line_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/addresses.h"
#include "devices/device_table.h"
#include "line/address_counts.h"
#include "line/conflict_tracker.h"
#include "platform/text/fixed_text.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow {
namespace {

using testing::RecordingMessenger;
using testing::RecordingPacketLibrary;

const std::vector<uint8_t> kPcMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// `count` MAC keys that std::unordered_map<uint64_t, size_t> (whose hash of
// an integer is the integer) puts in one bucket once it holds `count` keys:
// multiples of its bucket count at that size.
std::vector<uint64_t> CollidingKeys(size_t count) {
  std::unordered_map<uint64_t, size_t> sized;
  for (size_t i = 0; i < count; ++i) sized.emplace(i, i);
  std::vector<uint64_t> keys;
  for (size_t i = 1; i <= count; ++i) keys.push_back(sized.bucket_count() * i);
  return keys;
}

std::string IpOf(const std::string& prefix, size_t n) {
  return prefix + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1);
}

class LineSearchListTest : public ::testing::Test {
 protected:
  LineSearchListTest() : library_({RecordingPacketLibrary::MakeAdapter(kPcMac, "eth-a")}) {}

  void SetUp() override {
    LineSearch::Options options;
    options.legacyGatewayLookup = false;
    search_ = std::make_unique<LineSearch>(library_, messenger_, options);
    ASSERT_TRUE(search_->Open(0));
    ASSERT_TRUE(library_.callbacks.count(0));
  }

  // A one-entry search reply from the device `key`, as the capture thread
  // hands it over.
  void Reply(uint64_t key, const std::string& ip) {
    std::vector<uint8_t> frame(kEthernetHeaderSize + sizeof(DiscoveryHeader) + sizeof(DeviceEntry));
    std::memcpy(frame.data(), kPcMac.data(), 6);
    DeviceEntry entry{};
    MacOfKey(key, entry.macAddress);
    std::memcpy(frame.data() + 6, entry.macAddress, 6);
    frame[12] = 0x83;
    frame[13] = 0x33;
    const DiscoveryHeader header = MakeDiscoveryHeader(sizeof(DeviceEntry), kCommandSearchReply, 0);
    std::memcpy(frame.data() + kEthernetHeaderSize, &header, sizeof header);
    WriteText(entry.netParams.ipAddress, ip);
    WriteText(entry.netParams.subnetMask, "255.255.0.0");
    entry.deviceType = 60001;
    std::memcpy(frame.data() + kEthernetHeaderSize + sizeof header, &entry, sizeof entry);
    library_.callbacks[0](0, frame.data(), static_cast<int32_t>(frame.size()));
  }

  std::optional<LineDevice> Find(uint64_t key) const {
    uint8_t mac[6];
    MacOfKey(key, mac);
    return search_->Find(mac);
  }

  RecordingPacketLibrary library_;
  RecordingMessenger messenger_;
  std::unique_ptr<LineSearch> search_;
};

TEST_F(LineSearchListTest, CollidingMacsAreListedOnceInOrderAndFoundByLaterReplies) {
  const std::vector<uint64_t> keys = CollidingKeys(20000);
  {
    // The keys are what they claim to be: one bucket of the identity hash.
    std::unordered_map<uint64_t, size_t> probe;
    for (uint64_t key : keys) probe.emplace(key, 0);
    ASSERT_EQ(probe.bucket_size(probe.bucket(keys.front())), keys.size());
  }
  for (size_t i = 0; i < keys.size(); ++i) Reply(keys[i], IpOf("10.1.", i));
  // Every device answers again with other settings: each repeat must reach
  // the row of its own MAC (and mark that device alone).
  for (size_t i = 0; i < keys.size(); ++i) Reply(keys[i], IpOf("10.2.", i));

  const std::vector<LineDevice> devices = search_->Devices();
  ASSERT_EQ(devices.size(), keys.size());
  EXPECT_EQ(search_->Dropped(), 0u);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    const LineDevice& device = devices[i];
    ASSERT_EQ(MacKeyOf(device.entry.macAddress), keys[i]);
    EXPECT_EQ(ReadText(device.entry.netParams.ipAddress), IpOf("10.1.", i));
    EXPECT_TRUE(device.DuplicateMac());
    ASSERT_TRUE(device.otherAnswer);
    EXPECT_EQ(ReadText(device.otherAnswer->netParams.ipAddress), IpOf("10.2.", i));
    std::optional<LineDevice> found = Find(keys[i]);
    ASSERT_TRUE(found);
    EXPECT_EQ(ReadText(found->entry.netParams.ipAddress), IpOf("10.1.", i));
  }
  EXPECT_FALSE(Find(keys.back() + keys.front()));

  // An expectation over the list: the listed MACs are found, the other one
  // is named missing (a MAC named twice counts once).
  LineExpectation expect;
  const uint64_t absent = keys.back() + keys.front();
  expect.macs = {keys.front(), keys[keys.size() / 2], absent, keys.front(), keys.back()};
  LineSearchResult result =
      search_->Run(LineProtocol::kCurrent, std::chrono::milliseconds(20), expect);
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(result.missing, std::vector<uint64_t>{absent});
  expect.macs = {keys.back(), keys.front()};
  result = search_->Run(LineProtocol::kCurrent, std::chrono::milliseconds(20), expect);
  EXPECT_TRUE(result.complete);
  EXPECT_TRUE(result.missing.empty());

  // Taken out, the list starts again: a device seen before is a new row 0.
  EXPECT_EQ(search_->TakeDevices().size(), keys.size());
  EXPECT_FALSE(Find(keys[7]));
  Reply(keys[7], "10.3.0.1");
  ASSERT_EQ(search_->Devices().size(), 1u);
  EXPECT_EQ(ReadText(Find(keys[7])->entry.netParams.ipAddress), "10.3.0.1");
  EXPECT_FALSE(Find(keys[7])->DuplicateMac());
}

TEST_F(LineSearchListTest, FloodOfCollidingMacsStopsAtTheCapAndCountsTheRest) {
  const size_t extra = 300;
  const std::vector<uint64_t> keys = CollidingKeys(kMaxDevicesPerSearch + extra);
  for (size_t i = 0; i < keys.size(); ++i) Reply(keys[i], IpOf("10.1.", i));
  EXPECT_EQ(search_->Dropped(), extra);

  // A listed device still answers to its row; a refused one is refused again.
  Reply(keys.front(), "10.9.9.9");
  EXPECT_EQ(search_->Dropped(), extra);
  ASSERT_TRUE(Find(keys.front()));
  EXPECT_TRUE(Find(keys.front())->DuplicateMac());
  Reply(keys[kMaxDevicesPerSearch - 1], IpOf("10.1.", kMaxDevicesPerSearch - 1));
  EXPECT_EQ(search_->Dropped(), extra);
  Reply(keys[kMaxDevicesPerSearch], "10.9.9.9");
  EXPECT_EQ(search_->Dropped(), extra + 1);
  EXPECT_FALSE(Find(keys[kMaxDevicesPerSearch]));

  const std::vector<LineDevice> devices = search_->TakeDevices();
  ASSERT_EQ(devices.size(), kMaxDevicesPerSearch);
  for (size_t i = 0; i < devices.size(); ++i) {
    ASSERT_EQ(MacKeyOf(devices[i].entry.macAddress), keys[i]) << i;
  }
}

// A device of a list for FindConflicts: its address text, the adapters it
// answered on, whether its MAC answered with two settings.
LineDevice Listed(const char* ip, std::vector<std::string> adapters = {"pc0"},
                  bool duplicateMac = false) {
  LineDevice device;
  WriteText(device.entry.netParams.ipAddress, ip);
  device.adapters = std::move(adapters);
  if (duplicateMac) device.otherAnswer = std::make_shared<const DeviceEntry>();
  return device;
}

TEST(FindConflictsTest, NamesEachDevicesConflictsOverTheWholeList) {
  using Conflicts = std::vector<std::string>;
  const Conflicts kNone;
  const struct {
    LineDevice device;
    Conflicts expected;
  } cases[] = {
      {Listed("10.0.0.5"), {kConflictDuplicateIp}},
      {Listed("10.0.0.6"), kNone},
      {Listed("10.0.0.5"), {kConflictDuplicateIp}},
      // Another text of the same value is another address text, as the
      // list shows it; a text that is no address is compared as text.
      {Listed("010.0.0.5"), kNone},
      {Listed("camera"), {kConflictDuplicateIp}},
      {Listed("camera"), {kConflictDuplicateIp}},
      // Devices without an address never share one.
      {Listed("0.0.0.0"), kNone},
      {Listed("0.0.0.0"), kNone},
      {Listed(""), kNone},
      {Listed(""), kNone},
      {Listed("192.168.7.2"), kNone},
      {Listed("192.168.7.1"), {kConflictDuplicateIp, kConflictPcAddress}},
      {Listed("10.0.0.7", {"pc0", "pc1"}), {kConflictMultipleAdapters}},
      {Listed("10.0.0.8", {"pc0"}, true), {kConflictDuplicateMac}},
      {Listed("192.168.7.1", {"pc0", "pc1"}, true),
       {kConflictDuplicateIp, kConflictPcAddress, kConflictMultipleAdapters,
        kConflictDuplicateMac}},
  };
  AdapterTable adapters{};
  adapters.count = 1;
  SetAdapterSubnets(adapters.adapters[0], {{Ipv4Address::Parse("192.168.7.1")->Value(),
                                            Ipv4Address::Parse("255.255.255.0")->Value()}});
  std::vector<LineDevice> devices;
  size_t expectedConflicted = 0;
  for (const auto& c : cases) {
    devices.push_back(c.device);
    devices.back().conflicts = {"stale"};  // replaced, not added to
    if (!c.expected.empty()) ++expectedConflicted;
  }
  EXPECT_EQ(FindConflicts(devices, adapters), expectedConflicted);
  for (size_t i = 0; i < devices.size(); ++i)
    EXPECT_EQ(devices[i].conflicts, cases[i].expected)
        << "device " << i << " at " << ReadText(devices[i].entry.netParams.ipAddress);
}

TEST(FindConflictsTest, ManyDevicesOnManyAddressesAreCountedByAddress) {
  // 50,000 addresses, each used by two devices but every tenth, used by one.
  std::vector<LineDevice> devices;
  for (uint32_t i = 0; i < 50000; ++i) {
    const std::string ip = FormatIpv4(0x0A000000u + i);
    devices.push_back(Listed(ip.c_str()));
    if (i % 10 != 0) devices.push_back(Listed(ip.c_str()));
  }
  AdapterTable adapters{};
  EXPECT_EQ(FindConflicts(devices, adapters), 2 * 45000u);
  for (const LineDevice& device : devices) {
    const bool shared =
        (Ipv4Address::Parse(ReadText(device.entry.netParams.ipAddress))->Value() - 0x0A000000u) %
            10 !=
        0;
    EXPECT_EQ(device.conflicts.size(), shared ? 1u : 0u);
  }
}

TEST(AddressCountsTest, CountsEachTextOnceWhateverItsForm) {
  AddressCounts counts;
  const struct {
    const char* ip;
    size_t countAfter;  // of that text, after this add
  } adds[] = {
      {"10.0.0.5", 1}, {"10.0.0.5", 2},  {"010.0.0.5", 1},  // another text
      {"camera", 1},   {"camera", 2},    {"10.0.0.6", 1},
      {"10.0.0.5", 3}, {"10.0.0.5 ", 1},  // trailing blank: another text
  };
  std::map<std::string, uint32_t> ids;
  for (const auto& add : adds) {
    const uint32_t id = counts.Add(add.ip);
    EXPECT_EQ(counts.CountOf(id), add.countAfter) << add.ip;
    EXPECT_EQ(counts.Count(add.ip), add.countAfter) << add.ip;
    auto [known, fresh] = ids.emplace(add.ip, id);
    EXPECT_EQ(known->second, id) << add.ip << ": one id per text";
    if (fresh) {
      for (const auto& [text, other] : ids) {
        if (text != add.ip) {
          EXPECT_NE(other, id) << add.ip << " and " << text;
        }
      }
    }
  }
  EXPECT_EQ(counts.Count("10.0.0.7"), 0u);
  EXPECT_EQ(counts.Count("nothing"), 0u);
  counts.Clear();
  EXPECT_EQ(counts.Count("10.0.0.5"), 0u);
  EXPECT_EQ(counts.Count("camera"), 0u);
  EXPECT_EQ(counts.CountOf(counts.Add("10.0.0.5")), 1u);
}

}  // namespace
}  // namespace brenlow
