// The main window: template 102, initialisation, the search commands and
// the command handlers on the selected row.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTest>
#include <QTreeView>

#include "tests/gui/gui_fixtures.h"
#include "widgets/dialog_units.h"

namespace brenlow::testing {
namespace {

using Strings = std::vector<std::string>;

// Drives the main window through its child controls and checks what reaches three recorders: the
// capture library's call log, the messenger's texts and the opener's list of dialogs. Controls are
// found by number, so a click runs the window's own handler. A search click opens the chosen
// adapter and sends probes; captured entries then become rows, and the row commands read the
// selection. The logs grow across clicks, so tests clear them before the step they measure.
class MainWindowTest : public MainWindowFixture {
 protected:
  QTreeView* List() const { return Control<QTreeView>(1002); }
  QComboBox* Combo() const { return Control<QComboBox>(1038); }

  // Replaces the selection with the given view rows. The flags carry no Clear, so each pass adds a
  // row, and an empty list leaves nothing selected. Indexes come from View(), the model the list
  // displays, because a selection model works on indexes of its own model.
  void Select(std::initializer_list<int> rows) {
    QItemSelectionModel* selection = List()->selectionModel();
    selection->clearSelection();
    for (int row : rows) {
      selection->select(window->View().index(row, 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
};

// ---- template 102 and initialisation ----

TEST_F(MainWindowTest, TemplateControlsHaveTheirCaptionsPlacesAndVisibility) {
  // Positions and sizes are in dialog units, not pixels; DialogUnits converts them before the
  // comparison.
  struct Row {
    int id;
    const char* caption;
    int x, y, cx, cy;
    bool shown;
  };
  const Row rows[] = {
      {1003, "搜索", 494, 215, 112, 15, false},      {1004, "设置", 495, 200, 111, 15, false},
      {1005, "初始化设备", 495, 72, 111, 15, false}, {1006, "设置", 495, 130, 111, 15, false},
      {1007, "搜索", 494, 110, 112, 15, false},      {1008, "搜索", 494, 36, 112, 15, true},
      {1009, "设置", 495, 53, 111, 15, true},
  };
  // Dialog units scale with the font, so the expected pixels are computed from the window's own
  // font and no pixel value is written into the test.
  DialogUnits units(window->font());
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("IP摄像机自动检测"));
  EXPECT_EQ(window->size(), units.Size(619, 252));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    QPushButton* button = Control(row.id);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QString::fromUtf8(row.caption));
    EXPECT_EQ(button->geometry(), units.Rect(row.x, row.y, row.cx, row.cy));
    // isHidden tells whether the button itself was hidden. isVisible would also be false for the
    // shown buttons while the window is not on screen.
    EXPECT_EQ(button->isHidden(), !row.shown);
  }
  EXPECT_EQ(List()->geometry(), units.Rect(7, 7, 484, 218));
  EXPECT_FALSE(List()->isHidden());
  // Only the corner and the width of the combo box are compared; the 160 in the rectangle takes no
  // part in the check.
  EXPECT_EQ(Combo()->geometry().topLeft(), units.Rect(495, 19, 111, 160).topLeft());
  EXPECT_EQ(Combo()->width(), units.X(111));

  QStringList groups;
  for (QGroupBox* group : window->findChildren<QGroupBox*>()) {
    EXPECT_TRUE(group->isHidden());
    groups << group->title();
  }
  // Sorting removes any dependence on the order in which findChildren returns the boxes. QString
  // compares by code unit, so 新 (U+65B0) comes before 老 (U+8001).
  groups.sort();
  EXPECT_EQ(groups,
            QStringList({QString::fromUtf8("新版搜索协议"), QString::fromUtf8("老版搜索协议")}));
  // findChild without a name returns the first label it meets, so this relies on that label being
  // the adapter caption.
  QLabel* label = window->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QString::fromUtf8("网卡"));
  EXPECT_EQ(label->geometry(), units.Rect(495, 7, 15, 8));
}

TEST_F(MainWindowTest, InitialisationListsAdaptersAndSetsUpTheList) {
  EXPECT_EQ(library.calls, Strings{"ListAdapters"});  // nothing opened yet
  // The adapters in table order (the combo index is the adapter index),
  // then the entry that searches them all.
  ASSERT_EQ(Combo()->count(), 3);
  EXPECT_EQ(Combo()->itemText(0), QStringLiteral("eth-a(eth-a detail)"));
  EXPECT_EQ(Combo()->itemText(1), QStringLiteral("eth-b(eth-b detail)"));
  EXPECT_EQ(Combo()->itemText(2), QString::fromUtf8("全部网卡"));
  EXPECT_EQ(Combo()->currentIndex(), 0);
  // The search goes by the text in the box, which the user may type, so the box has to stay
  // editable.
  EXPECT_TRUE(Combo()->isEditable());

  const char* headings[] = {"设备类型", "IP地址", "子网掩码", "网关", "MAC地址", "版本"};
  const int widths[] = {120, 130, 130, 130, 190, 140};
  ASSERT_EQ(window->Model().columnCount(), 6);
  // The column number ties heading, width and model column together: column 4 is the MAC address
  // and is 190 wide.
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(window->Model().headerData(c, Qt::Horizontal).toString(),
              QString::fromUtf8(headings[c]));
    EXPECT_EQ(List()->header()->sectionSize(c), widths[c]);
  }
  // families() holds the names that were asked for, not the font found, so this passes on a
  // machine without that font. value(0) gives an empty string if the list is empty.
  EXPECT_EQ(List()->font().families().value(0), QString::fromUtf8("新宋体"));
  EXPECT_EQ(List()->font().pointSize(), 13);
  EXPECT_EQ(List()->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(List()->selectionMode(), QAbstractItemView::ExtendedSelection);
  // With this hint on, Qt emits activated on a single click. Dialogs must therefore hang on the
  // double click, which the last test of this file guards.
  EXPECT_EQ(
      List()->style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, List()),
      1);
  EXPECT_EQ(window->ExecutableDirectory(),
            QFileInfo(QCoreApplication::applicationFilePath()).absolutePath().toStdString());
  // The combo box already shows index 0, but -1 says that no adapter is in use until a search
  // opens one.
  EXPECT_EQ(window->GetDiscovery().CurrentAdapter(), -1);
}

// ---- searches ----

TEST_F(MainWindowTest, SearchCommandsOpenTheSelectedAdapterAndSendTheirProbes) {
  // One search button and the lengths its probes must have, in sending order: 1008 sends 148 and
  // then 66.
  struct Case {
    int id;
    std::vector<int32_t> lengths;
  };
  // 1003 has to stay last: the sent frames are cleared on each pass, and the check after the loop
  // reads the single frame this case leaves behind.
  const Case cases[] = {{1008, {148, 66}}, {1007, {148}}, {1003, {66}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    window->GetDiscovery().CloseCapture();  // each search opens the adapter afresh
    // Cleared after CloseCapture, so that the closing of the previous adapter does not appear in
    // the expected calls.
    library.calls.clear();
    library.sent.clear();
    Click(c.id);
    // Filter and capture are in place before the first probe leaves, so that a quick reply is not
    // missed.
    Strings expected = {"OpenAdapter(0)", "SetCaptureFilter(0,ether proto 0x8333)",
                        "StartCapture(0,17)"};
    for (int32_t length : c.lengths)
      expected.push_back("SendFrame(0," + std::to_string(length) + ")");
    EXPECT_EQ(library.calls, expected);
    EXPECT_TRUE(messenger.Texts().empty());
  }
  // The legacy-only probe is 66 zero bytes; the combined search repeats the
  // search probe's first 66 bytes.
  ASSERT_EQ(library.sent.size(), 1u);
  // The first 14 bytes, the length of an Ethernet header, are skipped. SendFrame logs 66 for this
  // frame, so the logged length counts only what follows them.
  EXPECT_EQ(std::vector<uint8_t>(library.sent[0].bytes.begin() + 14, library.sent[0].bytes.end()),
            std::vector<uint8_t>(66, 0));
}

TEST_F(MainWindowTest, SearchEmptiesTheListBeforeRefusingTextThatMatchesNoAdapter) {
  Click(1008);
  Capture({CurrentEntry(1), CurrentEntry(2)});
  ASSERT_EQ(window->Model().rowCount(), 2);
  // From here the log must stay empty, which shows that a refused search does not touch the
  // library.
  library.calls.clear();

  Combo()->setEditText(QStringLiteral("eth-z(nothing)"));
  Click(1008);
  EXPECT_EQ(window->Model().rowCount(), 0);
  EXPECT_FALSE(window->Model().Entry(0));
  EXPECT_EQ(messenger.Texts(), Strings{"请选择网络设备"});
  EXPECT_TRUE(library.calls.empty());

  // Typing an entry's exact text selects that adapter.
  messenger.Clear();
  // setEditText leaves the current index at 0, so getting adapter 1 below proves that the text
  // decides and not the index.
  Combo()->setEditText(QStringLiteral("eth-b(eth-b detail)"));
  Click(1003);
  EXPECT_TRUE(messenger.Texts().empty());
  EXPECT_EQ(window->GetDiscovery().CurrentAdapter(), 1);
}

class NoAdapterTest : public MainWindowFixture {
 protected:
  // Hands the fixture an empty adapter list.
  NoAdapterTest() : MainWindowFixture({}) {}
};

TEST_F(NoAdapterTest, EverySearchAsksForAnAdapter) {
  // Without adapters even the entry that searches them all is left out, so no text can match.
  EXPECT_EQ(Control<QComboBox>(1038)->count(), 0);
  for (int id : {1008, 1007, 1003}) Click(id);
  // Round brackets build three copies of the text, one for each click.
  EXPECT_EQ(messenger.Texts(), Strings(3, "请选择网络设备"));
  EXPECT_EQ(library.calls, Strings{"ListAdapters"});
}

TEST_F(MainWindowTest, ASecondSearchKeepsTheAdapterAndAnotherAdapterClosesTheFirst) {
  Click(1008);
  library.calls.clear();
  Click(1008);
  // The extra brackets are needed because the preprocessor would split the macro argument at the
  // comma inside the braces.
  EXPECT_EQ(library.calls, (Strings{"SendFrame(0,148)", "SendFrame(0,66)"}));

  library.calls.clear();
  // Setting the index also updates the text of an editable box, so the next search sees eth-b.
  Combo()->setCurrentIndex(1);
  Click(1007);
  // The old adapter is closed before the new one is opened, and the full opening sequence runs
  // again for index 1.
  EXPECT_EQ(library.calls,
            (Strings{"CloseAdapter(0)", "OpenAdapter(1)", "SetCaptureFilter(1,ether proto 0x8333)",
                     "StartCapture(1,17)", "SendFrame(1,148)"}));
}

TEST_F(MainWindowTest, AFailedOpenIsReportedOnceAndTheProbesStillGoOut) {
  library.failOpen = true;
  Click(1008);
  Click(1008);
  EXPECT_EQ(messenger.Texts(), Strings{"打开网络设备失败"});
  // Two clicks give one OpenAdapter, so the second search does not retry. After the failed open
  // neither the filter nor the capture is set up, yet both probes go out on each click.
  EXPECT_EQ(library.calls, (Strings{"ListAdapters", "OpenAdapter(0)", "SendFrame(0,148)",
                                    "SendFrame(0,66)", "SendFrame(0,148)", "SendFrame(0,66)"}));
}

TEST_F(MainWindowTest, RepliesBecomeRowsAndASearchStartsAgainFromRowZero) {
  Click(1008);
  Capture({CurrentEntry(1), LegacyEntry(2), CurrentEntry(1)});  // the duplicate MAC is dropped
  ASSERT_EQ(window->Model().rowCount(), 2);
  auto cell = [&](int row, int column) {
    return window->Model().index(row, column).data().toString();
  };
  EXPECT_EQ(cell(0, 0), QString::fromUtf8("IP摄像机"));
  EXPECT_EQ(cell(0, 1), QStringLiteral("192.168.1.1"));
  EXPECT_EQ(cell(0, 2), QStringLiteral("255.255.255.0"));
  EXPECT_EQ(cell(0, 3), QStringLiteral("192.168.1.254"));
  EXPECT_EQ(cell(0, 4), QStringLiteral("00:1a:2b:3c:4d:01"));
  EXPECT_EQ(cell(0, 5), QStringLiteral("V2.1.1"));
  EXPECT_EQ(cell(1, 0), QStringLiteral("3512"));
  // A legacy entry has no gateway to show, so its cell is empty.
  EXPECT_EQ(cell(1, 3), QString());

  Click(1008);
  EXPECT_EQ(window->Model().rowCount(), 0);
  Capture({CurrentEntry(7)});
  // The new reply lands in row 0, so numbering restarts after the list is emptied.
  EXPECT_EQ(cell(0, 4), QStringLiteral("00:1a:2b:3c:4d:07"));
}

// ---- command handlers on the selected row ----

enum class RowKind { kLegacy, kCurrent, kCurrentNamedUnknown, kNone };
// The values index the array of names in Name, so both must keep the same order: kSetCurrent1006
// is 2 and picks the third string. RowKind follows the same rule.
enum class Command { kSet1009, kDoubleClick, kSetCurrent1006, kChangeIp1004, kInit1005 };

// One command on one kind of row with its outcome. legacyRecord chooses whether the opened info or
// entry is compared, and has no effect when dialog is empty.
struct HandlerCase {
  Command command;
  RowKind row;
  const char* dialog;   // what opens, "" for nothing
  bool legacyRecord;    // opened with ToLegacyDeviceInfo of the entry
  const char* message;  // what is said, "" for nothing
};

// Builds the suffix of the test name from both enums, for example Init1005_NoSelection. gtest
// wants suffixes to be unique and made of letters, digits and underscores, so each pair may stand
// only once in the table.
std::string Name(const HandlerCase& c) {
  static const char* commands[] = {"Set1009", "DoubleClick", "SetCurrent1006", "ChangeIp1004",
                                   "Init1005"};
  static const char* rows[] = {"Legacy", "Current", "CurrentNamedUnknown", "NoSelection"};
  return std::string(commands[static_cast<int>(c.command)]) + "_" + rows[static_cast<int>(c.row)];
}

// Five commands times four kinds of row. 1009 and the double click choose the dialog by row, 1006
// refuses what is not current, and 1004 and 1005 open the same dialog for each kind. A current
// entry named "unknown" is treated as legacy by the commands that tell the two apart.
const HandlerCase kHandlerCases[] = {
    {Command::kSet1009, RowKind::kLegacy, "ChangeIP", true, ""},
    {Command::kSet1009, RowKind::kCurrent, "NetSet", false, ""},
    {Command::kSet1009, RowKind::kCurrentNamedUnknown, "ChangeIP", true, ""},
    {Command::kSet1009, RowKind::kNone, "", false, ""},
    {Command::kDoubleClick, RowKind::kLegacy, "ChangeIP", true, ""},
    {Command::kDoubleClick, RowKind::kCurrent, "NetSet", false, ""},
    {Command::kDoubleClick, RowKind::kCurrentNamedUnknown, "ChangeIP", true, ""},
    {Command::kDoubleClick, RowKind::kNone, "", false, ""},
    {Command::kSetCurrent1006, RowKind::kLegacy, "", false, "当前只支持最新协议的ipc"},
    {Command::kSetCurrent1006, RowKind::kCurrent, "NetSet", false, ""},
    {Command::kSetCurrent1006, RowKind::kCurrentNamedUnknown, "", false, "当前只支持最新协议的ipc"},
    {Command::kSetCurrent1006, RowKind::kNone, "", false, ""},
    {Command::kChangeIp1004, RowKind::kLegacy, "ChangeIP", true, ""},
    {Command::kChangeIp1004, RowKind::kCurrent, "ChangeIP", true, ""},
    {Command::kChangeIp1004, RowKind::kCurrentNamedUnknown, "ChangeIP", true, ""},
    {Command::kChangeIp1004, RowKind::kNone, "", false, ""},
    {Command::kInit1005, RowKind::kLegacy, "Init", true, ""},
    {Command::kInit1005, RowKind::kCurrent, "Init", true, ""},
    {Command::kInit1005, RowKind::kCurrentNamedUnknown, "Init", true, ""},
    {Command::kInit1005, RowKind::kNone, "", false, ""},
};

class HandlerTest : public MainWindowTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerTest, ActsOnTheLowestSelectedRow) {
  const HandlerCase& c = GetParam();
  // Rows 0 and 1 are decoys; the row under test is row 2, and row 3 is
  // selected too, so only the lowest selected row may be used.
  Click(1008);
  // The subject is captured third and so becomes row 2. Its number 3 differs from 1, 2 and 4,
  // otherwise it would be dropped as a duplicate MAC.
  DeviceEntry subject = c.row == RowKind::kLegacy                ? LegacyEntry(3)
                        : c.row == RowKind::kCurrentNamedUnknown ? CurrentEntry(3, "unknown")
                                                                 : CurrentEntry(3);
  Capture({CurrentEntry(1), LegacyEntry(2), subject, CurrentEntry(4)});
  ASSERT_EQ(window->Model().rowCount(), 4);
  // The mouse cases need a laid-out list, since visualRect and the viewport height give the points
  // to click.
  window->show();
  if (c.row == RowKind::kNone) {
    Select({});
  } else {
    // The higher row is selected first, so a handler that took the first row selected would open
    // row 3 and fail.
    Select({3, 2});
  }
  messenger.Clear();

