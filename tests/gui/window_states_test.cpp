// The main window as an operator meets it: the find box's keys, controls
// that never cover one another in any state, and the rows' states (状态,
// tints, counts and conflicts as the line's search names them).
#include <gtest/gtest.h>

#include <QColor>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTreeView>
#include <set>

#include "line/line_search.h"
#include "tests/gui/gui_fixtures.h"

namespace brenlow::testing {
namespace {

QString U(const char* text) {
  return QString::fromUtf8(text);
}

// Adapter "eth-a" holds 192.168.1.77/24: a device there is on the PC's address.
AdapterInfo AdapterWithAddress() {
  AdapterInfo adapter = RecordingPacketLibrary::MakeAdapter(kPcMacA, "eth-a");
  SetAdapterSubnets(adapter, {{0xc0a8014du, 0xffffff00u}});
  return adapter;
}

class WindowStatesTest : public MainWindowFixture {
 protected:
  WindowStatesTest()
      : MainWindowFixture(
            {AdapterWithAddress(), RecordingPacketLibrary::MakeAdapter(kPcMacB, "eth-b")}) {}

  QTreeView* List() const { return Control<QTreeView>(1002); }
  QLineEdit* Find() const { return window->findChild<QLineEdit*>(QStringLiteral("find")); }
  QLabel* Status() const { return window->findChild<QLabel*>(QStringLiteral("status")); }
  QPushButton* Named(const char* name) const {
    return window->findChild<QPushButton*>(QString::fromLatin1(name));
  }
  int SelectedViewRow() const {
    const QModelIndexList rows = List()->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows.front().row() : -1;
  }
  // The rows' states, in arrival order.
  QStringList States() const {
    QStringList states;
    for (int row = 0; row < window->Model().rowCount(); ++row)
      states << window->Model().CellText(row, DeviceListModel::kState);
    return states;
  }
  void WaitForConflicts(int rows) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Model().ConflictRows() == rows; }, 2000))
        << window->Model().ConflictRows();
  }
  void WaitForTheSearchToEnd() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Searching(); }, 5000));
  }

  // Every pair of shown controls of the window whose rectangles overlap
  // (a group box and what it frames excepted: the window shows none).
  std::vector<std::string> Overlaps() const {
    std::vector<QWidget*> shown;
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (child->isVisibleTo(window.get()) && !child->isWindow()) shown.push_back(child);
    }
    std::vector<std::string> found;
    for (size_t i = 0; i < shown.size(); ++i) {
      for (size_t j = i + 1; j < shown.size(); ++j) {
        if (shown[i]->geometry().intersects(shown[j]->geometry())) {
          found.push_back(Name(shown[i]) + " / " + Name(shown[j]));
        }
      }
    }
    return found;
  }
  static std::string Name(const QWidget* widget) {
    QString name = widget->objectName();
    if (auto* button = qobject_cast<const QPushButton*>(widget)) name += ' ' + button->text();
    if (auto* label = qobject_cast<const QLabel*>(widget)) name += ' ' + label->text().left(8);
    return name.toStdString();
  }
};

// ---- the find box's keys ----

TEST_F(WindowStatesTest, EnterInTheFindBoxSelectsTheFirstShownRowAndKeepsTheWindow) {
  window->show();
  Click(1008);
  Capture({CurrentEntry(1, "yard"), CurrentEntry(2, "hall-1"), CurrentEntry(3, "hall-2")});
  QTest::keyClicks(Find(), "hall");
  ASSERT_EQ(window->View().rowCount(), 2);
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    List()->selectionModel()->clearSelection();
    QTest::keyClick(Find(), key);
    EXPECT_TRUE(window->isVisible()) << "Enter in the find box ends nothing";
    EXPECT_EQ(SelectedViewRow(), 0);
    EXPECT_EQ(window->View().SourceRow(0), 1) << "the first row the find shows";
  }
  // "设置" then acts on it.
  Click(1009);
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(ReadText(opener.opened[0].entry->deviceName), "hall-1");

  // Enter with nothing shown selects nothing and still ends nothing.
  List()->selectionModel()->clearSelection();
  QTest::keyClicks(Find(), "none");
  ASSERT_EQ(window->View().rowCount(), 0);
  QTest::keyClick(Find(), Qt::Key_Return);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(SelectedViewRow(), -1);
}

