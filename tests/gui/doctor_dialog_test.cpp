// The search diagnosis of the main window: the "诊断" entry beside the
// status line, the report dialog running the doctor on a virtual segment
// with a scripted host, and the Chinese words of the report over a table of
// report states.
#include "app/doctor_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/gui/gui_fixtures.h"

namespace brenlow::testing {
namespace {

using std::chrono::milliseconds;

QString U(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// The machine as a test describes it.
class ScriptedHost : public DoctorHost {
 public:
  // The adapter name is ignored, so every adapter of a test has the same link and addresses.
  LinkState Link(const std::string&) override { return link; }
  std::vector<Ipv4Subnet> Ipv4Addresses(const std::string&) override { return addresses; }
  CaptureRight CaptureRightOfProcess() override { return right; }
  std::string ExecutablePath() override { return "/opt/brenlow/brenlow"; }

  // State word, switched on, cable present, speed in Mb/s. Tests overwrite these members before
  // the report is made; the last three may also be unknown.
  LinkState link{"up", true, true, 1000};
  std::vector<Ipv4Subnet> addresses{{0x0a530001, 0xffff0000}};  // 10.83.0.1/16
  CaptureRight right = CaptureRight::kCapability;
};

// ---- the entry beside the status line ----

class DoctorEntryTest : public MainWindowFixture {
 protected:
  QPushButton* Entry() const { return window->findChild<QPushButton*>(QStringLiteral("doctor")); }
  // qWaitFor runs the event loop, without which the end of the search could not reach the window.
  // A timeout fails the test but returns only from this helper.
  void WaitForTheSearchToEnd() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Searching(); }, 5000));
  }
};

TEST_F(DoctorEntryTest, OfferedOnlyWhileAFinishedSearchHasFoundNothing) {
  ASSERT_NE(Entry(), nullptr);
  // isHidden() reads the button's own hidden state. isVisible() would also be false whenever the
  // window itself is not on screen, so it could not tell the two cases apart.
  EXPECT_TRUE(Entry()->isHidden()) << "before any search";

  Click(1008);
  EXPECT_TRUE(Entry()->isHidden()) << "while the search runs";
  WaitForTheSearchToEnd();
  EXPECT_FALSE(Entry()->isHidden()) << "the search found nothing";
  EXPECT_EQ(Entry()->text(), U("诊断"));

  Click(1008);
  EXPECT_TRUE(Entry()->isHidden()) << "a new search runs";
  // Delivers one device's reply while the second search runs; that is the only difference from the
  // first search, which ended with the button shown.
  Capture({CurrentEntry(1)});
  WaitForTheSearchToEnd();
  EXPECT_TRUE(Entry()->isHidden()) << "this search found a device";

  // Beside the status line, clear of every template control.
  const QRect entry = Entry()->geometry();
  // Compares rectangles in the window's coordinates, so a layout change that pushes the button
  // over one of these controls fails here with the control's id.
  for (int id : {CBrenlowDlg::IDC_LIST, CBrenlowDlg::IDC_ADAPTERS, CBrenlowDlg::IDC_SEARCH,
                 CBrenlowDlg::IDC_SET}) {
    EXPECT_FALSE(entry.intersects(Control<QWidget>(id)->geometry())) << "control " << id;
  }
  EXPECT_FALSE(entry.intersects(window->findChild<QWidget*>(QStringLiteral("status"))->geometry()));
}

// ---- the report on a virtual segment ----

VirtualPortConfig Port(const char* caption, uint8_t last) {
  VirtualPortConfig config;
  // Only the last byte tells the adapters apart: Port("vdoc1", 2) has MAC 02:44:4f:43:00:02, which
  // the report is later checked for.
  config.mac = {0x02, 0x44, 0x4f, 0x43, 0x00, last};
  config.caption = caption;
  config.detail = "10.83.0.1";
  config.subnets = {{0x0a530001, 0xffff0000}};
  return config;
}

