// CDlgInit as widgets on the offscreen platform, against a scripted
// loopback peer: template 131, opening, the buttons' wiring, the keys and
// the close guard.
#include "dialogs/dlg_init.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/provisioning/init_fixture.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/scratch_directory.h"
#include "widgets/dialog_units.h"

namespace brenlow::testing {
namespace {

using Strings = std::vector<std::string>;

// Runs the dialog against a scripted peer. A test first lays down the script and calls Start, then
// makes and shows the dialog, clicks, and calls Finish to read what the peer received. Showing is
// what logs in, so the script has to be ready by then.
class DlgInitTest : public ::testing::Test {
 protected:
  // A dialog on the peer's address; nothing is sent until it is shown.
  std::unique_ptr<CDlgInit> MakeDialog() {
    InitSessionOptions options = PeerOptions();
    // Both counter files go into the scratch directory, so each test starts without a stored
    // count.
    options.macFiles.counterFile = scratch.path() / "mac_set.ini";
    options.macFiles.backupFile = scratch.path() / "backup" / "mac_set_bk.ini";
    return std::make_unique<CDlgInit>(DeviceAt(peer.Address(), peer.Port()), std::move(options),
                                      messenger);
  }
  // The script of a device that accepts the login and answers the device
  // information with model ABC and serial number 123.
  void AcceptLogin() {
    // The answers stand in the order the dialog asks: login first, then device information. Start
    // is left to the test, which can append further answers.
    peer.Accept()
        .Answer(LoginAccepted(SummaryOf(60001)))
        .Answer(ControlMessage(kCmdGetDeviceInfo, DeviceInfoBody(632, "ABC", "123")));
  }
  void RefuseLogin() { peer.Accept().Answer(StatusWordReply(kCmdLogin, 1)); }
  // Requests after the login, once the dialog is gone and the script ended.
  std::vector<PeerMessage> Finish() {
    // The dialog goes first, because the script's AwaitClose step waits for its connection to end.
    dialog.reset();
    EXPECT_TRUE(peer.Finish()) << "the peer's script did not complete";
    std::vector<PeerMessage> requests = peer.Requests();
    // Drops the login, so index 0 is the device information request after an accepted login. The
    // check is needed because erasing from an empty vector is undefined.
    if (!requests.empty()) requests.erase(requests.begin());
    return requests;
  }

  // Looks the control up by its id as object name. A missing one records a failure and returns
  // null, so callers that use the result directly rely on the id being right.
  template <class W = QPushButton>
  W* Control(int id) const {
    W* widget = dialog->findChild<W*>(QString::number(id));
    EXPECT_NE(widget, nullptr) << "control " << id;
    return widget;
  }
  QLineEdit* EditOf(int id) const { return Control<QLineEdit>(id); }
  std::string Text(int id) const { return EditOf(id)->text().toStdString(); }

