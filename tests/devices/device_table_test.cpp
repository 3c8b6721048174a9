#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/device_table.h"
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

}  // namespace
}  // namespace brenlow
