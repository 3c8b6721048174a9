#include "devices/device_table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/fixed_text.h"

namespace brenlow {
namespace {

DeviceEntry Entry(uint8_t lastMacByte, const char* ip, uint8_t firstMacByte = 0) {
  DeviceEntry e;
  std::memset(&e, 0, sizeof e);
  e.macAddress[0] = firstMacByte;
  e.macAddress[5] = lastMacByte;
  WriteText(e.netParams.ipAddress, ip);
  return e;
}

// Records what a list would show.
class ListRecorder : public DeviceTableObserver {
 public:
  void OnDeviceAdded(size_t row, const DeviceEntry& entry) override {
    EXPECT_EQ(row, rows.size());
    rows.push_back(ReadText(entry.netParams.ipAddress));
  }
  void OnDevicesCleared() override {
    rows.clear();
    ++clears;
  }
  std::vector<std::string> rows;
  int clears = 0;
};

TEST(DeviceTable, FirstReplyPerMacWinsAndRowsStayPaired) {
  DeviceTable table;
  ListRecorder list;
  table.SetObserver(&list);
  EXPECT_TRUE(table.AddDevice(Entry(1, "10.0.0.1")));
  EXPECT_TRUE(table.AddDevice(Entry(2, "10.0.0.2")));
  EXPECT_FALSE(table.AddDevice(Entry(1, "10.0.0.99")));  // same MAC, other address
  // Differs only in the first byte: a distinct device.
  EXPECT_TRUE(table.AddDevice(Entry(1, "10.0.0.3", 0x80)));
  ASSERT_EQ(table.Count(), 3u);
  EXPECT_EQ(list.rows, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(ReadText(table.Entry(0)->netParams.ipAddress), "10.0.0.1");
  EXPECT_FALSE(table.Entry(3).has_value());
}

TEST(DeviceTable, ClearEmptiesListAndTableAndForgetsMacs) {
  DeviceTable table;
  ListRecorder list;
  table.SetObserver(&list);
  table.AddDevice(Entry(1, "10.0.0.1"));
  table.AddDevice(Entry(2, "10.0.0.2"));
  table.ClearDevices();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_TRUE(list.rows.empty());
  EXPECT_EQ(list.clears, 1);
  // After a new search the same device is listed again, as row 0.
  EXPECT_TRUE(table.AddDevice(Entry(2, "10.0.0.7")));
  EXPECT_EQ(list.rows, (std::vector<std::string>{"10.0.0.7"}));
}

TEST(DeviceTable, TwoUnreadableLegacyMacsListOnlyTheFirst) {
  DeviceTable table;
  EXPECT_TRUE(table.AddDevice(Entry(0, "10.0.0.1")));
  EXPECT_FALSE(table.AddDevice(Entry(0, "10.0.0.2")));
  EXPECT_EQ(table.Count(), 1u);
}

TEST(DeviceTable, DuplicatesFoundAcrossIndexGrowthAndAfterClear) {
  DeviceTable table;
  auto add = [&](uint32_t n) {
    DeviceEntry e = Entry(static_cast<uint8_t>(n), "10.0.0.1");
    e.macAddress[3] = static_cast<uint8_t>(n >> 16);
    e.macAddress[4] = static_cast<uint8_t>(n >> 8);
    return table.AddDevice(e);
  };
  for (int round = 0; round < 2; ++round) {
    for (uint32_t n = 0; n < 5000; ++n) ASSERT_TRUE(add(n)) << n;
    for (uint32_t n = 0; n < 5000; ++n) ASSERT_FALSE(add(n)) << n;
    EXPECT_EQ(table.Count(), 5000u);
    table.ClearDevices();
  }
}

TEST(DeviceTable, FullTableCountsDropsAndStillRefusesDuplicatesAsSuch) {
  DeviceTable table(3);
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(table.TryAdd(Entry(i, "10.0.0.1")), AddResult::kAdded);
  EXPECT_EQ(table.TryAdd(Entry(2, "10.0.0.2")), AddResult::kDuplicate);
  EXPECT_EQ(table.TryAdd(Entry(4, "10.0.0.4")), AddResult::kFull);
  EXPECT_EQ(table.TryAdd(Entry(5, "10.0.0.5")), AddResult::kFull);
  EXPECT_EQ(table.Count(), 3u);
  EXPECT_EQ(table.Dropped(), 2u);
  table.ClearDevices();  // a new search starts with room and no drops
  EXPECT_EQ(table.Dropped(), 0u);
  EXPECT_EQ(table.TryAdd(Entry(4, "10.0.0.4")), AddResult::kAdded);
  EXPECT_EQ(DeviceTable().Capacity(), kMaxDevicesPerSearch);
}

// The slot hash is keyed: MACs differing only in their upper bytes (what a
// sender would vary to stay inside one vendor prefix) spread like any others,
// and the key is fixed for the process.
TEST(MacIndex, HashIsStableWithinTheProcessAndSpreadsKeys) {
  EXPECT_EQ(MacIndex::Hash(0x5e4d3c2b1a00ULL), MacIndex::Hash(0x5e4d3c2b1a00ULL));
  std::vector<int> buckets(64, 0);
  for (uint64_t i = 0; i < 64 * 64; ++i) ++buckets[MacIndex::Hash(i << 40) & 63];
  for (int count : buckets) EXPECT_LT(count, 64 * 3);
}

// The index as a map from MAC to row: `count` keys (key i is i * stride,
// from 0, entered with a row of every width), found with their rows,
// keys never entered missing, a second insert keeping the first row; with
// `reentered`, Clear forgets them all and keys 0..reentered-1 come back
// with new rows.
struct RowCase {
  const char* name;
  size_t count;
  uint64_t stride;
  size_t reentered = 0;
};

uint32_t RowOf(size_t i, uint32_t round) {
  return UINT32_MAX - static_cast<uint32_t>(i) - round * 7;
}

class MacIndexRows : public ::testing::TestWithParam<RowCase> {
 protected:
  // Every key below `count` found with its row of `round`, the next ones
  // missing.
  void ExpectRows(const MacIndex& index, size_t count, uint32_t round) {
    const uint64_t stride = GetParam().stride;
    for (size_t i = 0; i < count; ++i) {
      std::optional<uint32_t> row = index.Find(i * stride);
      ASSERT_TRUE(row) << "key " << i;
      ASSERT_EQ(*row, RowOf(i, round)) << "key " << i;
    }
    for (size_t i = count; i < count + 64; ++i) {
      ASSERT_FALSE(index.Find(i * stride)) << "key " << i;
      ASSERT_FALSE(index.Contains(i * stride)) << "key " << i;
    }
    EXPECT_EQ(index.Size(), count);
  }
};

TEST_P(MacIndexRows, FindsEachKeysRow) {
  const RowCase& c = GetParam();
  MacIndex index;
  EXPECT_FALSE(index.Find(0));  // empty, before any array
  for (size_t i = 0; i < c.count; ++i) ASSERT_TRUE(index.Insert(i * c.stride, RowOf(i, 0))) << i;
  ExpectRows(index, c.count, 0);
  for (size_t i = 0; i < c.count; ++i) ASSERT_FALSE(index.Insert(i * c.stride, 1)) << i;
  ExpectRows(index, c.count, 0);  // the first row stays
  if (c.reentered == 0) return;

  index.Clear();
  ExpectRows(index, 0, 0);
  for (size_t i = 0; i < c.reentered; ++i) ASSERT_TRUE(index.Insert(i * c.stride, RowOf(i, 1)));
  ExpectRows(index, c.reentered, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacIndexRows,
    ::testing::Values(RowCase{"OneKey", 1, 1}, RowCase{"FillsTheFirstArrayWithoutGrowing", 512, 1},
                      RowCase{"GrowsPastTheFirstArray", 513, 1},
                      RowCase{"ManyKeysThroughSeveralDoublings", 200000, 1},
                      // MACs alike in their low bytes, as an identity hash
                      // would put them all in one slot.
                      RowCase{"KeysAlikeInTheirLowBytes", 20000, uint64_t{1} << 32},
                      RowCase{"FoundAgainAfterClear", 5000, 3, 100},
                      RowCase{"GrowsAgainAfterClear", 3000, 977, 9000}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.name; });

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Address-space limits do not mix with the sanitizers' shadow memory.
std::size_t VirtualMemoryBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return pages * 4096;
}

// Runs `step` with the address space held to what is mapped now and 1 MiB
// more, then lifts the limit; whether `step` threw std::bad_alloc.
bool ThrowsBadAllocWithoutRoom(const std::function<void()>& step) {
  rlimit original{};
  getrlimit(RLIMIT_AS, &original);
  rlimit tight = original;
  tight.rlim_cur = VirtualMemoryBytes() + (1u << 20);
  setrlimit(RLIMIT_AS, &tight);
  bool threw = false;
  try {
    step();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  setrlimit(RLIMIT_AS, &original);
  return threw;
}

// A failed allocation leaves the MAC out of the index: once memory is
// there again, the same device is taken, not refused as a duplicate.
TEST(DeviceTableDeathTest, AllocationFailureDoesNotRefuseTheMacForever) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        DeviceTable table;
        // Too little room for the first 2 MiB chunk of entries.
        const bool threw = ThrowsBadAllocWithoutRoom([&] { table.TryAdd(Entry(1, "10.0.0.1")); });
        bool added =
            threw && table.Count() == 0 && table.TryAdd(Entry(1, "10.0.0.1")) == AddResult::kAdded;
        std::exit(added ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An insert whose array cannot grow throws and leaves every key and row as
// they were; once memory is there again, the insert goes through.
TEST(MacIndexDeathTest, FailedGrowthLeavesTheIndexAsItWas) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        MacIndex index;
        for (uint32_t i = 0; i < 512; ++i)
          index.Insert(uint64_t{i} << 24, i);  // the first array, full
        const bool threw =
            ThrowsBadAllocWithoutRoom([&] { index.Reserve(size_t{1} << 20); });  // 32 MiB of slots
        bool kept = threw && index.Size() == 512;
        for (uint32_t i = 0; i < 512; ++i) kept = kept && index.Find(uint64_t{i} << 24) == i;
        kept = kept && !index.Contains(uint64_t{512} << 24) &&
               index.Insert(uint64_t{512} << 24, 7) && index.Find(uint64_t{512} << 24) == 7u &&
               index.Find(0) == 0u;
        std::exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace brenlow
