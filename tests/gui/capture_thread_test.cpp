// A capture thread listing replies in the session's list while the UI
// thread clears it and reads rows: the rows and the list stay paired. Run
// under ThreadSanitizer (label `threads`).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <set>
#include <thread>

#include "tests/gui/gui_fixtures.h"

namespace brenlow::testing {
namespace {

DeviceEntry Numbered(int n) {
  DeviceEntry e = CurrentEntry(static_cast<uint8_t>(n));
  e.macAddress[4] = static_cast<uint8_t>(n >> 8);
  return e;
}

class CaptureThreadTest : public MainWindowFixture {
 protected:
  // Every shown row holds the list's device of the same index, and no MAC
  // address is listed twice. The list only grows meanwhile (only this
  // thread clears it), so a copy taken after the row count holds them all.
  void ExpectPaired() {
    DeviceListModel& model = window->Model();
    int rows = model.rowCount();
    const std::vector<LineDevice> table = model.Devices().Devices();
    ASSERT_LE(static_cast<size_t>(rows), table.size());
    std::set<std::string> macs;
    for (int row = 0; row < rows; ++row) {
      const DeviceEntry& entry = table[static_cast<size_t>(row)].entry;
      std::string shown =
          model.index(row, DeviceListModel::kMacAddress).data().toString().toStdString();
      ASSERT_EQ(shown, FormatMac(entry.macAddress)) << row;
      ASSERT_TRUE(macs.insert(shown).second) << shown;
    }
  }
};

TEST_F(CaptureThreadTest, RowsStayPairedWithTheTableWhileTheUiClearsAndReads) {
  Click(1008);
  ASSERT_TRUE(library.callback);
  ReceiveCallback capture = library.callback;
  std::atomic<bool> done{false};
  std::thread captureThread([&] {
    for (int round = 0; round < 40; ++round) {
      for (int n = 0; n < 100; ++n) {
        std::vector<uint8_t> frame = SearchReply(kPcMacA, {Numbered(n), Numbered(n + 1)});
        capture(0, frame.data(), static_cast<int32_t>(frame.size()));
      }
    }
    done = true;
  });
  int clears = 0;
  while (!done) {
    QCoreApplication::processEvents();
    ExpectPaired();
    if (window->Model().rowCount() > 50) {
      window->Model().ClearDevices();
      ++clears;
    }
  }
  captureThread.join();
  QCoreApplication::processEvents();
  ExpectPaired();
  EXPECT_EQ(static_cast<size_t>(window->Model().rowCount()), window->Model().Devices().Size());

  // After a clear, exactly what arrives afterwards is listed, in order.
  window->Model().ClearDevices();
  std::thread late([&] {
    std::vector<uint8_t> frame =
        SearchReply(kPcMacA, {Numbered(500), Numbered(501), Numbered(500)});
    capture(0, frame.data(), static_cast<int32_t>(frame.size()));
  });
  late.join();
  QCoreApplication::processEvents();
  ASSERT_EQ(window->Model().rowCount(), 2);
  EXPECT_EQ(window->Model().Entry(0)->macAddress[4], 1);
  EXPECT_EQ(window->Model().Entry(1)->macAddress[5], static_cast<uint8_t>(501));
  RecordProperty("clears", clears);
}

}  // namespace
}  // namespace brenlow::testing
