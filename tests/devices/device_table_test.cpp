#include "devices/device_table.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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

// A failed allocation leaves the MAC out of the index: once memory is
// there again, the same device is taken, not refused as a duplicate.
TEST(DeviceTableDeathTest, AllocationFailureDoesNotRefuseTheMacForever) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        DeviceTable table;
        rlimit original{};
        getrlimit(RLIMIT_AS, &original);
        // Too little room for the first 2 MiB chunk of entries.
        rlimit tight = original;
        tight.rlim_cur = VirtualMemoryBytes() + (1u << 20);
        setrlimit(RLIMIT_AS, &tight);
        bool threw = false;
        try {
          table.TryAdd(Entry(1, "10.0.0.1"));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        setrlimit(RLIMIT_AS, &original);
        bool added =
            threw && table.Count() == 0 && table.TryAdd(Entry(1, "10.0.0.1")) == AddResult::kAdded;
        std::exit(added ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace brenlow
