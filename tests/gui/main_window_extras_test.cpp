// The main window beyond its template: status line, sorting, finding,
// optional columns, marks, copying and export, every adapter at once,
// refreshing the adapters, the cause of a failed open, the layout that
// grows and is remembered, and buttons that are never drawn as default.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include "discovery/frames.h"
#include "tests/gui/gui_fixtures.h"
#include "widgets/dialog_units.h"

namespace brenlow::testing {
namespace {

using Strings = std::vector<std::string>;

// Drives the main window through its own widgets and reads the outcome from the sorted and
// filtered view, the status line, the clipboard, an exported file or the recording library's call
// log. Replies enter through the capture callback, land in the window's model and reach the tests
// through its view. A search has to be started with button 1008 before any reply is delivered,
// since the capture helpers fail without a running capture. Tests that need other services build a
// window of their own.
class MainWindowExtrasTest : public MainWindowFixture {
 protected:
  QTreeView* List() const { return Control<QTreeView>(1002); }
  QHeaderView* Header() const { return List()->header(); }
  QString Status() const { return window->findChild<QLabel*>(QStringLiteral("status"))->text(); }
  QLineEdit* Find() const { return window->findChild<QLineEdit*>(QStringLiteral("find")); }
  QAction* Action(const char* name) const {
    return window->findChild<QAction*>(QString::fromLatin1(name));
  }
  // The view's column `column`, top to bottom.
  QStringList Column(int column) const {
    // Reads the view's model rather than the widget, so hidden columns can be checked too.
    QStringList texts;
    for (int row = 0; row < window->View().rowCount(); ++row)
      texts << window->View().index(row, column).data().toString();
    return texts;
  }
  void ClickHeader(int section) {
    // Five pixels in from the section's left edge, because a press right on the edge would grab
    // the resize handle instead of sorting.
    QPoint where(Header()->sectionViewportPosition(section) + 5, Header()->height() / 2);
    QTest::mouseClick(Header()->viewport(), Qt::LeftButton, Qt::NoModifier, where);
  }
  // The sequence numbers of the search probes sent so far, in order.
  std::vector<uint32_t> ProbeSequences() const {
    std::vector<uint32_t> numbers;
    for (const SentFrame& frame : library.sent) {
      // Keeps only frames of the current protocol's probe length, the 148-byte ones in the call
      // log; the 66-byte frames sent beside them are skipped.
      if (frame.bytes.size() != kEthernetHeaderSize + kSearchProbeSize) continue;
      if (auto header = ReadDiscoveryHeader(frame.bytes.data(), frame.bytes.size()))
        numbers.push_back(header->sequence);
    }
    return numbers;
  }
  // Rows are positions in the view, not in the model. The old selection is dropped first, then
  // each row is added whole, in the order given.
  void SelectViewRows(std::initializer_list<int> rows) {
    QItemSelectionModel* selection = List()->selectionModel();
    selection->clearSelection();
    for (int row : rows) {
      selection->select(window->View().index(row, 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
};

// ---- status line ----

TEST_F(MainWindowExtrasTest, TheStatusLineCountsBothProtocolsConflictsAndTheSearchState) {
  EXPECT_EQ(Status(), QString::fromUtf8("尚未搜索"));
  Click(1008);
  Capture({CurrentEntry(1), WithIp(CurrentEntry(2), "10.0.0.3")});
  CaptureLegacy(LegacyInfo(3));  // 10.0.0.3 as well: a conflict
  ASSERT_EQ(window->Model().rowCount(), 3);
  // Only the start is compared, since the conflict count may be added to the line later.
  EXPECT_TRUE(Status().startsWith(QString::fromUtf8("已发现 3 台（新版 2，老版 1）  ·  搜索中…")))
      << Status().toStdString();
  // Conflicts are found by the search's own rules shortly after rows arrive.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Status().contains(QString::fromUtf8("IP冲突 2 台")); }, 2000))
      << Status().toStdString();
  EXPECT_TRUE(window->Model().Keys(2).origin.legacy);
  EXPECT_FALSE(window->Model().Keys(0).origin.legacy);

  // Conflicting rows are coloured and say why; legacy rows say what they are.
  QModelIndex conflict = window->View().index(1, 1);
  // View row 1 is the second reply, moved to 10.0.0.3. Nothing is sorted yet, so view rows are
  // still in arrival order.
  EXPECT_TRUE(conflict.data(Qt::BackgroundRole).value<QColor>().isValid());
  EXPECT_TRUE(conflict.data(Qt::ToolTipRole)
                  .toString()
                  .contains(QString::fromUtf8("IP地址冲突：2 台设备使用 10.0.0.3")));
  // Row 0 has an address of its own and stays uncoloured, so the colour belongs to the conflict
  // and not to the search.
  EXPECT_FALSE(window->View().index(0, 1).data(Qt::BackgroundRole).isValid());
  // LegacyInfo fills in an address and a mask but no gateway, so this cell is empty and its
  // tooltip has to say why.
  QString legacyGatewayTip =
      window->View().index(2, DeviceListModel::kGateway).data(Qt::ToolTipRole).toString();
  EXPECT_TRUE(legacyGatewayTip.contains(QString::fromUtf8("网关为空")))
      << legacyGatewayTip.toStdString();
  EXPECT_TRUE(legacyGatewayTip.contains(QString::fromUtf8("老版协议设备")));

  // Once replies stop, the search is finished.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Searching(); }, 5000));
  EXPECT_TRUE(Status().contains(QString::fromUtf8("搜索完成")));
}

// ---- sorting ----

TEST_F(MainWindowExtrasTest, AHeaderSortsAscendingThenDescendingThenBackToArrivalOrder) {
  // The headers are clicked by position, so the window is shown first to have them laid out.
  window->show();
  Click(1008);
  Capture({WithIp(CurrentEntry(1), "192.168.1.20"), WithIp(CurrentEntry(2), "192.168.1.3"),
           WithIp(CurrentEntry(3), "10.9.0.1")});
  const QStringList arrival = {"192.168.1.20", "192.168.1.3", "10.9.0.1"};
  ASSERT_EQ(Column(1), arrival);
  SelectViewRows({1});  // 192.168.1.3

  ClickHeader(1);
  EXPECT_EQ(Column(1),
            QStringList({"10.9.0.1", "192.168.1.3", "192.168.1.20"}));  // as numbers, not texts
  EXPECT_EQ(Header()->sortIndicatorSection(), 1);
  // The selection follows its row.
  EXPECT_EQ(List()->selectionModel()->selectedRows().value(0).row(), 1);
  EXPECT_EQ(window->View().SourceRow(1), 1);
  ClickHeader(1);
  EXPECT_EQ(Column(1), QStringList({"192.168.1.20", "192.168.1.3", "10.9.0.1"}));
  ClickHeader(1);
  EXPECT_EQ(Column(1), arrival);

  // Rows arriving while sorted take their places; a new search lists in
  // arrival order again.
  ClickHeader(1);
  Capture({WithIp(CurrentEntry(4), "172.16.0.1")});
  EXPECT_EQ(Column(1), QStringList({"10.9.0.1", "172.16.0.1", "192.168.1.3", "192.168.1.20"}));
  Click(1008);
  Capture({WithIp(CurrentEntry(5), "9.9.9.9"), WithIp(CurrentEntry(6), "1.1.1.1")});
  EXPECT_EQ(Column(1), QStringList({"9.9.9.9", "1.1.1.1"}));
  // A sort column of -1 means arrival order: the new search has dropped the sorting along with the
  // old rows.
  EXPECT_EQ(window->View().SortColumn(), -1);
}

TEST_F(MainWindowExtrasTest, SetActsOnTheTopmostSelectedRowOfTheSortedView) {
  Click(1008);
  Capture({WithIp(CurrentEntry(1), "192.168.1.20"), WithIp(CurrentEntry(2), "10.0.0.1")});
  window->View().Sort(DeviceListModel::kIpAddress, Qt::AscendingOrder);
  SelectViewRows({0, 1});
  Click(1009);
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(ReadText(opener.opened[0].entry->netParams.ipAddress), "10.0.0.1");
}

TEST_F(MainWindowExtrasTest, TheViewKeepsTheModelContractWhileSortedFilteredAndGrowing) {
  // Attached to the view before any row exists, so the inserts, sorts and filter changes below are
  // all checked. Being a local, it is gone before the fixture's window.
  QAbstractItemModelTester tester(&window->View(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  Click(1008);
  Capture({WithIp(CurrentEntry(1), "10.0.0.2"), WithIp(CurrentEntry(2), "10.0.0.1")});
  window->View().Sort(DeviceListModel::kIpAddress, Qt::DescendingOrder);
  // The filter is set between the two captures, so the second batch has to pass through the sort
  // and the filter as it arrives.
  QTest::keyClicks(Find(), "10.0.0");
  Capture({WithIp(CurrentEntry(3), "10.0.0.3"), WithIp(CurrentEntry(4), "10.0.0.2"),
           WithIp(CurrentEntry(5), "9.0.0.1")});
  // Descending by address; equal addresses keep arrival order; 9.0.0.1 is
  // not found by "10.0.0".
  EXPECT_EQ(Column(1), QStringList({"10.0.0.3", "10.0.0.2", "10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(Column(4), QStringList({"00:1a:2b:3c:4d:03", "00:1a:2b:3c:4d:01", "00:1a:2b:3c:4d:04",
                                    "00:1a:2b:3c:4d:02"}));
  Find()->clear();
  EXPECT_EQ(Column(1), QStringList({"10.0.0.3", "10.0.0.2", "10.0.0.2", "10.0.0.1", "9.0.0.1"}));
  window->View().Sort(-1, Qt::AscendingOrder);
  EXPECT_EQ(Column(1), QStringList({"10.0.0.2", "10.0.0.1", "10.0.0.3", "10.0.0.2", "9.0.0.1"}));
}

// ---- finding ----

TEST_F(MainWindowExtrasTest, TheFindBoxFiltersOnAddressMacOrNameAsTyped) {
  Click(1008);
  Capture({CurrentEntry(1, "Gate-Cam"), CurrentEntry(2, "lobby"), CurrentEntry(3, "yard")});
  struct Case {
    const char* typed;
    QStringList ips;
  };
  const Case cases[] = {
      {"192.168.1.2", {"192.168.1.2"}},
      {"4D:03", {"192.168.1.3"}},                                   // MAC, either case
      {"00-1a-2b", {"192.168.1.1", "192.168.1.2", "192.168.1.3"}},  // dashes match the colons
      {"gate", {"192.168.1.1"}},                                    // name, either case
      {"nothing", {}},
      {"", {"192.168.1.1", "192.168.1.2", "192.168.1.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Typed keys are added to what the box holds, so the previous case's text has to go first.
    Find()->clear();
    QTest::keyClicks(Find(), QString::fromUtf8(c.typed));
    EXPECT_EQ(Column(1), c.ips);
  }
  QTest::keyClicks(Find(), "lobby");
  EXPECT_TRUE(Status().contains(QString::fromUtf8("查找结果 1 台")));
  // A filtered list still gets matching rows only.
  Capture({CurrentEntry(4, "lobby-2"), CurrentEntry(5, "gate")});
  // Both replies reach the model, but only "lobby-2" contains the typed text; "gate" stays out of
  // the view.
  EXPECT_EQ(Column(6), QStringList({"lobby", "lobby-2"}));
}

// ---- optional columns ----

TEST_F(MainWindowExtrasTest, OptionalColumnsAreHiddenUntilChosenFromTheHeaderMenu) {
  window->show();
  Click(1008);
  Capture({CurrentEntry(1, "cam-1")});
  CaptureLegacy(LegacyInfo(2));
  for (int column = 6; column < 10; ++column) EXPECT_TRUE(Header()->isSectionHidden(column));
  // A legacy row has a state: the 状态 column shows itself.
  EXPECT_FALSE(Header()->isSectionHidden(DeviceListModel::kState));
  // Column 6 is still hidden here, yet the view supplies its texts. The legacy record holds no
  // name or DNS server, hence "unknown" and an empty cell in its row.
  EXPECT_EQ(Column(6), QStringList({"cam-1", "unknown"}));
  EXPECT_EQ(Column(7), QStringList({"8.8.4.4", ""}));
  EXPECT_EQ(Column(8), QStringList({QString::fromUtf8("新版"), QString::fromUtf8("老版")}));
  EXPECT_EQ(Column(9), QStringList({"eth-a", "eth-a"}));

  // The header's menu lists the four; choosing "DNS" shows it.
  QStringList offered;
  // Queued before the menu is requested, because the menu is expected to hold control until it
  // closes. The callback runs while it is open, notes the entries, triggers one and closes it, so
  // the list is filled when the emit returns.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) offered << action->text();
    menu->actions().at(1)->trigger();
    menu->close();
  });
  emit Header()->customContextMenuRequested(QPoint(5, 5));
  EXPECT_EQ(offered, QStringList({QString::fromUtf8("设备名称"), "DNS", QString::fromUtf8("协议"),
                                  QString::fromUtf8("网卡"), QString::fromUtf8("状态")}));
  EXPECT_FALSE(Header()->isSectionHidden(7));
  // The name column stays hidden, so the choice has acted on its own column alone.
  EXPECT_TRUE(Header()->isSectionHidden(6));
}

TEST_F(MainWindowExtrasTest, ColumnsWidenToTheirLongestTextButNeverShrink) {
  Click(1008);
  EXPECT_EQ(Header()->sectionSize(DeviceListModel::kVersion), 140);  // the template width first
  DeviceEntry longVersion = CurrentEntry(1);
  WriteText(longVersion.versionText, "V5.2.1 build 240310 (24-03-10)");
  Capture({longVersion, CurrentEntry(2)});
  QFontMetrics metrics(List()->font());
  // Measured with the list's own font, so the check holds for any font. This is the width of the
  // bare text, and the column has to be wider than that.
  int needed = metrics.horizontalAdvance(QStringLiteral("V5.2.1 build 240310 (24-03-10)"));
  EXPECT_GT(Header()->sectionSize(DeviceListModel::kVersion), needed);
  EXPECT_GE(Header()->sectionSize(DeviceListModel::kIpAddress),
            metrics.horizontalAdvance("255.255.255.255"));
  // The next reply's version, "V2.1.3", is far shorter. A column refitted to each batch would jump
  // back and forth as replies arrive.
  int wide = Header()->sectionSize(DeviceListModel::kVersion);
  Capture({CurrentEntry(3)});
  EXPECT_EQ(Header()->sectionSize(DeviceListModel::kVersion), wide);
}

// ---- copy and export ----

TEST_F(MainWindowExtrasTest, TheRowMenuCopiesAddressesAndRowsOfTheSelection) {
  Click(1008);
  Capture({CurrentEntry(1), CurrentEntry(2), CurrentEntry(3)});
  // Selected bottom row first, yet the copied lines come out top to bottom: the order follows the
  // view and not the clicks.
  SelectViewRows({2, 0});
  EXPECT_TRUE(List()->actions().contains(Action("copyIp")));
  EXPECT_EQ(List()->contextMenuPolicy(), Qt::ActionsContextMenu);
  Action("copyIp")->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("192.168.1.1\n192.168.1.3"));
  Action("copyMac")->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QStringLiteral("00:1a:2b:3c:4d:01\n00:1a:2b:3c:4d:03"));
  SelectViewRows({1});
  // A copied row is the six standard columns joined by tabs. The optional columns are left out,
  // unlike in the CSV export.
  Action("copyRow")->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QString::fromUtf8(
                "IP摄像机\t192.168.1.2\t255.255.255.0\t192.168.1.254\t00:1a:2b:3c:4d:02\tV2.1.2"));
}

TEST_F(MainWindowExtrasTest, ExportWritesTheShownRowsAsUtf8CsvWithAByteOrderMark) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QString path = dir.filePath(QStringLiteral("list.csv"));
  MainWindowServices services{library, messenger, opener, nullptr, nullptr};
  // Supplies the path in place of a file chooser, which would wait for a user. MakeWindow has no
  // parameter for this, so the services are put together here.
  services.chooseExportFile = [path](QWidget*) { return path; };
  window = std::make_unique<CBrenlowDlg>(services);
  Click(1008);
  // The name holds a comma and quotes on purpose. In the CSV the field has to be enclosed in
  // quotes with each inner quote doubled: hall, "east" becomes "hall, ""east""".
  Capture({CurrentEntry(1, "hall, \"east\""), CurrentEntry(2, "yard")});
  QTest::keyClicks(Find(), "hall");
  Action("exportCsv")->trigger();

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray bytes = file.readAll();
  ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
  // Skips the three bytes of the byte order mark, which would otherwise stick to the first
  // heading.
  QStringList lines = QString::fromUtf8(bytes.mid(3)).split(QStringLiteral("\r\n"));
  ASSERT_EQ(lines.size(), 3);  // heading, the one shown row, and the end after the last CRLF
  EXPECT_EQ(
      lines[0],
      QString::fromUtf8("设备类型,IP地址,子网掩码,网关,MAC地址,版本,设备名称,DNS,协议,网卡,状态"));
  // All eleven columns are exported, hidden or not. The line ends in a comma because the last
  // field, the state, is empty for this device.
  EXPECT_EQ(
      lines[1],
      QString::fromUtf8("IP摄像机,192.168.1.1,255.255.255.0,192.168.1.254,00:1a:2b:3c:4d:01,V2.1.1,"
                        "\"hall, \"\"east\"\"\",8.8.4.4,新版,eth-a,"));
  EXPECT_TRUE(lines[2].isEmpty());
  EXPECT_TRUE(Status().contains(QString::fromUtf8("已导出 1 台")));

  QString error;
  // The folder "missing" does not exist, so the file cannot be created; the call has to return
  // false and give a reason.
  EXPECT_FALSE(window->ExportCsv(dir.filePath(QStringLiteral("missing/list.csv")), &error));
  EXPECT_FALSE(error.isEmpty());
}

// ---- adapters ----

TEST_F(MainWindowExtrasTest, EveryAdapterSearchesAllAndASetGoesOutOnTheRowsAdapter) {
  // Entries 0 and 1 are the two adapters; the entry for all of them comes after the last one.
  Control<QComboBox>(1038)->setCurrentIndex(2);  // 全部网卡
  Click(1008);
  // Both adapters are opened, filtered and capturing before the first probe leaves, so an early
  // reply on either one is not lost.
  EXPECT_EQ(library.calls, (Strings{"ListAdapters", "OpenAdapter(0)",
                                    "SetCaptureFilter(0,ether proto 0x8333)", "StartCapture(0,17)",
                                    "OpenAdapter(1)", "SetCaptureFilter(1,ether proto 0x8333)",
                                    "StartCapture(1,17)", "SendFrame(0,148)", "SendFrame(0,66)",
                                    "SendFrame(1,148)", "SendFrame(1,66)"}));
  CaptureOn(0, {CurrentEntry(1)}, kPcMacA);
  CaptureOn(1, {CurrentEntry(2)}, kPcMacB);
  EXPECT_EQ(Column(9), QStringList({"eth-a", "eth-b"}));
  SelectViewRows({1});
  Click(1009);
  ASSERT_EQ(opener.opened.size(), 1u);
  // The combo box still stands on all adapters; the 1 comes from the selected row, whose reply was
  // captured on eth-b.
  EXPECT_EQ(opener.opened[0].adapter, 1);
  // One request sequence counter for the window: each adapter's probe took
  // the next number, and the dialog's request takes the one after.
  EXPECT_EQ(ProbeSequences(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(opener.opened[0].nextSequence, 2u);

  // Back to one adapter: the other closes, the chosen one captures on.
  library.calls.clear();
  Control<QComboBox>(1038)->setCurrentIndex(0);
  Click(1007);
  // Adapter 0 is already capturing, so it is neither opened nor started again. Button 1007 sends
  // just the 148-byte probe, without the 66-byte frame.
  EXPECT_EQ(library.calls, (Strings{"CloseAdapter(1)", "SendFrame(0,148)"}));
  // Clearing the call log did not touch the list of sent frames, so the two earlier probes are
  // still counted before the new one.
  EXPECT_EQ(ProbeSequences(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(MainWindowExtrasTest, RefreshClosesTheCaptureAndListsTheAdaptersAgain) {
  Control<QComboBox>(1038)->setCurrentIndex(1);
  Click(1008);
  Capture({CurrentEntry(1)}, kPcMacB);
  library.SetAdapters({RecordingPacketLibrary::MakeAdapter(kPcMacA, "eth-a"),
                       RecordingPacketLibrary::MakeAdapter(kPcMacB, "eth-b"),
                       RecordingPacketLibrary::MakeAdapter({0x02, 0, 0, 0, 0x0c, 0x03}, "usb-c")});
  library.calls.clear();
  window->findChild<QPushButton*>(QStringLiteral("refreshAdapters"))->click();
  // The open capture is closed before the adapters are listed again, so none is left running on an
  // entry of the old list.
  EXPECT_EQ(library.calls, (Strings{"CloseAdapter(1)", "ListAdapters"}));
  EXPECT_EQ(window->Model().rowCount(), 0);
  QComboBox* combo = Control<QComboBox>(1038);
  // Three adapters and the entry for all of them.
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(2), QStringLiteral("usb-c(usb-c detail)"));
  EXPECT_EQ(combo->currentIndex(), 1);  // the chosen adapter stays chosen
  EXPECT_TRUE(Status().contains(QString::fromUtf8("网卡列表已刷新")));
}

TEST_F(MainWindowExtrasTest, AFailedOpenSaysWhetherTheCaptureRightIsMissing) {
  library.failOpen = true;
  for (bool right : {false, true}) {
    SCOPED_TRACE(right);
    // The window asks for the right through a callback that reads this member, so one window
    // serves both rounds.
    captureRight = right;
    messenger.Clear();
    // Starts each round without a capture, so the click has to try opening the adapter again.
    window->GetDiscovery().CloseCapture();
    Click(1008);
    ASSERT_EQ(messenger.Texts(), Strings{"打开网络设备失败"});
    std::string detail = messenger.Details().at(0);
    // The setcap advice has to appear exactly when the right is missing; with the right present it
    // would mislead.
    EXPECT_EQ(detail.find("setcap cap_net_raw,cap_net_admin+eip") != std::string::npos, !right)
        << detail;
  }
}

TEST_F(MainWindowExtrasTest, EveryAdapterFailingToOpenIsToldOnceWithItsCause) {
  library.failOpen = true;
  captureRight = false;
  Control<QComboBox>(1038)->setCurrentIndex(2);  // 全部网卡
  Click(1008);
  ASSERT_EQ(messenger.Texts(), Strings{"打开网络设备失败"}) << "one box for both adapters";
  EXPECT_NE(messenger.Details().at(0).find("setcap"), std::string::npos);
}

// ---- window ----

TEST_F(MainWindowExtrasTest, TheWindowGrowsFromTheTemplateSizeWithTheCommandsAnchored) {
  window->show();
  // The template is given in dialog units. Converting them with the window's own font keeps the
  // expected pixels right whatever font is in use.
  DialogUnits units(window->font());
  EXPECT_EQ(window->minimumSize(), units.Size(619, 252));
  EXPECT_EQ(window->size(), units.Size(619, 252));
  window->resize(window->width() + 200, window->height() + 100);
  // The list's top left corner stays put while its right and bottom edges take up the whole growth
  // of 200 by 100. The buttons only move right, and the find box moves down.
  EXPECT_EQ(List()->geometry(), units.Rect(7, 7, 484, 218).adjusted(0, 0, 200, 100));
  EXPECT_EQ(Control(1008)->geometry(), units.Rect(494, 36, 112, 15).translated(200, 0));
  EXPECT_EQ(Control<QComboBox>(1038)->x(), units.X(495) + 200);
  EXPECT_EQ(Find()->y(), units.Y(229) + 100);
  window->resize(units.Size(619, 252));
  // Back at the template size the geometry is exact again, so resizing leaves no drift behind.
  EXPECT_EQ(List()->geometry(), units.Rect(7, 7, 484, 218));
  EXPECT_EQ(Control(1009)->geometry(), units.Rect(495, 53, 111, 15));
}

TEST_F(MainWindowExtrasTest, ANarrowScreenLetsTheWindowShrinkToIt) {
  MainWindowServices services{library, messenger, opener, nullptr, nullptr};
  // Stands in for the real screen, so the result does not depend on the machine running the test.
  services.screenRoom = QSize(1008, 720);
  auto narrow = std::make_unique<CBrenlowDlg>(services);
  DialogUnits units(narrow->font());
  // With a font that makes the template wider than 1008 pixels the minimum drops to 1008; with a
  // smaller one the template width remains the minimum.
  EXPECT_EQ(narrow->minimumWidth(), std::min(1008, units.X(619)));
  EXPECT_LE(narrow->width(), 1008);
  // The commands stay inside the window.
  EXPECT_LE(narrow->findChild<QPushButton*>(QStringLiteral("1008"))->geometry().right(),
            narrow->width());
}

TEST_F(MainWindowExtrasTest, SizeAndColumnsAreRememberedInTheGivenSettings) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QSettings settings(dir.filePath(QStringLiteral("brenlow.ini")), QSettings::IniFormat);
  window = MakeWindow(&settings);
  window->show();
  window->resize(window->width() + 120, window->height() + 60);
  Header()->resizeSection(DeviceListModel::kVersion, 333);
  Header()->setSectionHidden(DeviceListModel::kDnsServer, false);
  QSize size = window->size();
  // The window saves its layout as it is destroyed, so it has to go before the next one is built
  // and reads the settings.
  window.reset();

  window = MakeWindow(&settings);
  EXPECT_EQ(window->size(), size);
  EXPECT_EQ(Header()->sectionSize(DeviceListModel::kVersion), 333);
  EXPECT_FALSE(Header()->isSectionHidden(DeviceListModel::kDnsServer));
  // Sorting is not part of the remembered layout: the new window starts in arrival order.
  EXPECT_EQ(window->View().SortColumn(), -1);
  // An operator's width is not refitted.
  Click(1008);
  DeviceEntry longVersion = CurrentEntry(1);
  WriteText(longVersion.versionText, "V5.2.1 build 240310 (24-03-10)");
  Capture({longVersion});
  EXPECT_EQ(Header()->sectionSize(DeviceListModel::kVersion), 333);
  window.reset();  // before the settings it writes to
}

TEST_F(MainWindowExtrasTest, NoButtonIsDrawnAsDefault) {
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->objectName().toStdString());
    EXPECT_FALSE(button->isDefault());
    // Checked as well as isDefault, because an auto-default button in a dialog turns into the
    // default one when it gets the focus.
    EXPECT_FALSE(button->autoDefault());
  }
}

}  // namespace
}  // namespace brenlow::testing