  ScriptedPeer peer;
  ScratchDirectory scratch;
  RecordingMessenger messenger;
  // Declared last and so destroyed first, while the messenger and the peer it uses still exist.
  std::unique_ptr<CDlgInit> dialog;
};

TEST_F(DlgInitTest, Template131) {
  // Made but never shown, so this test needs no script.
  dialog = MakeDialog();
  // Position and size are in dialog units, converted below with the dialog's own font. A null
  // caption marks an edit, whose text is not compared.
  struct Row {
    int id;
    const char* caption;  // push buttons only
    int x, y, cx, cy;
    bool shown;
  };
  const Row rows[] = {
      {1009, nullptr, 59, 87, 148, 14, true},      {1006, nullptr, 40, 196, 167, 22, true},
      {1008, "提交", 249, 206, 51, 14, true},      {1010, "自动", 249, 186, 52, 14, true},
      {1011, "校时", 7, 39, 31, 14, true},         {1012, "qeb校时", 47, 39, 33, 14, false},
      {1018, "坏点校正", 89, 39, 35, 14, false},   {1020, "提交", 245, 136, 59, 14, true},
      {1019, nullptr, 55, 26, 152, 14, true},      {1023, "wide", 360, 56, 39, 14, true},
      {1024, "flangeback", 404, 56, 39, 14, true}, {1025, "tele", 452, 56, 39, 14, true},
      {1026, "自动聚焦", 363, 98, 39, 14, true},   {1027, "near", 364, 141, 39, 14, true},
      {1028, "far", 426, 141, 39, 14, true},       {1029, "开始校正", 364, 20, 50, 14, true},
      {1030, "结束校正", 428, 20, 50, 14, true},   {1031, "提交", 398, 175, 50, 14, true},
      {1032, "复位", 352, 216, 50, 14, true},      {1033, "启动测试", 354, 248, 50, 14, true},
      {1034, "停止测试", 354, 271, 50, 14, true},  {1022, "重新启动", 73, 273, 60, 14, true},
      {1035, "提交", 243, 27, 60, 14, true},       {1036, "提交", 243, 86, 60, 14, true},
  };
  DialogUnits units(dialog->font());
  // The template's caption; the device it works on is named on the detail line.
  EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("初始化"));
  auto* detail = dialog->findChild<QLabel*>(QStringLiteral("detail"));
  ASSERT_NE(detail, nullptr);
  EXPECT_FALSE(detail->isHidden());
  EXPECT_TRUE(detail->text().startsWith(
      QString::fromUtf8("设备 %1（%2）")
          .arg(QString::fromStdString(peer.Address()), QString::fromUtf8(kDeviceMacText))))
      << detail->text().toStdString();
  EXPECT_EQ(dialog->size(), units.Size(527, 306));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    QWidget* widget = Control<QWidget>(row.id);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), units.Rect(row.x, row.y, row.cx, row.cy));
    // isHidden() and not isVisible(): before the dialog is shown no child is visible, but only
    // those hidden on purpose report isHidden().
    EXPECT_EQ(widget->isHidden(), !row.shown);
    if (row.caption) {
      EXPECT_EQ(Control(row.id)->text(), QString::fromUtf8(row.caption));
    }
  }
  // The combo's template height is its open list's; the closed box keeps
  // the template's place and width.
  QComboBox* combo = Control<QComboBox>(1013);
  // Only the corner matters here, so the rectangle is given no size.
  EXPECT_EQ(combo->pos(), units.Rect(56, 138, 0, 0).topLeft());
  EXPECT_EQ(combo->width(), units.X(152));
  EXPECT_TRUE(combo->isEditable());

  QStringList groups;
  for (QGroupBox* box : dialog->findChildren<QGroupBox*>()) groups << box->title();
  // Both lists are sorted, since the order in which the boxes were created does not matter. A
  // missing or extra box still shows.
  groups.sort();
  QStringList expected =
      QString::fromUtf8(
          "摄像机类型,数据校正,移动至,自动聚焦,手动聚焦聚焦,后焦摄像机复位,mac,型号,序列号")
          .split(',');
  expected.sort();
  EXPECT_EQ(groups, expected);
  EXPECT_FALSE(dialog->Session().Connection().IsConnected());  // nothing before it shows
}

TEST_F(DlgInitTest, FailedLoginKeepsTheDialogOpenAndEveryCommandFails) {
  RefuseLogin();
  peer.AwaitClose().Start();
  dialog = MakeDialog();
  dialog->show();
  // The login runs inside show(), so its message can be checked at once.
  EXPECT_EQ(messenger.Texts(), Strings{"登录失败!"});
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(Text(1006), kDeviceMacText);
  EXPECT_EQ(Text(1009), "");
  EXPECT_EQ(Text(1019), "");
  QFont macFont = EditOf(1006)->font();
  EXPECT_EQ(macFont.pointSize(), 20);
  EXPECT_EQ(macFont.families().value(0), QString::fromUtf8("新宋体"));

  // Clears the login message, so the list below holds only what the clicks cause.
  messenger.Clear();
  // Model and serial number are filled in, so the two refusals cannot come from blank edits.
  EditOf(1019)->setText("IPC-X");
  EditOf(1009)->setText("SN1");
  // Eleven clicks give eleven messages in the same order: 1035 and 1036 report the missing login,
  // 1011 and 1012 the failed time setting, and so on to 1020, which asks for a camera type. 1012
  // and 1018 are hidden, but click() works on hidden buttons too.
  for (int id : {1035, 1036, 1011, 1012, 1018, 1022, 1029, 1030, 1008, 1010, 1020})
    Control(id)->click();
  EXPECT_EQ(messenger.Texts(),
            (Strings{"设备没有登录，无法初始化!", "设备没有登录，无法初始化!", "设置时间失败!",
                     "设置时间失败!", "校正失败!", "重启失败!", "启动校正失败!", "请先启动矫正!",
                     "初始化mac失败", "获取MAC地址失败", "请选择摄像机类型"}));
  EXPECT_TRUE(Finish().empty());  // nothing after the refused login
}

// ---- beyond the template: the connection's state, the cause of a failed
// login and a second attempt ----

