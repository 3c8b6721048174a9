// The window's conflict marking of a MAC that answers from two places: a
// repeat reply with other settings marks the row as a conflict (red, with a
// tooltip naming the other answer); a repeat with the same settings, or
// the answers after a change the window sent, do not.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>

#include "app/device_list_model.h"
#include "line/line_search.h"
#include "platform/text/fixed_text.h"
#include "tests/gui/gui_fixtures.h"

namespace brenlow::testing {
namespace {

class DuplicateMacModelTest : public ::testing::Test {
 protected:
  void Show(const DeviceEntry& entry, bool legacy = false) {
    devices.Add(entry, legacy, 0);
    QCoreApplication::sendPostedEvents();
    model.RecomputeConflicts();  // what the model's timer does shortly after
  }
  QString Tooltip(int row) {
    return model.index(row, DeviceListModel::kIpAddress).data(Qt::ToolTipRole).toString();
  }

  SessionDevices devices;
  DeviceListModel model{devices};
  // Declared after the model so that it is destroyed first, as it points to it. Fatal mode ends
  // the run at a broken model contract instead of only logging it.
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(DuplicateMacModelTest, ARepeatWithOtherSettingsMarksTheRow) {
  struct Case {
    const char* name;
    const char* field;  // the field the repeat changes
    bool legacyRepeat;
    bool conflict;
  };
  const Case cases[] = {
      {"same settings", "", false, false},
      {"other address", "ip", false, true},
      {"other mask", "mask", false, true},
      {"other gateway", "gateway", false, true},
      {"other gateway, legacy repeat (carries none)", "gateway", true, false},
      {"other name only", "name", false, false},
  };
  for (const Case& c : cases) {
    // One model serves all cases. Without the clearing, the first entry would itself be a repeat
    // of the previous case's row.
    model.ClearDevices();
    DeviceEntry first = CurrentEntry(1);
    WriteText(first.netParams.ipAddress, "10.77.1.1");
    WriteText(first.netParams.subnetMask, "255.255.0.0");
    WriteText(first.netParams.gateway, "10.77.0.254");
    Show(first);
    // A bystander with another MAC: its row 1 has to stay unmarked in every case.
    Show(CurrentEntry(2));
    DeviceEntry repeat = first;
    const std::string field = c.field;
    if (field == "ip") WriteText(repeat.netParams.ipAddress, "10.77.1.9");
    if (field == "mask") WriteText(repeat.netParams.subnetMask, "255.255.255.0");
    if (field == "gateway") WriteText(repeat.netParams.gateway, "10.77.0.1");
    if (field == "name") WriteText(repeat.deviceName, "other");
    Show(repeat, c.legacyRepeat);
    // Three pushes give two rows, because the repeat joins row 0 by its MAC. The checks below
    // index rows, hence the ASSERT.
    ASSERT_EQ(model.rowCount(), 2) << c.name;
    EXPECT_EQ(model.IsDuplicateMac(0), c.conflict) << c.name;
    EXPECT_EQ(model.IsConflict(0), c.conflict) << c.name;
    EXPECT_FALSE(model.IsConflict(1)) << c.name;
    EXPECT_EQ(model.DuplicateMacRows(), c.conflict ? 1 : 0) << c.name;
    EXPECT_EQ(model.MacConflictRows(), c.conflict ? 1 : 0) << c.name;
    EXPECT_EQ(model.IpConflictRows(), 0) << c.name;
    EXPECT_EQ(model.Conflicts(0), c.conflict ? std::vector<std::string>{kConflictDuplicateMac}
                                             : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(Tooltip(0).contains(QStringLiteral("MAC地址冲突")), c.conflict)
        << c.name << " " << Tooltip(0).toStdString();
    EXPECT_EQ(model.index(0, 0).data(Qt::BackgroundRole).isValid(), c.conflict) << c.name;
  }
  model.ClearDevices();
  EXPECT_EQ(model.DuplicateMacRows(), 0);
}

TEST_F(DuplicateMacModelTest, AnswersAfterAChangeTheWindowSentAreNoConflict) {
  DeviceEntry first = CurrentEntry(1);
  WriteText(first.netParams.ipAddress, "10.77.1.1");
  Show(first);
  // Has to come before the changed answer. Without this note, another address from the same MAC is
  // a conflict, as the "other address" case above shows.
  model.NoteChangeSent(first.macAddress);
  DeviceEntry changed = first;
  WriteText(changed.netParams.ipAddress, "10.77.2.1");
  Show(changed);
  EXPECT_FALSE(model.IsConflict(0));
  EXPECT_EQ(model.DuplicateMacRows(), 0);
}

}  // namespace
}  // namespace brenlow::testing
