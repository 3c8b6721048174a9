// The session's one device list: its storage in chunks (rows found across
// chunks, devices never moved while the list grows, reserved room moved out
// whole), the events its observers hear for each reply, the generations of
// its searches, and replies listed from several threads while it is read.
#include "line/session_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "line/device_chunks.h"
#include "platform/text/fixed_text.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow {
namespace {

// The MAC comes from `unit` alone, so two calls with one unit and different `ip` texts are one
// device answering with changed settings, while two units sharing a text are two devices on one
// address.
DeviceEntry Reply(uint32_t unit, const std::string& ip) {
  DeviceEntry entry{};
  MacOfKey(0x028300000000ULL + unit, entry.macAddress);
  WriteText(entry.netParams.ipAddress, ip);
  WriteText(entry.netParams.subnetMask, "255.255.255.0");
  return entry;
}

TEST(ChunksTest, RowsAreFoundAcrossChunksAndNeverMoveWhileTheListGrows) {
  struct Case {
    const char* name;
    size_t reserved;  // room asked for before the first element (0: none)
    size_t count;
  };
  // The last two cases stand on either side of the reserved room: 1000 elements fill it exactly,
  // and the 1001st has to find room elsewhere without moving the first 1000.
  const Case cases[] = {
      {"within the first chunk", 0, 100},
      {"over several growing chunks", 0, 3 * Chunks<int>::kLargestChunk + 7},
      {"exactly the reserved room", 1000, 1000},
      {"past the reserved room", 1000, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chunks<size_t> chunks;
    chunks.reserve(c.reserved);
    std::vector<const size_t*> addresses;
    for (size_t i = 0; i < c.count; ++i) {
      // The address is noted as each element is added and compared only after the last one, so a
      // move caused by any later growth shows up.
      size_t& added = chunks.emplace_back();
      added = i;
      addresses.push_back(&added);
    }
    ASSERT_EQ(chunks.size(), c.count);
    // Only a lower bound holds here, since a chunk made by growth may have room left over.
    EXPECT_GE(chunks.capacity(), c.count);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(chunks[i], i) << i;
      ASSERT_EQ(&chunks[i], addresses[i]) << "moved while the list grew: " << i;
    }
    // The copy has to come first: taking the vector leaves the list empty with no capacity, as the
    // checks below expect.
    const std::vector<size_t> copy = chunks.CopyVector();
    const std::vector<size_t> taken = chunks.TakeVector();
    EXPECT_EQ(copy, taken);
    ASSERT_EQ(taken.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(taken[i], i);
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(chunks.capacity(), 0u);
  }
}

TEST(ChunksTest, ReservedRoomIsMovedOutWholeAndOffersItsUnusedPart) {
  Chunks<int> chunks;
  EXPECT_EQ(chunks.Filling(), nullptr);
  chunks.reserve(500);
  ASSERT_NE(chunks.Filling(), nullptr);
  EXPECT_EQ(chunks.Filling()->capacity(), 500u);
  for (int i = 0; i < 500; ++i) chunks.emplace_back() = i;
  EXPECT_EQ(chunks.Filling(), nullptr) << "the room is used up";
  // Read before the take, because afterwards the list has no row 0 to point at.
  const int* first = &chunks[0];
  const std::vector<int> taken = chunks.TakeVector();
  EXPECT_EQ(taken.data(), first) << "one chunk leaves as it is, not copied";
}

class SessionDevicesTest : public ::testing::Test {
 protected:
  SessionDevicesTest() {
    AdapterInfo pc0 = testing::RecordingPacketLibrary::MakeAdapter({2, 0, 0, 0, 0, 1}, "pc0");
    // Only pc0 has an address of its own. The step that expects "pc-address" sends its reply
    // through pc1, so the conflict is looked for over the whole adapter table and not just on the
    // receiving adapter.
    SetAdapterSubnets(pc0, {{0x0a000063u, 0xffffff00u}});  // 10.0.0.99/24
    adapters_.adapters[0] = pc0;
    adapters_.adapters[1] = testing::RecordingPacketLibrary::MakeAdapter({2, 0, 0, 0, 0, 2}, "pc1");
    adapters_.count = 2;
    devices_.SetAdapters(adapters_);
  }

  // A copy of what an event pointed at, so the test can check it after the observer call has
  // returned and the list has gone on changing.
  struct Heard {
    uint64_t generation;
    LineDeviceList::Outcome outcome;
    size_t row;
    std::vector<std::string> conflicts;
    std::vector<std::string> adapters;
    size_t listSize;
  };
  std::vector<Heard> heard_;
  AdapterTable adapters_{};
  // Room for three devices, so the fourth MAC in the steps below is refused.
  SessionDevices devices_{{.capacity = 3}};
};

TEST_F(SessionDevicesTest, ObserversHearWhatEachReplyDidWithTheConflictsKnownWhenListed) {
  using Outcome = LineDeviceList::Outcome;
  const SessionDevices::Observation observation =
      devices_.Observe([this](const SessionDevices::Event& e) {
        Heard h{e.generation, e.outcome, e.row, {}, {}, e.list->size()};
        // A refused reply brings no device; both vectors then stay empty, which is what the kFull
        // step expects.
        if (e.device) {
          h.conflicts = e.device->conflicts;
          h.adapters = e.device->adapters;
        }
        heard_.push_back(h);
      });
  struct Step {
    const char* what;
    uint32_t unit;
    const char* ip;
    int32_t adapter;
    Outcome outcome;
    size_t row;
    std::vector<std::string> conflicts;
    std::vector<std::string> adapters;
  };
  // The steps build on one another, so their order matters. Unit 2 is the one marked
  // "duplicate-ip", because unit 1 already holds 10.0.0.1. When unit 1 answers again its event
  // names no conflict, although the address is shared by then, and neither does the event that
  // adds its second adapter.
  const std::vector<Step> steps = {
      {"a first device", 1, "10.0.0.1", 0, Outcome::kListed, 0, {}, {"pc0"}},
      {"another on its address", 2, "10.0.0.1", 0, Outcome::kListed, 1, {"duplicate-ip"}, {"pc0"}},
      {"the first again", 1, "10.0.0.1", 0, Outcome::kRepeat, 0, {}, {"pc0"}},
      {"the first on another adapter", 1, "10.0.0.1", 1, Outcome::kChanged, 0, {}, {"pc0", "pc1"}},
      {"one on the PC's address", 3, "10.0.0.99", 1, Outcome::kListed, 2, {"pc-address"}, {"pc1"}},
      {"no room for a fourth", 4, "10.0.0.4", 0, Outcome::kFull, 0, {}, {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.what);
    EXPECT_EQ(devices_.Add(Reply(step.unit, step.ip), false, step.adapter), step.outcome);
    // Every reply, even a repeated or refused one, makes exactly one observer call, and that call
    // is done before Add returns.
    ASSERT_EQ(heard_.size(), i + 1);
    const Heard& h = heard_.back();
    EXPECT_EQ(h.outcome, step.outcome);
    EXPECT_EQ(h.row, step.row);
    EXPECT_EQ(h.conflicts, step.conflicts);
    EXPECT_EQ(h.adapters, step.adapters);
    EXPECT_EQ(h.listSize, devices_.Size()) << "the list as the reply left it";
  }
  // The conflicts known at listing were for the observers only.
  for (const LineDevice& device : devices_.Devices()) EXPECT_TRUE(device.conflicts.empty());
  EXPECT_EQ(devices_.Dropped(), 1u);

  // A new search: a new generation, and nothing of the last one.
  const uint64_t before = heard_.back().generation;
  // The number Clear returns is the one that events of the new search carry, so an observer can
  // tell them from events of the last search.
  const uint64_t generation = devices_.Clear();
  EXPECT_GT(generation, before);
  EXPECT_EQ(devices_.Size(), 0u);
  EXPECT_EQ(devices_.Dropped(), 0u);
  devices_.Add(Reply(2, "10.0.0.1"), false, 0);
  EXPECT_EQ(heard_.back().generation, generation);
  EXPECT_TRUE(heard_.back().conflicts.empty()) << "its address is free in the new search";

  devices_.Unobserve(observation);
  devices_.Add(Reply(1, "10.0.0.1"), false, 0);
  // Six calls from the steps and one after Clear make seven. The reply sent after Unobserve is
  // still listed, hence the size of 2 below, but no longer heard.
  EXPECT_EQ(heard_.size(), steps.size() + 1) << "no call after Unobserve";
  EXPECT_EQ(devices_.Size(), 2u);
}

TEST_F(SessionDevicesTest, AChangeSentIsNoSecondUnitAndAnUnknownAdapterIsNamedByItsIndex) {
  devices_.Add(Reply(1, "10.0.0.1"), false, 0);
  devices_.Add(Reply(1, "10.0.0.7"), false, 0);
  // Reply(1, "") serves only to get the unit's MAC; its empty address plays no part in the lookup.
  EXPECT_TRUE(devices_.Find(Reply(1, "").macAddress)->DuplicateMac()) << "two units";
  devices_.Clear();
  devices_.Add(Reply(1, "10.0.0.1"), false, 5);
  // This call is the only thing that matters between this half and the first: the same two
  // addresses from one MAC now count as one unit. It has to come after the device is listed and
  // before the reply with the new address.
  devices_.NoteChangeSent(Reply(1, "").macAddress);
  devices_.Add(Reply(1, "10.0.0.7"), false, 5);
  const std::optional<LineDevice> device = devices_.Find(Reply(1, "").macAddress);
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->DuplicateMac()) << "the change answering";
  EXPECT_EQ(device->adapters, std::vector<std::string>{"#5"});
}

TEST(SessionDevicesOptionsTest, AListThatFindsNoConflictsWhenListedLeavesThemToItsOwner) {
  SessionDevices devices({.conflictsWhenListed = false});
  // A starting value that fails the check below if the observer is never called.
  std::vector<std::string> conflicts = {"not called"};
  devices.Observe(
      [&conflicts](const SessionDevices::Event& e) { conflicts = e.device->conflicts; });
  devices.Add(Reply(1, "10.0.0.1"), false, 0);
  devices.Add(Reply(2, "10.0.0.1"), false, 0);
  EXPECT_TRUE(conflicts.empty()) << "the window finds its rows' conflicts itself";
}

// Replies from two capture threads at once while the UI thread reads rows:
// every device listed once, in a row of its own, each observer call seeing
// a list that holds its row (the thread sanitizer build runs this too).
TEST(SessionDevicesThreadsTest, RepliesFromSeveralThreadsAreListedOnceEachWhileReadersRead) {
  SessionDevices devices;
  constexpr uint32_t kPerThread = 3000;
  // Neither variable is atomic though replies on both threads lead to writes, so the test relies
  // on observer calls never overlapping.
  size_t listed = 0;
  bool rowsHeld = true;
  devices.Observe([&](const SessionDevices::Event& e) {
    if (e.outcome != LineDeviceList::Outcome::kListed) return;
    ++listed;
    rowsHeld = rowsHeld && e.row < e.list->size();
  });
  auto reply = [&devices](uint32_t first, int32_t adapter) {
    // The ranges do not meet: one thread sends units 0 to 2999, the other 3000 to 5999.
    for (uint32_t unit = first; unit < first + kPerThread; ++unit)
      devices.Add(Reply(unit, "10.0.1." + std::to_string(unit % 250)), false, adapter);
    // Every seventh device of both threads again: one row each all the same.
    for (uint32_t unit = 0; unit < 2 * kPerThread; unit += 7)
      devices.Add(Reply(unit, "10.0.1." + std::to_string(unit % 250)), false, adapter);
  };
  std::thread a(reply, 0, 0);
  std::thread b(reply, kPerThread, 1);
  // The reader looks at each row once, as it comes: every row it sees is
  // where its MAC's index says.
  size_t seen = 0;
  bool misplaced = false;
  while (seen < 2 * kPerThread && !misplaced) {
    devices.Read([&](const LineDeviceList& list) {
      // `seen` lives outside the callback, so each read resumes at the first row not yet checked.
      for (; seen < list.size() && !misplaced; ++seen)
        misplaced = list.RowOf(MacKeyOf(list[seen].entry.macAddress)) != seen;
    });
    std::this_thread::yield();
  }
  // The reader can finish while the threads are still sending repeats, so the totals are checked
  // only after both joins.
  a.join();
  b.join();
  EXPECT_FALSE(misplaced) << "row " << seen << " is not where its MAC's index points";
  EXPECT_EQ(devices.Size(), 2 * kPerThread);
  // Repeats have other outcomes and are not counted, so 2 * 3000 devices give exactly 6000
  // listings.
  EXPECT_EQ(devices.Read([&](const LineDeviceList&) { return listed; }), 2 * kPerThread);
  EXPECT_TRUE(devices.Read([&](const LineDeviceList&) { return rowsHeld; }));
}

}  // namespace
}  // namespace brenlow