// A segment of two PC adapters and no device.
class DoctorDialogTest : public ::testing::Test {
 protected:
  // The order of the ports given to the library sets the adapter numbers: portA, "vdoc0", is
  // adapter 0 and portB, "vdoc1", is adapter 1.
  DoctorDialogTest()
      : portA(segment.AddPort(Port("vdoc0", 1))),
        portB(segment.AddPort(Port("vdoc1", 2))),
        library(segment, {portA, portB}) {}

  // Passes a pointer to host, not a copy, so host must outlive every dialog made with this setup,
  // and a change a test makes to it is what the doctor sees. The 150 ms wait keeps tests short on
  // a segment where no reply will come.
  DoctorSetup SetupWithWait(milliseconds wait = milliseconds(150)) { return {&host, wait}; }

  // Waits for the report of `dialog`.
  static void WaitForReport(const DoctorDialog& dialog) {
    // The report is delivered through the event loop, so the wait must run it; ten seconds is only
    // a bound for a slow machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.Finished(); }, 10000));
  }

  VirtualSegment segment;
  VirtualPortId portA;
  VirtualPortId portB;
  VirtualPacketLibrary library;
  // Declared in this class, so it is still alive when a dialog or window local to a test is
  // destroyed.
  ScriptedHost host;
};

TEST_F(DoctorDialogTest, NoDeviceOnTheSegmentGivesTheNoDeviceVerdict) {
  DoctorDialog dialog(library, SetupWithWait(), "vdoc1");
  // Checked before any event is processed, so a worker that is already done could not have
  // replaced the progress text yet.
  EXPECT_EQ(dialog.ReportText(), U("诊断中…"));
  auto* copy = dialog.findChild<QPushButton*>(QStringLiteral("copyReport"));
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->isEnabled()) << "nothing to copy yet";

  WaitForReport(dialog);
  // Report() may be dereferenced only once Finished() holds, hence the wait just above.
  const DoctorReport& report = *dialog.Report();
  ASSERT_EQ(report.adapters.size(), 1u) << "only the chosen adapter";
  EXPECT_EQ(report.adapters[0].name, "vdoc1");
  EXPECT_TRUE(report.adapters[0].captureOpened);
  EXPECT_TRUE(report.adapters[0].searched);
  EXPECT_EQ(report.adapters[0].framesReceived, 0u) << "its own probes are not counted";

  const QString text = dialog.ReportText();
  // Name and MAC must both be those of the second port, which shows that the adapter was chosen by
  // name and not by position.
  EXPECT_TRUE(text.contains(U("网卡 vdoc1（02:44:4f:43:00:02）"))) << text.toStdString();
  EXPECT_TRUE(text.contains(U("IPv4地址：10.83.0.1/16")));
  EXPECT_TRUE(text.contains(U("抓包已打开：是")));
  EXPECT_TRUE(text.contains(U("回复：新版协议 0，老版协议 0")));
  EXPECT_TRUE(
      text.contains(U("总体结论：没有设备应答：请检查设备是否通电，网线是否接在同一台交换机上")));
  EXPECT_TRUE(copy->isEnabled());
  // The clipboard must hold exactly what the dialog shows, not a separately built text.
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
}

// An empty adapter name selects every port of the library. With two silent adapters the overall
// verdict is a sentence with their number instead of one adapter's own verdict.
TEST_F(DoctorDialogTest, EveryAdapterWhenNoneIsNamed) {
  DoctorDialog dialog(library, SetupWithWait(), "");
  WaitForReport(dialog);
  ASSERT_EQ(dialog.Report()->adapters.size(), 2u);
  EXPECT_TRUE(dialog.ReportText().contains(U("总体结论：2 个网卡上都没有设备应答")))
      << dialog.ReportText().toStdString();
}

