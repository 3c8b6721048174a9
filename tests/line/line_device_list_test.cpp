// The device list of a search and of the window: one device per MAC, the
// replies after the first merged into it, a bounded number of devices, and
// the MACs a change went to. Each step of a table of replies is checked for
// its outcome and for the device it leaves.
#include "line/line_device_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/fixed_text.h"

namespace brenlow {
namespace {

DeviceEntry Reply(uint8_t unit, const char* ip, const char* gateway = "10.0.0.254") {
  DeviceEntry entry{};
  const uint8_t mac[6] = {0x02, 0x83, 0x00, 0x00, 0x00, unit};
  std::copy(mac, mac + 6, entry.macAddress);
  WriteText(entry.netParams.ipAddress, ip);
  WriteText(entry.netParams.subnetMask, "255.255.255.0");
  WriteText(entry.netParams.gateway, gateway);
  return entry;
}

uint64_t Key(uint8_t unit) {
  return MacKeyOf(Reply(unit, "0.0.0.0").macAddress);
}

template <typename List>
class LineDeviceListTest : public ::testing::Test {};

using Lists = ::testing::Types<LineDeviceList>;
TYPED_TEST_SUITE(LineDeviceListTest, Lists);

TYPED_TEST(LineDeviceListTest, EachReplyListsMergesOrRepeatsAsItsSettingsAndAdapterSay) {
  using Outcome = typename TypeParam::Outcome;
  struct Step {
    const char* what;
    uint8_t unit;
    const char* ip;
    const char* gateway;
    bool legacy;
    const char* adapter;
    bool changeSentBefore;  // NoteChangeSent for the unit before this reply
    Outcome outcome;
    size_t row;
    std::vector<std::string> adapters;  // the device's afterwards
    bool duplicate;                     // the device's DuplicateMac() afterwards
  };
  const std::vector<Step> steps = {
      {"first reply",
       1,
       "10.0.0.1",
       "10.0.0.254",
       false,
       "pc0",
       false,
       Outcome::kListed,
       0,
       {"pc0"},
       false},
      {"another device",
       2,
       "10.0.0.2",
       "10.0.0.254",
       false,
       "pc0",
       false,
       Outcome::kListed,
       1,
       {"pc0"},
       false},
      {"the same answer again",
       1,
       "10.0.0.1",
       "10.0.0.254",
       false,
       "pc0",
       false,
       Outcome::kRepeat,
       0,
       {"pc0"},
       false},
      {"the same answer on another adapter",
       1,
       "10.0.0.1",
       "10.0.0.254",
       false,
       "pc1",
       false,
       Outcome::kChanged,
       0,
       {"pc0", "pc1"},
       false},
      {"a legacy reply without the gateway",
       1,
       "10.0.0.1",
       "",
       true,
       "pc0",
       false,
       Outcome::kRepeat,
       0,
       {"pc0", "pc1"},
       false},
      {"a second unit on another gateway",
       1,
       "10.0.0.1",
       "10.0.0.1",
       false,
       "pc0",
       false,
       Outcome::kChanged,
       0,
       {"pc0", "pc1"},
       true},
      {"a third answer adds nothing",
       1,
       "10.0.0.9",
       "10.0.0.254",
       false,
       "pc0",
       false,
       Outcome::kRepeat,
       0,
       {"pc0", "pc1"},
       true},
      {"a changed device answering with its new address",
       2,
       "10.0.0.20",
       "10.0.0.254",
       false,
       "pc0",
       true,
       Outcome::kRepeat,
       1,
       {"pc0"},
       false},
      {"the changed device on another adapter",
       2,
       "10.0.0.20",
       "10.0.0.254",
       false,
       "pc1",
       false,
       Outcome::kChanged,
       1,
       {"pc0", "pc1"},
       false},
  };
  TypeParam list;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.changeSentBefore) list.NoteChangeSent(Key(step.unit));
    const auto added =
        list.AddDevice(Reply(step.unit, step.ip, step.gateway), step.legacy, 0, step.adapter);
    EXPECT_EQ(added.outcome, step.outcome);
    EXPECT_EQ(added.row, step.row);
    EXPECT_EQ(list.RowOf(Key(step.unit)), step.row);
    const LineDevice& device = list[step.row];
    EXPECT_EQ(device.adapters, step.adapters);
    EXPECT_EQ(device.DuplicateMac(), step.duplicate);
  }
  ASSERT_EQ(list.size(), 2u);
  // The first reply stays the device's; the second unit's is kept beside it.
  EXPECT_EQ(ReadText(list[0].entry.netParams.gateway), "10.0.0.254");
  ASSERT_TRUE(list[0].otherAnswer);
  EXPECT_EQ(ReadText(list[0].otherAnswer->netParams.gateway), "10.0.0.1");
  EXPECT_EQ(ReadText(list[1].entry.netParams.ipAddress), "10.0.0.2");
}

TYPED_TEST(LineDeviceListTest, AFullListCountsNewDevicesAndStillMergesRepeats) {
  TypeParam list(2);
  list.AddDevice(Reply(1, "10.0.0.1"), false, 0, "pc0", "no control connection");
  list.AddDevice(Reply(2, "10.0.0.2"), false, 0, "pc0");
  EXPECT_EQ(list.AddDevice(Reply(3, "10.0.0.3"), false, 0, "pc0").outcome,
            TypeParam::Outcome::kFull);
  EXPECT_EQ(list.AddDevice(Reply(4, "10.0.0.4"), false, 0, "pc0").outcome,
            TypeParam::Outcome::kFull);
  EXPECT_EQ(list.Dropped(), 2u);
  EXPECT_FALSE(list.RowOf(Key(3)));
  EXPECT_EQ(list.AddDevice(Reply(1, "10.0.0.1"), false, 1, "pc1").outcome,
            TypeParam::Outcome::kChanged);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].gatewayNote, "no control connection");

  // Taken: the devices leave, the count of the dropped ones and the MACs a
  // change went to stay with the search.
  list.NoteChangeSent(Key(2));
  auto devices = list.Take();
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.RowOf(Key(1)));
  EXPECT_EQ(list.Dropped(), 2u);
  EXPECT_TRUE(list.ChangeSent(Key(2)));

  // Cleared for a new search: nothing of the last one is left.
  list.AddDevice(Reply(1, "10.0.0.1"), false, 0, "pc0");
  list.ClearDevices();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.RowOf(Key(1)));
  EXPECT_EQ(list.Dropped(), 0u);
  EXPECT_FALSE(list.ChangeSent(Key(2)));
  EXPECT_EQ(list.AddDevice(Reply(1, "10.0.0.1"), false, 0, "pc0").row, 0u);
}

}  // namespace
}  // namespace brenlow
