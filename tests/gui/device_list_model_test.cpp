// The device list model: its contract as a Qt model, batched inserts from
// queued hand-offs, and entries pending across a clear.
#include "app/device_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include "tests/gui/gui_fixtures.h"

namespace brenlow::testing {
namespace {

DeviceEntry Numbered(int n) {
  DeviceEntry e = CurrentEntry(static_cast<uint8_t>(n));
  e.macAddress[3] = static_cast<uint8_t>(n >> 16);
  e.macAddress[4] = static_cast<uint8_t>(n >> 8);
  return e;
}

class DeviceListModelTest : public ::testing::Test {
 protected:
  // A reply listed by the session, as a capture thread lists it.
  void Push(const DeviceEntry& entry) { devices.Add(entry, false, -1); }

  SessionDevices devices;
  DeviceListModel model{devices};
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(DeviceListModelTest, KeepsTheModelContractThroughAddsDuplicatesAndClears) {
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  Push(Numbered(1));
  Push(Numbered(2));
  Push(Numbered(1));               // same MAC: dropped by the table
  EXPECT_EQ(model.rowCount(), 0);  // nothing shown before the UI thread takes them
  QCoreApplication::sendPostedEvents();
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 1);
  EXPECT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.Devices().Size(), 2u);
  EXPECT_EQ(model.index(1, DeviceListModel::kMacAddress).data().toString(),
            QStringLiteral("00:1a:2b:00:00:02"));
  EXPECT_FALSE(model.index(2, 0).isValid());

  model.ClearDevices();
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(model.Devices().Size(), 0u);
  Push(Numbered(1));  // a new search lists the same device again
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(model.rowCount(), 1);
}

TEST_F(DeviceListModelTest, EntriesPendingWhenTheListIsClearedAreDropped) {
  Push(Numbered(1));
  Push(Numbered(2));
  model.ClearDevices();  // a search starts before the UI thread took them
  Push(Numbered(3));
  QCoreApplication::sendPostedEvents();
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.Entry(0)->macAddress[5], 3);
  EXPECT_EQ(model.Devices().Size(), 1u);
}

TEST_F(DeviceListModelTest, ABurstIsInsertedInBatchesWithInclusiveLastRows) {
  const int total = static_cast<int>(DeviceListModel::kMaxBatch) * 2 + 100;
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  for (int n = 0; n < total; ++n) Push(Numbered(n));
  // Each turn adds at most kMaxBatch rows (fewer when its time budget runs
  // out first) and posts the next turn while entries are left.
  for (int turn = 0; turn < 1000 && model.rowCount() < total; ++turn)
    QCoreApplication::sendPostedEvents();
  ASSERT_EQ(model.rowCount(), total);
  const int batch = static_cast<int>(DeviceListModel::kMaxBatch);
  ASSERT_GE(inserted.count(), 3);
  int next = 0;
  for (int i = 0; i < inserted.count(); ++i) {
    int first = inserted[i][1].toInt();
    int last = inserted[i][2].toInt();  // inclusive
    EXPECT_EQ(first, next);
    EXPECT_GE(last, first);
    EXPECT_LE(last - first + 1, batch);
    next = last + 1;
  }
  EXPECT_EQ(next, total);
  for (int row : {0, batch, total - 1}) {
    EXPECT_EQ(std::memcmp(model.Entry(row)->macAddress, Numbered(row).macAddress, 6), 0) << row;
  }
}

// A flood of replies with made-up MACs: the list stops at its bound, the
// rest is counted, and the operator is told once per search.
TEST_F(DeviceListModelTest, AFloodIsBoundedCountedAndReportedOnce) {
  QSignalSpy dropped(&model, &DeviceListModel::DevicesDropped);
  const int flood = static_cast<int>(kMaxDevicesPerSearch) + 5;
  for (int n = 0; n < flood; ++n) Push(Numbered(n));  // nothing drained yet
  EXPECT_EQ(model.Dropped(), 5u);
  while (model.rowCount() < static_cast<int>(kMaxDevicesPerSearch)) {
    QCoreApplication::sendPostedEvents();
  }
  // Every row shown: later replies are still dropped.
  for (int n = flood; n < flood + 3; ++n) Push(Numbered(n));
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(model.rowCount(), static_cast<int>(kMaxDevicesPerSearch));
  EXPECT_EQ(model.Dropped(), 8u);
  EXPECT_EQ(dropped.count(), 1);

  model.ClearDevices();  // a new search counts and reports afresh
  EXPECT_EQ(model.Dropped(), 0u);
  Push(Numbered(1));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(model.rowCount(), 1);
  EXPECT_EQ(dropped.count(), 1);
}

}  // namespace
}  // namespace brenlow::testing
