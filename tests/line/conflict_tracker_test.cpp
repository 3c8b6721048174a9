// The conflicts of a growing list kept up step by step: after every step
// each device's conflicts are those FindConflicts finds over the whole
// list, and only the rows whose conflicts changed are reported.
#include "line/conflict_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/addresses.h"
#include "line/device_chunks.h"
#include "platform/text/fixed_text.h"

namespace brenlow {
namespace {

// A row with one adapter and no second answer, so by itself it has no conflict; one can come only
// from its address text or from what a step adds later.
LineDevice Listed(const char* ip) {
  LineDevice device;
  WriteText(device.entry.netParams.ipAddress, ip);
  device.adapters = {"pc0"};
  return device;
}

// The address must parse, since the result is dereferenced unchecked.
AdapterTable PcOn(const char* address) {
  AdapterTable adapters{};
  adapters.count = 1;
  SetAdapterSubnets(adapters.adapters[0], {{Ipv4Address::Parse(address)->Value(),
                                            Ipv4Address::Parse("255.255.255.0")->Value()}});
  return adapters;
}

TEST(ConflictTrackerTest, KeepsEachRowsConflictsAsTheWholeListGivesThemAndNamesTheChanged) {
  Chunks<LineDevice> list;  // the window's list grows in chunks
  ConflictTracker tracker;
  AdapterTable adapters = PcOn("192.168.7.1");
  auto readdress = [&](size_t row, const char* ip) {
    WriteText(list[row].entry.netParams.ipAddress, ip);
    tracker.Reset();
  };
  const struct {
    const char* what;
    std::function<void()> step;
    std::vector<size_t> changed;
  } steps[] = {
      {"two devices on two addresses",
       [&] {
         list.push_back(Listed("10.0.0.1"));
         list.push_back(Listed("10.0.0.2"));
       },
       {}},
      {"a third joins the first's address: both change",
       [&] { list.push_back(Listed("10.0.0.1")); },
       {0, 2}},
      {"a fourth on it: only the newcomer changes",
       [&] { list.push_back(Listed("10.0.0.1")); },
       {3}},
      {"another adapter for the second",
       [&] {
         list[1].adapters.push_back("pc1");
         tracker.Touch(1);
       },
       {1}},
      {"the PC's address, texts of their own, no address",
       [&] {
         for (const char* ip : {"192.168.7.1", "010.0.0.2", "camera", "0.0.0.0", "0.0.0.0", ""})
           list.push_back(Listed(ip));
       },
       {4}},
      {"a second answer for the second's MAC",
       [&] {
         list[1].otherAnswer = std::make_shared<const DeviceEntry>();
         tracker.Touch(1);
       },
       {1}},
      {"a touch that changes nothing", [&] { tracker.Touch(0); }, {}},
      {"one of three leaves the address: two stay in conflict",
       [&] { readdress(2, "10.0.0.9"); },
       {2}},
      {"the last but one leaves: the first is alone again",
       [&] { readdress(3, "10.0.0.8"); },
       {0, 3}},
      {"a second text that is no address", [&] { list.push_back(Listed("camera")); }, {6, 10}},
      {"the PC's address changes", [&] { adapters = PcOn("10.0.0.9"); }, {2, 4}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.step();
    std::vector<size_t> changed;
    for (const ConflictTracker::Change& change : tracker.Update(list, adapters))
      changed.push_back(change.row);
    EXPECT_EQ(changed, s.changed);
    std::vector<LineDevice> whole = list.CopyVector();
    FindConflicts(whole, adapters);
    for (size_t row = 0; row < list.size(); ++row)
      EXPECT_EQ(list[row].conflicts, whole[row].conflicts) << "row " << row;
  }
  // Emptied: the next look starts over.
  list.clear();
  tracker.Reset();
  EXPECT_TRUE(tracker.Update(list, adapters).empty());
  list.push_back(Listed("10.0.0.1"));
  list.push_back(Listed("10.0.0.1"));
  EXPECT_EQ(tracker.Update(list, adapters).size(), 2u);
}

TEST(ConflictTrackerTest, AChangeReportsTheConflictsTheRowHadBefore) {
  Chunks<LineDevice> list;
  list.push_back(Listed("10.0.0.1"));
  list.push_back(Listed("10.0.0.1"));
  ConflictTracker tracker;
  const AdapterTable adapters{};
  ASSERT_EQ(tracker.Update(list, adapters).size(), 2u);
  list[0].otherAnswer = std::make_shared<const DeviceEntry>();
  tracker.Touch(0);
  const std::vector<ConflictTracker::Change> changes = tracker.Update(list, adapters);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].row, 0u);
  EXPECT_EQ(changes[0].before, std::vector<std::string>{kConflictDuplicateIp});
  EXPECT_EQ(list[0].conflicts,
            (std::vector<std::string>{kConflictDuplicateIp, kConflictDuplicateMac}));
}

}  // namespace
}  // namespace brenlow
