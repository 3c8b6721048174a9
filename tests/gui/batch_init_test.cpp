// 批量初始化 offscreen, end to end on a virtual segment with devsim's
// cameras: the preview before anything is sent, a run with each unit's
// result in its row and the CSV export, a re-run that skips the done units,
// a close during a run that cancels the units not begun, and a malformed
// plan file.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/dlg_batch_init.h"
#include "devsim/simulator.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/devsim/devsim_test_util.h"
#include "tests/support/scratch_directory.h"

namespace brenlow::testing {
namespace {

using namespace std::chrono_literals;
using devsim::DeviceConfig;
using Clock = std::chrono::steady_clock;

// Polls done() on the UI thread and runs the event loop between polls, so work posted to this
// thread is handled while the test waits. The condition is read before the clock, so one that
// already holds gives true even with a limit of zero. On a timeout the result is false and the
// caller must assert on it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is pending, so without this pause the loop would
    // spin at full speed beside the simulator's threads.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Holds one virtual PC port, a packet library on it and, once StartCameras has run, simulated
// cameras on the same segment. Members are destroyed in reverse order of declaration, so segment_
// must stay declared before library_ and simulator_, which are built on it or attached to it.
class BatchInitTest : public ::testing::Test {
 protected:
  BatchInitTest() {
    VirtualPortConfig pc;
    pc.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    pc.caption = "pc0";
    pc.detail = "127.0.0.1";
    pc.subnets = {{0x7f000001, 0xff000000}};
    port_ = segment_.AddPort(pc);
    library_ = std::make_unique<VirtualPacketLibrary>(segment_, std::vector<VirtualPortId>{port_});
  }
  // Ends the simulator first, while the library and the segment it is attached to still exist.
  ~BatchInitTest() override { simulator_.reset(); }

  // Builds the simulator and devices_ from one list, so preview row i, devices_[i] and
  // simulator_->Device(i) start out as the same camera. Call it before Services(), which takes
  // devices_ as it stands then.
  void StartCameras(size_t count, std::vector<devsim::FaultRule> faults = {}) {
    std::string base = ProcessLoopbackBase();
    base = base.substr(0, base.rfind('.') + 1);
    std::vector<DeviceConfig> devices;
    for (size_t i = 1; i <= count; ++i) {
      DeviceConfig camera = devsim::MakeDevice(
          devsim::Protocol::kCurrent, "cam", {0x02, 0x83, 0, 0, 0, static_cast<uint8_t>(i)},
          base + std::to_string(10 + i), "255.0.0.0", "127.0.0.254", 60001);
      // Far shorter than the 5 s comeBack in Services(), so a rebooted camera has ample time to
      // answer again.
      camera.rebootTime = 200ms;
      camera.faults = faults;
      devices.push_back(camera);
    }
    simulator_ = std::make_unique<devsim::Simulator>(devices);
    simulator_->AttachTo(segment_);
    devices_.clear();
    for (const DeviceConfig& device : devices) {
      LineDevice line;
      line.entry = device.entry;
      line.adapter = 0;
      devices_.push_back(line);
    }
  }

  BatchInitServices Services(size_t jobs = 8) {
    BatchInitServices services{*library_, devices_};
    services.session.timeouts = ShortTimeouts();
    services.session.macFiles = {scratch_.path() / "mac_set.ini", {}};
    const std::string path = (scratch_.path() / "ledger.sqlite").string();
    // The path is captured by value because the callback outlives this call; a reference to the
    // local string would dangle. Each call opens the same file, which is how a second run finds
    // the records of the first.
    services.openLedger = [path](std::string& error) {
      return OpenLedger(LedgerLocation{LedgerLocation::Kind::kSqlite, path}, error);
    };
    services.context = RunContext{"station-1", "tester", "test", {}};
    services.comeBack = 5s;
    services.searchWait = 300ms;
    services.jobs = jobs;
    return services;
  }