TEST_F(DoctorDialogTest, ALinkDownIsTheVerdict) {
  // Only the host's answer changes; the virtual port itself still works. The verdict must
  // therefore come from the link state, ahead of the fact that no device answered.
  host.link = {"down", true, false, std::nullopt};
  DoctorDialog dialog(library, SetupWithWait(), "vdoc0");
  WaitForReport(dialog);
  EXPECT_TRUE(
      dialog.ReportText().contains(U("总体结论：网卡没有连接：请插好网线，并检查交换机是否通电")))
      << dialog.ReportText().toStdString();
  // No carrier: no speed, whatever the driver would say.
  EXPECT_TRUE(dialog.ReportText().contains(U("链路：未连通，已启用：是，网线：未连接\n")))
      << dialog.ReportText().toStdString();
}

TEST_F(DoctorDialogTest, ClosingWhileTheDoctorWaitsDeliversNothingAfterwards) {
  // Closes once with a single adapter and once with all of them, so stopping is tried with one
  // capture and with two.
  for (const char* adapter : {"vdoc0", ""}) {
    // A wait of 30 s is far longer than the test, so the doctor cannot have finished by itself
    // when the dialog is destroyed below.
    auto dialog =
        std::make_unique<DoctorDialog>(library, SetupWithWait(milliseconds(30000)), adapter);
    QTest::qWait(50);  // the doctor has opened the capture and waits
    dialog.reset();    // stops and joins the worker
    // Anything the worker had still queued for the destroyed dialog would be delivered here,
    // inside the test, instead of in some later one.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  // The ports are free again: a new report opens them.
  DoctorDialog dialog(library, SetupWithWait(), "vdoc0");
  WaitForReport(dialog);
  EXPECT_TRUE(dialog.Report()->adapters.at(0).captureOpened);
}

// ---- from the main window ----

class DoctorFromWindowTest : public DoctorDialogTest {
 protected:
  // Builds a window on the fixture's library and messenger that takes the capture right as given,
  // whatever rights the test process has. Its report dialog uses the scripted host and the short
  // wait.
  std::unique_ptr<CBrenlowDlg> MakeWindow() {
    MainWindowServices services{library, messenger, opener, nullptr, nullptr};
    // Without this the outcome would depend on the user the tests run as.
    services.hasCaptureRight = [] { return true; };
    services.doctor = SetupWithWait();
    return std::make_unique<CBrenlowDlg>(services);
  }

  // Searches on the selected adapter, waits for the end, clicks "诊断" and
  // returns the report's text once it has arrived.
  QString SearchThenDiagnose(CBrenlowDlg& window) {
    window.findChild<QPushButton*>(QStringLiteral("1008"))->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.Searching(); }, 5000));
    auto* entry = window.findChild<QPushButton*>(QStringLiteral("doctor"));
    EXPECT_FALSE(entry->isHidden());
    QString text;
    // Must be armed before the click below, because that click does not return while the dialog is
    // open. The timer fires inside the dialog's own event loop, where the dialog can be found as a
    // child of the window.
    QTimer::singleShot(0, &window, [&] {
      auto* dialog = window.findChild<DoctorDialog*>();
      // With no dialog there is nothing to close; text stays empty and the caller's check on it
      // fails.
      if (dialog == nullptr) return;
      // Runs a further event loop inside the dialog's, so the report can arrive while this
      // callback is still on the stack.
      EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->Finished(); }, 10000));
      text = dialog->ReportText();
      // Ends the modal run, which lets entry->click() return. The text was copied first because
      // the dialog is gone after that.
      dialog->accept();
    });
    entry->click();  // runs the dialog modally until the timer closes it
    return text;
  }

  RecordingMessenger messenger;
  RecordingOpener opener;
};