TEST_F(DlgInitTest, AFailedLoginShowsItsCauseAndReconnectLogsIn) {
  // The script covers two connections. The AwaitClose between them means the failed login has to
  // drop its connection before the second attempt can be accepted.
  RefuseLogin();
  peer.AwaitClose();
  AcceptLogin();
  peer.AwaitClose().Start();
  dialog = MakeDialog();
  dialog->show();
  EXPECT_EQ(messenger.Texts(), Strings{"登录失败!"});
  // The message text stays the general one; the cause travels separately as its detail.
  EXPECT_EQ(messenger.Details(), Strings{"用户名或密码错误：设备拒绝了登录。"});
  auto* state = dialog->findChild<QLabel*>(QStringLiteral("connectionState"));
  auto* reconnect = dialog->findChild<QPushButton*>(QStringLiteral("reconnect"));
  ASSERT_NE(state, nullptr);
  ASSERT_NE(reconnect, nullptr);
  EXPECT_EQ(state->text(), QString::fromUtf8("未连接（登录失败）"));
  EXPECT_TRUE(reconnect->isVisible());
  // Were it a default button, Enter in an edit could press it instead of reaching the dialog's own
  // handling.
  EXPECT_FALSE(reconnect->isDefault() || reconnect->autoDefault());

  // The second login also runs within the click, so connection, edits and state label can be
  // checked right after it.
  reconnect->click();
  EXPECT_EQ(messenger.Texts(), Strings{"登录失败!"});  // nothing new
  EXPECT_TRUE(dialog->Session().Connection().IsConnected());
  EXPECT_EQ(Text(1019), "ABC");
  EXPECT_EQ(Text(1009), "123");
  EXPECT_EQ(state->text(), QString::fromUtf8("已连接"));
  EXPECT_FALSE(reconnect->isVisible());
  Finish();
}

TEST(DlgInitCauseTest, EachLoginFailureHasItsOwnCause) {
  const ConnectFailure failures[] = {
      ConnectFailure::kCredentialsInvalid, ConnectFailure::kRefused,
      ConnectFailure::kUnreachable,        ConnectFailure::kNoAnswer,
      ConnectFailure::kLoginRejected,      ConnectFailure::kNoLoginReply};
  // A set drops duplicates, so its size equals the six failures only if each has its own text.
  // kNone is the one value without a cause.
  std::set<std::string> causes;
  for (ConnectFailure failure : failures) {
    std::string cause = LoginFailureCause(failure);
    EXPECT_FALSE(cause.empty());
    causes.insert(cause);
  }
  EXPECT_EQ(causes.size(), std::size(failures));
  EXPECT_TRUE(LoginFailureCause(ConnectFailure::kNone).empty());
}