  // Reads one preview row as text, found through the widget's object name. topLevelItem gives null
  // past the end; the row then comes back as kColumns empty strings, so a test that indexes a
  // column fails its comparison instead of reading out of bounds.
  static QStringList Row(CDlgBatchInit& dialog, int row) {
    QTreeWidgetItem* item =
        dialog.findChild<QTreeWidget*>(QStringLiteral("preview"))->topLevelItem(row);
    QStringList texts;
    if (!item) return QStringList(CDlgBatchInit::kColumns, QString());
    for (int column = 0; column < CDlgBatchInit::kColumns; ++column) texts << item->text(column);
    return texts;
  }
  // Running() is checked straight after the click with no event loop in between, so the run has to
  // begin inside the click handler. A failed ASSERT here leaves only this helper, not the test
  // that called it.
  static void Start(CDlgBatchInit& dialog) {
    QPushButton* start = dialog.findChild<QPushButton*>(QStringLiteral("start"));
    ASSERT_TRUE(start->isEnabled());
    start->click();
    EXPECT_TRUE(dialog.Running());
  }

  ScratchDirectory scratch_;
  VirtualSegment segment_;
  VirtualPortId port_ = 0;
  std::unique_ptr<VirtualPacketLibrary> library_;
  std::unique_ptr<devsim::Simulator> simulator_;
  std::vector<LineDevice> devices_;
};

TEST_F(BatchInitTest, PreviewRunResultsExportAndRerun) {
  StartCameras(3);
  CDlgBatchInit dialog(Services());
  // Before anything is sent: each unit with its serial number and steps.
  EXPECT_EQ(Row(dialog, 0)[CDlgBatchInit::kSerial], QStringLiteral("SN028300000001"));
  // Row 2 is the third camera, since MACs count from 1. The default serial checked above is "SN"
  // plus the twelve hex digits of the MAC: 02:83:00:00:00:01 gives SN028300000001.
  EXPECT_EQ(Row(dialog, 2)[CDlgBatchInit::kMac], QStringLiteral("02:83:00:00:00:03"));
  EXPECT_EQ(Row(dialog, 0)[CDlgBatchInit::kSteps],
            QString::fromUtf8("登录、序列号、MAC、校时、重新启动、回连检查"));
  // No events are processed between these edits and the next check, so the preview must refresh
  // within the widgets' own change signals. The model step takes its place before the serial
  // number, not at the end.
  dialog.findChild<QCheckBox*>(QStringLiteral("stepModel"))->setChecked(true);
  dialog.findChild<QLineEdit*>(QStringLiteral("model"))->setText(QStringLiteral("ipc-z"));
  EXPECT_EQ(Row(dialog, 0)[CDlgBatchInit::kSteps],
            QString::fromUtf8("登录、型号、序列号、MAC、校时、重新启动、回连检查"));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(simulator_->Device(i).Requests().empty());

  Start(dialog);
  ASSERT_TRUE(WaitFor([&] { return !dialog.Running(); }, 30s));
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(Row(dialog, row)[CDlgBatchInit::kResult], QString::fromUtf8("完成")) << row;
    devsim::DeviceState state = simulator_->Device(static_cast<size_t>(row)).State();
    // Typed as "ipc-z" above; the camera ends up with it in capitals.
    EXPECT_EQ(state.model, "IPC-Z");
    // The literal holds eleven of the twelve digits and row + 1 the last one, which works only
    // while there are fewer than ten cameras.
    EXPECT_EQ(state.serialNumber, "SN02830000000" + std::to_string(row + 1));
    // The last digit is left open, so the test does not depend on which camera gets which new
    // address when several units run at once.
    EXPECT_TRUE(FormatMac(state.entry.macAddress).starts_with("0a:5c:e1:00:00:0"));
  }
  EXPECT_EQ(dialog.Results().size(), 3u);

  const QString csv = QString::fromStdString((scratch_.path() / "results.csv").string());
  ASSERT_TRUE(dialog.ExportCsv(csv));
  std::ifstream file(csv.toStdString());
  std::stringstream text;
  text << file.rdbuf();
  // A find result of 0 means the file starts with this text: the header, a CRLF, then the first
  // camera under the MAC it had before the run.
  EXPECT_EQ(text.str().find("mac,ip,serial,steps,result\r\n02:83:00:00:00:01,"), 0u) << text.str();
  EXPECT_NE(text.str().find(",SN028300000003,"), std::string::npos);
  EXPECT_NE(text.str().find("完成\r\n"), std::string::npos);