  switch (c.command) {
    case Command::kSet1009:
      Click(1009);
      break;
    case Command::kSetCurrent1006:
      Click(1006);
      break;
    case Command::kChangeIp1004:
      Click(1004);
      break;
    case Command::kInit1005:
      Click(1005);
      break;
    case Command::kDoubleClick: {
      QWidget* viewport = List()->viewport();
      // Three pixels above the bottom edge lies below the four rows, so this click hits no item.
      QPoint where = c.row == RowKind::kNone
                         ? QPoint(5, viewport->height() - 3)  // below the rows
                         : List()->visualRect(window->View().index(2, 1)).center();
      // A double click is a click (which selects the row under the
      // pointer) followed by the double-click event.
      QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, where);
      QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, where);
      break;
    }
  }

  Strings expectedMessages;
  if (*c.message) expectedMessages.push_back(c.message);
  // Compared before the early return below, so cases that open no dialog have their messages
  // checked too.
  EXPECT_EQ(messenger.Texts(), expectedMessages);
  if (!*c.dialog) {
    EXPECT_TRUE(opener.opened.empty());
    return;
  }
  ASSERT_EQ(opener.opened.size(), 1u);
  const RecordingOpener::Opened& opened = opener.opened[0];
  EXPECT_EQ(opened.dialog, c.dialog);
  if (c.legacyRecord) {
    ASSERT_TRUE(opened.info);
    LegacyDeviceInfo expected = ToLegacyDeviceInfo(subject);
    // The comparison covers the whole record, including bytes after the end of a text, so
    // converting the same entry twice must give identical bytes.
    EXPECT_EQ(std::memcmp(&*opened.info, &expected, sizeof expected), 0);
  } else {
    ASSERT_TRUE(opened.entry);
    // NetSet receives the captured entry itself, unconverted and equal byte for byte.
    EXPECT_EQ(std::memcmp(&*opened.entry, &subject, sizeof subject), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerTest, ::testing::ValuesIn(kHandlerCases),
                         [](const ::testing::TestParamInfo<HandlerCase>& info) {
                           return Name(info.param);
                         });

TEST_F(MainWindowTest, ItemChangesAndSingleClicksOpenNothing) {
  Click(1008);
  Capture({CurrentEntry(1)});
  window->show();
  QTest::mouseClick(List()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    List()->visualRect(window->View().index(0, 0)).center());
  // Proves that the click reached the row; without this, a click that missed would satisfy the two
  // checks below as well.
  EXPECT_TRUE(List()->selectionModel()->isRowSelected(0, QModelIndex()));
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(messenger.Texts().empty());
}

}  // namespace
}  // namespace brenlow::testing