TEST(DlgInitCauseTest, ARefusedConnectionAndAnUnansweredLoginAreTold) {
  struct Case {
    bool listen;
    const char* cause;
  };
  const Case cases[] = {
      {false, "设备拒绝了连接：端口上没有服务在监听（设备可能正在启动）。"},
      {true, "设备接受了连接，但没有回答登录请求。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    ScriptedPeer peer("127.0.0.1", 0, c.listen);
    // The login is read but not answered, and the peer then waits for the other side to close, so
    // the dialog itself has to give up. Without `listen` there is no script, as no connection is
    // made.
    if (c.listen) peer.Accept().Read().AwaitClose().Start();
    RecordingMessenger messenger;
    // Declared after the messenger and the peer, so it is destroyed before them.
    CDlgInit dialog(DeviceAt(peer.Address(), peer.Port()), PeerOptions(), messenger);
    dialog.show();
    EXPECT_EQ(messenger.Texts(), Strings{"登录失败!"});
    EXPECT_EQ(messenger.Details(), Strings{c.cause});
    dialog.hide();
  }
}

TEST_F(DlgInitTest, ShowsWhatWasReadAndSendsWhatIsTyped) {
  AcceptLogin();
  // One answer per request, in the order of the clicks below; reordering either side breaks the
  // match. The first four report status 0, the last one status 1, which the dialog shows as a
  // failure.
  peer.Answer(StatusWordReply(kCmdSetModel, 0))
      .Answer(StatusWordReply(kCmdSetSerialNumber, 0))
      .Answer(StatusWordReply(kCmdSetMac, 0))
      .Answer(StatusWordReply(kCmdSetCameraType, 0))
      .Answer(StatusWordReply(kCmdControlLens, 1))
      .AwaitClose()
      .Start();
  dialog = MakeDialog();
  dialog->show();
  EXPECT_TRUE(messenger.Texts().empty());
  EXPECT_EQ(Text(1019), "ABC");
  EXPECT_EQ(Text(1009), "123");

  // The camera-type combo: the 15 names in table order, none selected.
  QComboBox* combo = Control<QComboBox>(1013);
  ASSERT_EQ(combo->count(), 15);
  EXPECT_EQ(combo->itemText(0), QString::fromUtf8("枪击"));
  EXPECT_EQ(combo->itemText(13), QString::fromUtf8("腾龙3倍"));
  // No preselection, so a camera type has to be chosen before 1020 can send one.
  EXPECT_EQ(combo->currentIndex(), -1);

  // Typed letters become capitals.
  EditOf(1019)->clear();
  // Sent as key events, as real typing would arrive, and not set with setText.
  QTest::keyClicks(EditOf(1019), "ipc-b2");
  EXPECT_EQ(Text(1019), "IPC-B2");
  Control(1035)->click();
  EditOf(1009)->setText("SN-9");
  Control(1036)->click();
  // Only fills the edit from the counter file and sends nothing; the click on 1008 below sends the
  // address shown.
  Control(1010)->click();  // the first ipc address of an empty counter file
  EXPECT_EQ(Text(1006), "0A:5C:E1:00:00:00");
  Control(1008)->click();
  combo->setCurrentIndex(13);
  // Has to be queued before the click, because the confirmation is asked while the click is
  // handled. The question is recorded among the texts too, between the third and fourth success.
  messenger.QueueAnswer(true);
  Control(1020)->click();
  Control(1023)->click();  // refused
  EXPECT_EQ(messenger.Texts(), (Strings{"设置成功", "设置成功", "设置成功", "是否初始化摄像机类型",
                                        "设置成功", "校正失败!"}));

  std::vector<PeerMessage> requests = Finish();
  // Device information plus the five commands; the login is already removed. requests[0] is
  // therefore the device information, and the checks start at 1.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].header.command, kCmdSetModel);
  // Text bodies have a fixed width whatever was typed: 96 bytes for the model, 64 for the serial
  // number and the MAC.
  EXPECT_EQ(requests[1].body, TextBody("IPC-B2", 96));
  EXPECT_EQ(requests[2].header.command, kCmdSetSerialNumber);
  EXPECT_EQ(requests[2].body, TextBody("SN-9", 64));
  EXPECT_EQ(requests[3].header.command, kCmdSetMac);
  EXPECT_EQ(requests[3].body, TextBody("0A:5C:E1:00:00:00", 64));
  EXPECT_EQ(requests[4].header.command, kCmdSetCameraType);
  // A refused command is still sent: the status 1 comes back only as the last message above.
  EXPECT_EQ(requests[5].header.command, kCmdControlLens);
  EXPECT_EQ(requests[5].body[0], 2);
  EXPECT_EQ(requests[5].body[2], 1);
}

TEST_F(DlgInitTest, EnterInTheSerialAndModelEditsDoesNothingElsewhereItEndsTheDialog) {
  RefuseLogin();
  peer.AwaitClose().Start();
  dialog = MakeDialog();
  dialog->show();
  // Return and keypad Enter are different keys in Qt, so each edit is tried with one of them.
  QTest::keyClick(EditOf(1009), Qt::Key_Return);
  QTest::keyClick(EditOf(1019), Qt::Key_Enter);
  EXPECT_TRUE(dialog->isVisible());
  EditOf(1006)->setFocus();
  // From the MAC edit the same key is not held back and ends the dialog as accepted.
  QTest::keyClick(EditOf(1006), Qt::Key_Return);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

// A started calibration refuses the close box, not Esc.
TEST_F(DlgInitTest, CloseBoxIsRefusedWhileCalibratingButEscEndsTheDialog) {
  AcceptLogin();
  // Status 0 accepts the start, which sets the calibration flag that the close guard looks at.
  peer.Answer(StatusWordReply(kCmdControlLens, 0)).AwaitClose().Start();
  dialog = MakeDialog();
  dialog->show();
  Control(1029)->click();
  EXPECT_EQ(dialog->Session().CalibrationFlag(), 1);
  // close() returns false when the dialog ignores the close event, so it stays open and tells the
  // user to end the calibration first.
  EXPECT_FALSE(dialog->close());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(messenger.Texts(), Strings{"请先结束矫正!"});
  // Esc ends the dialog as rejected even though the flag is still set, and no second message is
  // asked for.
  QTest::keyClick(EditOf(1009), Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  ASSERT_EQ(Finish().size(), 2u);  // device information and the start; no end sent
  // Checks that nothing more, not even part of a message, reached the peer between the start
  // command and the close.
  EXPECT_EQ(peer.BytesBeforeClose(), 0u);
}

TEST_F(DlgInitTest, CloseBoxEndsTheDialogWhenNotCalibrating) {
  RefuseLogin();
  peer.AwaitClose().Start();
  dialog = MakeDialog();
  dialog->show();
  // Removes the failed login's message, so an empty list below means that closing itself said
  // nothing.
  messenger.Clear();
  EXPECT_TRUE(dialog->close());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(messenger.Texts().empty());
}

}  // namespace
}  // namespace brenlow::testing