  // Again: the records show every unit done.
  Start(dialog);
  ASSERT_TRUE(WaitFor([&] { return !dialog.Running(); }, 30s));
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(Row(dialog, row)[CDlgBatchInit::kResult], QString::fromUtf8("已完成，跳过")) << row;
  }
}

TEST_F(BatchInitTest, ClosingCancelsUnitsNotBegunAndWaitsForThoseOnTheWire) {
  // Each unit's clock step answers late, so a run of one at a time is slow.
  StartCameras(5, {devsim::FaultRule{kCmdSetTime, devsim::ReplyFault::kDelay, 0, 300ms}});
  // One job at a time with a 300 ms delay in each unit makes five units take at least 1.5 s, which
  // leaves time to close after the first result.
  CDlgBatchInit dialog(Services(1));
  dialog.findChild<QCheckBox*>(QStringLiteral("stepReboot"))->setChecked(false);
  Start(dialog);
  ASSERT_TRUE(WaitFor([&] { return !dialog.Results().empty(); }, 30s));
  dialog.reject();
  EXPECT_TRUE(dialog.Running());  // the unit on the wire ends first
  ASSERT_TRUE(WaitFor([&] { return !dialog.Running(); }, 30s));
  // Read only once the run has stopped, so the count is final. Cancelled units do not appear in
  // Results(): with two ended, three cameras must have received no request.
  const size_t ended = dialog.Results().size();
  EXPECT_LT(ended, 5u);
  for (const UnitOutcome& outcome : dialog.Results()) {
    EXPECT_EQ(outcome.result, UnitResult::kDone) << outcome.mac;
  }
  // The units that never began were sent nothing.
  size_t untouched = 0;
  for (size_t i = 0; i < 5; ++i) untouched += simulator_->Device(i).Requests().empty() ? 1 : 0;
  EXPECT_EQ(untouched, 5 - ended);
  EXPECT_NE(dialog.findChild<QLabel*>(QStringLiteral("message"))
                ->text()
                .indexOf(QString::fromUtf8("已取消")),
            -1);
}

TEST_F(BatchInitTest, MalformedPlanFileIsShownAndNothingCanStart) {
  StartCameras(2);
  const std::string path = (scratch_.path() / "plan.csv").string();
  std::ofstream(path) << "mac,serial\n02:83:00:00:00:01,A1\n02:83:00:00:00:02,A1\n";
  CDlgBatchInit dialog(Services());
  dialog.findChild<QComboBox*>(QStringLiteral("serialSource"))->setCurrentIndex(1);
  dialog.findChild<QLineEdit*>(QStringLiteral("planFile"))->setText(QString::fromStdString(path));
  EXPECT_FALSE(dialog.findChild<QPushButton*>(QStringLiteral("start"))->isEnabled());
  EXPECT_NE(dialog.findChild<QLabel*>(QStringLiteral("message"))
                ->text()
                .indexOf(QString::fromUtf8("计划文件第 3 行有误")),
            -1);
  std::ofstream(path) << "mac,serial\n02:83:00:00:00:02,A2\n";
  // QLineEdit signals a change only when its text differs. The file was rewritten under the same
  // path, so a space is added and then taken away to make the dialog read it again.
  dialog.findChild<QLineEdit*>(QStringLiteral("planFile"))
      ->setText(QString::fromStdString(path) + " ");
  dialog.findChild<QLineEdit*>(QStringLiteral("planFile"))->setText(QString::fromStdString(path));
  // The new plan names only the second camera, so the preview shrinks from two rows to one and
  // that camera moves up to row 0.
  EXPECT_EQ(Row(dialog, 0)[CDlgBatchInit::kSerial], QStringLiteral("A2"));
  EXPECT_EQ(dialog.findChild<QTreeWidget*>(QStringLiteral("preview"))->topLevelItemCount(), 1);
  EXPECT_TRUE(dialog.findChild<QPushButton*>(QStringLiteral("start"))->isEnabled());
}

}  // namespace
}  // namespace brenlow::testing