TEST_F(WindowStatesTest, EscEmptiesAFindBoxWithTextAndOtherwiseEndsTheWindowAsBefore) {
  window->show();
  Click(1008);
  Capture({CurrentEntry(1, "yard"), CurrentEntry(2, "hall")});
  QTest::keyClicks(Find(), "hall");
  ASSERT_EQ(window->View().rowCount(), 1);
  QTest::keyClick(Find(), Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(Find()->text().isEmpty());
  EXPECT_EQ(window->View().rowCount(), 2) << "every row shown again";
  // An empty find box leaves Esc to the window, which it ends.
  QTest::keyClick(Find(), Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
}

// ---- no control covers another ----

TEST_F(WindowStatesTest, NoTwoShownControlsOverlapInAnyState) {
  window->show();
  const QSize sizes[] = {window->TemplateSize(), window->TemplateSize() + QSize(300, 200)};
  auto check = [&](const char* state) {
    for (const QSize& size : sizes) {
      window->resize(size);
      QCoreApplication::processEvents();
      EXPECT_EQ(Overlaps(), std::vector<std::string>{})
          << state << " at " << size.width() << "x" << size.height();
    }
    window->resize(sizes[0]);
  };
  check("before a search");

  // A search that found nothing: "诊断" is offered beside "批量设置".
  Click(1008);
  check("searching");
  WaitForTheSearchToEnd();
  ASSERT_FALSE(Named("doctor")->isHidden());
  ASSERT_FALSE(Named("batch")->isHidden());
  check("an empty search, with 诊断");

  // Rows, a find text, a selection and the 状态 column.
  Click(1008);
  Capture({CurrentEntry(1), WithIp(CurrentEntry(2), "192.168.1.1")});
  CaptureLegacy(LegacyInfo(3));
  QTest::keyClicks(Find(), "192");
  List()->selectionModel()->select(window->View().index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  WaitForTheSearchToEnd();
  ASSERT_TRUE(Named("doctor")->isHidden());
  check("after a search with rows");

  // A batch running on the window's captures: the status says so.
  window->BatchStarted({});
  ASSERT_TRUE(Status()->text().contains(U("批量设置中")));
  check("batch running");
  window->BatchEnded();
  ASSERT_FALSE(Status()->text().contains(U("批量设置中")));
}

// ---- states ----

TEST_F(WindowStatesTest, TheStateColumnShowsOnceARowHasAStateWithItsDetailAsTooltip) {
  window->show();
  QHeaderView* header = List()->header();
  Click(1008);
  Capture({CurrentEntry(1), CurrentEntry(2)});
  EXPECT_TRUE(header->isSectionHidden(DeviceListModel::kState)) << "no row has a state";
  EXPECT_EQ(States(), QStringList({"", ""}));

  CaptureLegacy(LegacyInfo(3));
  EXPECT_FALSE(header->isSectionHidden(DeviceListModel::kState));
  EXPECT_EQ(header->model()->headerData(DeviceListModel::kState, Qt::Horizontal).toString(),
            U("状态"));
  EXPECT_EQ(States(), QStringList({"", "", U("老版")}));

  // Checked changes: the row says so without hovering, the detail is the tooltip.
  DeviceEntry moved = WithIp(CurrentEntry(1), "192.168.1.101");
  window->Model().UpdateEntry(0, moved, RowCheck::kConfirmed, U("已确认"));
  window->Model().UpdateEntry(1, CurrentEntry(2), RowCheck::kUnconfirmed,
                              U("未确认：设备最后报告 IP 192.168.1.2"));
  EXPECT_EQ(States(), QStringList({U("已确认"), U("未确认"), U("老版")}));
  const QModelIndex unconfirmed = window->View().index(1, DeviceListModel::kState);
  EXPECT_EQ(unconfirmed.data().toString(), U("未确认"));
  EXPECT_TRUE(
      unconfirmed.data(Qt::ToolTipRole).toString().contains(U("设备最后报告 IP 192.168.1.2")));
  EXPECT_TRUE(Status()->text().contains(U("未确认 1 台"))) << Status()->text().toStdString();

  // Hidden by the operator, it stays hidden for this search.
  header->setSectionHidden(DeviceListModel::kState, true);
  window->Model().UpdateEntry(0, moved, RowCheck::kUnconfirmed, U("未确认"));
  EXPECT_TRUE(header->isSectionHidden(DeviceListModel::kState));
  EXPECT_TRUE(Status()->text().contains(U("未确认 2 台")));
}

TEST_F(WindowStatesTest, TintsDifferClearlyAndTheStatusTooltipExplainsThem) {
  const QString states[] = {U("冲突"), U("未确认"), U("已确认"), U("老版")};
  std::vector<QColor> tints;
  for (const QString& state : states) {
    const QColor tint = DeviceListModel::StateTint(state);
    ASSERT_TRUE(tint.isValid()) << state.toStdString();
    EXPECT_TRUE(DeviceListModel::Legend().contains(state)) << state.toStdString();
    tints.push_back(tint);
  }
  EXPECT_FALSE(DeviceListModel::StateTint(QString()).isValid());
  // Every two tints lie apart in hue or clearly in colour (not #FFE8BA and #FFF9DE).
  for (size_t i = 0; i < tints.size(); ++i) {
    for (size_t j = i + 1; j < tints.size(); ++j) {
      const int distance = std::abs(tints[i].red() - tints[j].red()) +
                           std::abs(tints[i].green() - tints[j].green()) +
                           std::abs(tints[i].blue() - tints[j].blue());
      EXPECT_GE(distance, 60) << states[i].toStdString() << " / " << states[j].toStdString();
    }
  }
  EXPECT_EQ(Status()->toolTip(), DeviceListModel::Legend());
}

// The window names a row's conflicts as `brenlow-cli search` does, from the
// same rules, and finds them again when a checked change lands.
// Frames a capture dropped are replies no row shows: the status line says
// so, counting from the search's start over every adapter it captures on.
TEST_F(WindowStatesTest, TheStatusLineSaysWhenTheCapturesDroppedFrames) {
  Control<QComboBox>(1038)->setCurrentIndex(2);  // 全部网卡
  Click(1008);
  library.dropped[0] = 4;  // in the first search
  EXPECT_TRUE(window->StatusText().contains(U("网卡丢弃 4 帧，可能有设备未列出")))
      << window->StatusText().toStdString();

  // The next search keeps the captures open and counts from its own start.
  Click(1008);
  EXPECT_FALSE(window->StatusText().contains(U("网卡丢弃"))) << window->StatusText().toStdString();
  library.dropped[0] = 7;
  library.dropped[1] = 2;
  EXPECT_TRUE(window->StatusText().contains(U("网卡丢弃 5 帧，可能有设备未列出")))
      << window->StatusText().toStdString();

  // A capture closed and opened again during the search (as for the ARP
  // probe of 批量设置) starts its own counters anew; what it dropped before
  // still counts.
  window->Captures().Release(0);
  window->Captures().Open(0);
  library.dropped[0] = 1;
  EXPECT_TRUE(window->StatusText().contains(U("网卡丢弃 6 帧，可能有设备未列出")))
      << window->StatusText().toStdString();
}

TEST_F(WindowStatesTest, ConflictsAreTheSearchsAndFollowACheckedChange) {
  Control<QComboBox>(1038)->setCurrentIndex(2);  // 全部网卡
  Click(1008);
  // 1 and 2 share an address; 3 answers on both adapters; 4 is on the PC's
  // own address (eth-a's 192.168.1.77).
  CaptureOn(0,
            {WithIp(CurrentEntry(1), "192.168.1.50"), WithIp(CurrentEntry(2), "192.168.1.50"),
             CurrentEntry(3), WithIp(CurrentEntry(4), "192.168.1.77"), CurrentEntry(5)},
            kPcMacA);
  CaptureOn(1, {CurrentEntry(3)}, kPcMacB);
  ASSERT_EQ(window->Model().rowCount(), 5);
  WaitForConflicts(4);
  using Names = std::vector<std::string>;
  EXPECT_EQ(window->Model().Conflicts(0), Names{kConflictDuplicateIp});
  EXPECT_EQ(window->Model().Conflicts(1), Names{kConflictDuplicateIp});
  EXPECT_EQ(window->Model().Conflicts(2), Names{kConflictMultipleAdapters});
  EXPECT_EQ(window->Model().Conflicts(3), Names{kConflictPcAddress});
  EXPECT_EQ(window->Model().Conflicts(4), Names{});
  EXPECT_EQ(States(), QStringList({U("冲突"), U("冲突"), U("冲突"), U("冲突"), ""}));
  // The status line counts them by kind: the address (1, 2 and 4), the MAC (3).
  EXPECT_TRUE(Status()->text().contains(U("IP冲突 3 台  ·  MAC冲突 1 台")))
      << Status()->text().toStdString();
  auto tip = [&](int row) {
    return window->Model().CellData(row, DeviceListModel::kState, Qt::ToolTipRole).toString();
  };
  EXPECT_TRUE(tip(0).contains(U("IP地址冲突：2 台设备使用 192.168.1.50"))) << tip(0).toStdString();
  EXPECT_TRUE(tip(2).contains(U("在多个网卡上应答：eth-a、eth-b"))) << tip(2).toStdString();
  EXPECT_TRUE(tip(3).contains(U("使用本机网卡的地址 192.168.1.77"))) << tip(3).toStdString();
  EXPECT_EQ(window->Model().CellData(0, 1, Qt::BackgroundRole).value<QColor>(),
            DeviceListModel::StateTint(U("冲突")));

  // A checked change moves 2 off the shared address: both conflicts go at once.
  window->Model().UpdateEntry(1, WithIp(CurrentEntry(2), "192.168.1.60"), RowCheck::kConfirmed,
                              U("已确认"));
  EXPECT_EQ(window->Model().ConflictRows(), 2);
  EXPECT_EQ(States(), QStringList({"", U("已确认"), U("冲突"), U("冲突"), ""}));
  EXPECT_TRUE(Status()->text().contains(U("IP冲突 1 台  ·  MAC冲突 1 台")))
      << Status()->text().toStdString();
  // ... and one moved onto the PC's address gets one.
  window->Model().UpdateEntry(4, WithIp(CurrentEntry(5), "192.168.1.77"), RowCheck::kConfirmed,
                              U("已确认"));
  EXPECT_EQ(window->Model().Conflicts(4), (Names{kConflictDuplicateIp, kConflictPcAddress}));
  EXPECT_EQ(States().at(4), U("冲突")) << "a conflict outweighs the confirmation";
}

}  // namespace
}  // namespace brenlow::testing