TEST_F(DoctorFromWindowTest, TheReportCoversTheSelectedAdapterAfterTheWindowLetItGo) {
  std::unique_ptr<CBrenlowDlg> window = MakeWindow();
  QString text = SearchThenDiagnose(*window);
  // The window's capture was closed: the doctor could open the port.
  EXPECT_TRUE(text.contains(U("网卡 vdoc0"))) << text.toStdString();
  // The window had the first adapter selected, so the second must not appear in its report.
  EXPECT_FALSE(text.contains(U("网卡 vdoc1")));
  EXPECT_TRUE(text.contains(U("抓包已打开：是")));
  EXPECT_TRUE(text.contains(U("总体结论：没有设备应答")));
  EXPECT_EQ(window->findChild<DoctorDialog*>(), nullptr) << "the dialog went when it closed";

  // The next search reopens the window's capture.
  window->findChild<QPushButton*>(QStringLiteral("1008"))->click();
  // Adapter 0 is "vdoc0", the one selected before the diagnosis.
  EXPECT_EQ(window->GetDiscovery().CurrentAdapter(), 0);
  EXPECT_TRUE(messenger.Texts().empty());
}

TEST_F(DoctorFromWindowTest, SearchAgainClosesTheReportAndSearchesOnTheSameAdapter) {
  std::unique_ptr<CBrenlowDlg> window = MakeWindow();
  window->findChild<QPushButton*>(QStringLiteral("1008"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Searching(); }, 5000));
  auto* entry = window->findChild<QPushButton*>(QStringLiteral("doctor"));
  ASSERT_FALSE(entry->isHidden());
  // The ASSERTs inside the callback leave only the callback. This flag is set at its very end, so
  // the test can tell that the button was really found and pressed.
  bool clicked = false;
  QTimer::singleShot(0, window.get(), [&] {
    auto* dialog = window->findChild<DoctorDialog*>();
    ASSERT_NE(dialog, nullptr);
    auto* again = dialog->findChild<QPushButton*>(QStringLiteral("searchAgain"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), U("重新搜索"));
    // One press has two effects checked below: the modal run ends, so entry->click() returns, and
    // the window starts searching.
    again->click();
    clicked = true;
  });
  entry->click();
  EXPECT_TRUE(clicked);
  EXPECT_EQ(window->findChild<DoctorDialog*>(), nullptr) << "the report closed";
  // The window searches again: its capture is open on the chosen adapter.
  EXPECT_TRUE(window->Searching());
  EXPECT_EQ(window->GetDiscovery().CurrentAdapter(), 0);
  EXPECT_TRUE(entry->isHidden()) << "a search runs";
}

TEST_F(DoctorFromWindowTest, TheHostOfTheServicesSaysTheLinkIsDown) {
  // Reaches the dialog through the pointer in services.doctor, which shows that the window passes
  // its own setup on to the report.
  host.link = {"down", true, false, std::nullopt};
  std::unique_ptr<CBrenlowDlg> window = MakeWindow();
  QString text = SearchThenDiagnose(*window);
  EXPECT_TRUE(text.contains(U("总体结论：网卡没有连接"))) << text.toStdString();
}

// ---- the Chinese words over report states ----

constexpr const char* kSetcap = "setcap cap_net_raw,cap_net_admin+eip /opt/brenlow/brenlow";

// An adapter with nothing wrong on which no device has answered. Each test changes only the fields
// it is about, so a verdict can be traced to that change.
AdapterCheck Healthy() {
  AdapterCheck check;
  check.name = "eth1";
  check.macAddress = "02:00:00:00:00:01";
  check.link = {"up", true, true, 1000};
  check.addresses = {{0x0a530001, 0xffff0000}, {0xc0a80105, 0xffffff00}};
  check.captureOpened = true;
  check.searched = true;
  check.capture = CaptureStats{};
  return check;
}

// One row of the verdict table. The lambdas capture nothing and so convert to the plain function
// pointer; name becomes part of the test's name and may hold only letters, digits and underscores,
// without repeats.
struct ChineseCase {
  const char* name;
  void (*change)(AdapterCheck&, DoctorReport&);
  const char* verdict;
};

const ChineseCase kChineseCases[] = {
    {"NothingAnswered", [](AdapterCheck&, DoctorReport&) {},
     "没有设备应答：请检查设备是否通电，网线是否接在同一台交换机上"},
    {"SwitchedOff",
     [](AdapterCheck& c, DoctorReport& r) {
       // The adapter is switched off, and its cable and speed are unknown. The verdict names the
       // adapter in its command, here eth1 from Healthy().
       c.link = {"down", false, std::nullopt, std::nullopt};
       c.captureOpened = c.searched = false;
       r.captureRight = CaptureRight::kMissing;  // the link comes first
     },
     "网卡已被禁用：请启用该网卡（ip link set eth1 up）"},
    {"NoCarrier", [](AdapterCheck& c, DoctorReport&) { c.link.carrier = false; },
     "网卡没有连接：请插好网线，并检查交换机是否通电"},
    {"NoCaptureRight",
     [](AdapterCheck& c, DoctorReport& r) {
       // The link stays healthy here, so the missing right decides. In the switched-off case above
       // the same right is missing but the link wins.
       r.captureRight = CaptureRight::kMissing;
       c.captureOpened = c.searched = false;
     },
     "本程序没有抓包权限：请以管理员身份运行 setcap cap_net_raw,cap_net_admin+eip "
     "/opt/brenlow/brenlow"},
    {"CaptureDidNotOpen",
     [](AdapterCheck& c, DoctorReport&) { c.captureOpened = c.searched = false; },
     "无法在该网卡上抓包：网卡已不存在或不允许抓包"},
    {"ThreeAnswered", [](AdapterCheck& c, DoctorReport&) { c.devicesAnswered = 3; },
     "3 台设备应答"},
    {"TwoOfThreeOutside",
     [](AdapterCheck& c, DoctorReport&) {
       c.devicesAnswered = 3;
       c.devicesOutsideSubnets = 2;
     },
     "3 台设备应答，其中 2 台不在本网卡的网段内（仍可用“设置”修改其地址）"},
    {"AnsweredWithDrops",
     [](AdapterCheck& c, DoctorReport&) {
       c.devicesAnswered = 40;
       // The last two numbers are both losses and are added: 5 + 2 gives the 7 frames in the
       // verdict. Losses do not hide the 40 devices that answered, they only add a warning.
       c.capture = CaptureStats{900, 5, 2};
     },
     "40 台设备应答；抓包丢失 7 帧，可能漏掉部分设备"},
    {"FramesButNoReply", [](AdapterCheck& c, DoctorReport&) { c.framesReceived = 4; },
     "没有设备应答；收到其他设备的 4 个搜索帧，但都不是给本网卡的回复"},
};

class ChineseVerdictTest : public ::testing::TestWithParam<ChineseCase> {};

// Runs one table row through three functions: the adapter's verdict, the overall verdict and the
// rendered report. All three must give the same words when there is a single adapter.
TEST_P(ChineseVerdictTest, AdapterAndSingleAdapterOverall) {
  DoctorReport report;
  report.captureRight = CaptureRight::kCapability;
  report.setcapCommand = kSetcap;
  AdapterCheck check = Healthy();
  GetParam().change(check, report);
  EXPECT_EQ(ChineseAdapterVerdict(check, report), U(GetParam().verdict));
  // Stored only after the change was applied, because the list holds a copy of check.
  report.adapters = {check};
  EXPECT_EQ(ChineseOverallVerdict(report), U(GetParam().verdict)) << "one adapter: its verdict";
  // The two leading spaces belong to an adapter's own verdict line; the overall verdict starts its
  // line without them.
  EXPECT_TRUE(RenderChineseDoctorReport(report).contains(U("  结论：") + U(GetParam().verdict)));
}

// Uses the name of each row as the suffix, so a failure shows as NoCarrier, for example, and not
// as a number.
INSTANTIATE_TEST_SUITE_P(States, ChineseVerdictTest, ::testing::ValuesIn(kChineseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChineseReportTest, SeveralAdaptersGetOneOverallVerdict) {
  DoctorReport report;
  report.setcapCommand = kSetcap;
  // With an empty adapter list there is no verdict to take over, so a sentence of its own is
  // expected.
  EXPECT_EQ(ChineseOverallVerdict(report), U("没有可检查的网卡"));

  AdapterCheck quiet = Healthy();
  AdapterCheck second = Healthy();
  second.name = "eth2";
  report.adapters = {quiet, second};
  report.captureRight = CaptureRight::kCapability;
  EXPECT_EQ(ChineseOverallVerdict(report), U("2 个网卡上都没有设备应答"));
  // Both adapters are still silent. The missing right explains that better than absent devices, so
  // it takes over the overall verdict.
  report.captureRight = CaptureRight::kMissing;
  EXPECT_EQ(ChineseOverallVerdict(report),
            U("本程序没有抓包权限：请以管理员身份运行 ") + U(kSetcap));
  // Changes the copy inside the report; writing to second would have no effect any more.
  report.adapters[1].devicesAnswered = 5;
  report.adapters.push_back(Healthy());
  report.adapters[2].name = "eth3";
  report.adapters[2].devicesAnswered = 2;
  // 5 from eth2 and 2 from eth3 make 7, and the silent eth1 is not named. The right is still
  // missing from the step above, so answers outrank it in the overall verdict.
  EXPECT_EQ(ChineseOverallVerdict(report), U("共 7 台设备应答（eth2、eth3）"));
}

// Compares the whole text, so the order of lines, the spacing and the blank lines between adapters
// are fixed too. One adapter has every value filled in, the other was neither opened nor searched.
TEST(ChineseReportTest, EveryLineOfOneAdapter) {
  DoctorReport report;
  report.captureRight = CaptureRight::kMissing;
  report.setcapCommand = kSetcap;
  AdapterCheck check = Healthy();
  // The cable is in but the speed is unknown, so the speed is printed as unknown and not left out.
  check.link.speedMbps.reset();
  check.framesReceived = 6;
  check.currentReplies = 4;
  check.legacyReplies = 1;
  check.devicesAnswered = 5;
  check.devicesOutsideSubnets = 2;
  // 1 + 2 lost frames give the 3 on the loss line.
  check.capture = CaptureStats{10, 1, 2};
  AdapterCheck closed = Healthy();
  closed.name = "wlan0";
  // A default link has every part unknown, which differs from a link known to be down: the report
  // prints unknown for each part and no speed at all.
  closed.link = LinkState{};
  closed.addresses.clear();
  closed.captureOpened = closed.searched = false;
  closed.capture.reset();
  report.adapters = {check, closed};

  // The missing right is the verdict of both adapters, even of eth1 with its 5 answers, while the
  // overall verdict counts those answers. The order of precedence thus differs between the two.
  // For wlan0 one line saying that no search was made replaces the counts, and its MAC is eth1's
  // because only the name was changed.
  EXPECT_EQ(RenderChineseDoctorReport(report).toStdString(),
            "抓包权限：无；授权命令：setcap cap_net_raw,cap_net_admin+eip /opt/brenlow/brenlow\n"
            "\n"
            "网卡 eth1（02:00:00:00:00:01）\n"
            "  链路：已连通，已启用：是，网线：已连接，速率：未知\n"
            "  IPv4地址：10.83.0.1/16 192.168.1.5/24\n"
            "  抓包已打开：是\n"
            "  收到设备搜索帧：6\n"
            "  回复：新版协议 4，老版协议 1\n"
            "  应答设备：5 台，不在本网卡网段内：2 台\n"
            "  抓包丢帧：3\n"
            "  结论：本程序没有抓包权限：请以管理员身份运行 setcap "
            "cap_net_raw,cap_net_admin+eip /opt/brenlow/brenlow\n"
            "\n"
            "网卡 wlan0（02:00:00:00:00:01）\n"
            "  链路：未知，已启用：未知，网线：未知\n"
            "  IPv4地址：无\n"
            "  抓包已打开：否\n"
            "  搜索：未进行\n"
            "  结论：本程序没有抓包权限：请以管理员身份运行 setcap "
            "cap_net_raw,cap_net_admin+eip /opt/brenlow/brenlow\n"
            "\n"
            "总体结论：共 5 台设备应答（eth1）\n");
}

// The report has no adapters here, since this line comes first in any case. The newline in the
// expected text shows that a granted right is not followed by the setcap command.
TEST(ChineseReportTest, TheCaptureRightLine) {
  DoctorReport report;
  report.captureRight = CaptureRight::kCapability;
  EXPECT_TRUE(RenderChineseDoctorReport(report).startsWith(U("抓包权限：有（已授权）\n")));
  report.captureRight = CaptureRight::kRoot;
  EXPECT_TRUE(RenderChineseDoctorReport(report).startsWith(U("抓包权限：有（管理员）\n")));
}

// The speed a driver reports means something only while a cable is in.
TEST(ChineseReportTest, TheLinkSpeedIsShownOnlyWithACarrier) {
  struct Case {
    LinkState link;
    const char* line;
  };
  // Rows three and four have a speed but a cable that is out or unknown, and the speed must be
  // missing in both. The expected lines end in a newline, so a speed printed after the cable state
  // would break the match.
  const Case cases[] = {
      {{"up", true, true, 1000}, "  链路：已连通，已启用：是，网线：已连接，速率：1000 Mb/s\n"},
      {{"up", true, true, std::nullopt}, "  链路：已连通，已启用：是，网线：已连接，速率：未知\n"},
      {{"down", true, false, 10000}, "  链路：未连通，已启用：是，网线：未连接\n"},
      {{"lowerlayerdown", false, std::nullopt, 100},
       "  链路：下层未连通，已启用：否，网线：未知\n"},
      {{"dormant", true, true, 100}, "  链路：休眠，已启用：是，网线：已连接，速率：100 Mb/s\n"},
  };
  for (const Case& c : cases) {
    DoctorReport report;
    AdapterCheck check = Healthy();
    check.link = c.link;
    report.adapters = {check};
    const QString text = RenderChineseDoctorReport(report);
    EXPECT_TRUE(text.contains(U(c.line))) << c.line << "\n" << text.toStdString();
  }
}

// Apart from the names an operator types or reads off a label (adapter,
// MAC, addresses, the setcap command line), the report has no English.
TEST(ChineseReportTest, TheReportHasNoEnglishWords) {
  // Puts a silent adapter and a switched-off one in the same report, so that different verdicts
  // and link words pass through the check.
  DoctorReport report;
  report.captureRight = CaptureRight::kMissing;
  report.setcapCommand = kSetcap;
  AdapterCheck check = Healthy();
  check.framesReceived = 3;
  check.capture = CaptureStats{10, 1, 2};
  AdapterCheck down = Healthy();
  down.name = "eth2";
  // Switched off, so its verdict contains the command "ip link set eth2 up", which is removed
  // below as text an operator types.
  down.link = {"down", false, false, 10000};
  report.adapters = {check, down};
  for (CaptureRight right :
       {CaptureRight::kMissing, CaptureRight::kCapability, CaptureRight::kRoot}) {
    report.captureRight = right;
    // Rendered afresh for each right, because the removals below change the text in place.
    QString text = RenderChineseDoctorReport(report);
    // Order matters: the whole commands go before the bare adapter names. Removing "eth2" first
    // would break up "ip link set eth2 up", which would then no longer match and would leave its
    // other words behind.
    for (const char* name :
         {"ip link set eth2 up", kSetcap, "eth1", "eth2", "02:00:00:00:00:01", "Mb/s", "IPv4"})
      text.remove(QString::fromUtf8(name));
    // Looks for two or more Latin letters in a row, so a single letter does not count as a word.
    // Being static, the pattern is built once for all three rounds.
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
    EXPECT_FALSE(word.match(text).hasMatch()) << text.toStdString();
  }
}

}  // namespace
}  // namespace brenlow::testing
