// 批量设置 in the main window, end to end on a virtual segment with devsim's
// devices (address_change_fixture.h): the plan before anything is sent, the
// line procedures on the batch dialog's worker thread, the results and
// their rows.
#include <gtest/gtest.h>

#include "tests/gui/address_change_fixture.h"

namespace brenlow::testing {
namespace {

using devsim::DeviceConfig;
using devsim::Protocol;

class BatchTest : public AddressChangeTest {
 protected:
  static void Type(CDlgBatchAddress& dialog, const char* name, const char* text) {
    dialog.findChild<QLineEdit*>(QString::fromLatin1(name))->setText(QString::fromUtf8(text));
  }
  static QStringList PreviewRow(CDlgBatchAddress& dialog, int row) {
    QTreeWidgetItem* item =
        dialog.findChild<QTreeWidget*>(QStringLiteral("plan"))->topLevelItem(row);
    if (!item) return {};
    return {item->text(0), item->text(1), item->text(2), item->text(3)};
  }
  static QString Message(CDlgBatchAddress& dialog) {
    return dialog.findChild<QLabel*>(QStringLiteral("message"))->text();
  }
  static QPushButton* StartButton(CDlgBatchAddress& dialog) {
    return dialog.findChild<QPushButton*>(QStringLiteral("start"));
  }
  static QPushButton* Button(CDlgBatchAddress& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
  }
  static QString Heading(CDlgBatchAddress& dialog) {
    return dialog.findChild<QLabel*>(QStringLiteral("heading"))->text();
  }
  static QString Skipped(CDlgBatchAddress& dialog) {
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("skipped"));
    return label->isHidden() ? QString() : label->text();
  }
  // Set-network frames each device received, by the MAC's last byte.
  std::map<uint8_t, size_t> SetNetworkFramesByDevice() const {
    std::map<uint8_t, size_t> counts;
    for (size_t i = 0; i < simulator->Count(); ++i) {
      for (const devsim::ReceivedFrame& frame : simulator->Device(i).Frames()) {
        if (frame.bytes.size() == 14 + 188 && frame.bytes[26] == 2) ++counts[frame.bytes[5]];
      }
    }
    return counts;
  }
  // Presses "开始" and waits for the run to end. The run goes on the
  // window's own captures: the window's capture stays open throughout.
  void RunToEnd(CDlgBatchAddress& dialog) {
    ASSERT_TRUE(StartButton(dialog)->isEnabled());
    const int capturing = window->GetDiscovery().CurrentAdapter();
    StartButton(dialog)->click();
    EXPECT_TRUE(dialog.Running());
    EXPECT_TRUE(window->BatchRunning());
    ASSERT_TRUE(WaitFor([&] { return !dialog.Running(); }, std::chrono::seconds(15)));
    EXPECT_FALSE(window->BatchRunning());
    EXPECT_EQ(window->GetDiscovery().CurrentAdapter(), capturing);
    EXPECT_NE(window->Captures().OpenOn(capturing), nullptr);
  }
  // Lists the rows in MAC order, the order the plans below expect (a batch
  // takes the selected rows in the list's order).
  void SortByMac() {
    auto* list = window->findChild<QTreeView*>(QStringLiteral("1002"));
    emit list->header()->sectionClicked(DeviceListModel::kMacAddress);
  }
  void OpenBatch(std::function<void(CDlgBatchAddress&)> drive) {
    bool ran = false;
    opener.driveBatch = [&](CDlgBatchAddress& dialog) {
      ran = true;
      drive(dialog);
    };
    window->findChild<QPushButton*>(QStringLiteral("batch"))->click();
    EXPECT_TRUE(ran) << "批量设置 opened no dialog";
  }
};

TEST_F(BatchTest, ThePreviewIsThePlanAndSendsNothing) {
  // 10.99.3.2 is in use by a listed device that is not selected.
  Start({Camera(1, "10.99.1.1"), Camera(2, "10.99.3.2"), Camera(3, "10.99.1.3"),
         OldCamera(4, "10.99.1.4")});
  Search(4);
  SortByMac();
  // The command and its entry in the rows' menu want a selection.
  auto* action = window->findChild<QAction*>(QStringLiteral("batchAddresses"));
  ASSERT_NE(action, nullptr);
  EXPECT_FALSE(action->isEnabled());
  EXPECT_FALSE(window->findChild<QPushButton*>(QStringLiteral("batch"))->isEnabled());
  Select({3, 1, 4});
  EXPECT_TRUE(action->isEnabled());
  OpenBatch([&](CDlgBatchAddress& dialog) {
    EXPECT_FALSE(StartButton(dialog)->isEnabled());  // no start address yet
    // Before 开始 the bar is empty and still (a range of 0 to 0 would
    // animate), and says nothing.
    auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("progress"));
    auto expectStill = [bar] {
      EXPECT_LT(bar->minimum(), bar->maximum());
      EXPECT_EQ(bar->value(), bar->minimum());
      EXPECT_FALSE(bar->isTextVisible());
    };
    expectStill();
    EXPECT_EQ(Heading(dialog), QString::fromUtf8("计划（发送前预览）"));
    EXPECT_FALSE(Button(dialog, "retry")->isEnabled());
    EXPECT_FALSE(Button(dialog, "exportResults")->isEnabled());
    Type(dialog, "from", "10.99.3.1");
    expectStill();
    // The address passed over is named, with why.
    EXPECT_EQ(Skipped(dialog), QString::fromUtf8("跳过的地址：10.99.3.2（已占用）"));
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("skipped"))->toolTip(),
              QString::fromUtf8("10.99.3.2：已占用：02:83:00:00:00:02"));
    ASSERT_TRUE(dialog.Plan().has_value()) << Message(dialog).toStdString();
    const AddressPlan& plan = *dialog.Plan();
    ASSERT_EQ(plan.devices.size(), 3u);
    // In the list's order; .2 is skipped.
    const std::vector<QStringList> expected = {{"02:83:00:00:00:01", "10.99.1.1", "10.99.3.1", ""},
                                               {"02:83:00:00:00:03", "10.99.1.3", "10.99.3.3", ""},
                                               {"02:83:00:00:00:04", "10.99.1.4", "10.99.3.4", ""}};
    for (int row = 0; row < 3; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(PreviewRow(dialog, row), expected[static_cast<size_t>(row)]);
      const PlannedDevice& planned = plan.devices[static_cast<size_t>(row)];
      EXPECT_EQ(QString::fromStdString(FormatMac(planned.mac)), expected[row][0]);
      EXPECT_EQ(QString::fromStdString(FormatIpv4(planned.newAddress)), expected[row][2]);
    }
    EXPECT_TRUE(plan.devices[2].legacy);
    // A mask given is what every device is sent.
    Type(dialog, "mask", "255.255.255.0");
    ASSERT_TRUE(dialog.Plan().has_value());
    EXPECT_EQ(dialog.Plan()->devices[0].expected.subnetMask, "255.255.255.0");
    EXPECT_TRUE(StartButton(dialog)->isEnabled());
    dialog.reject();
  });
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(ChangeFrames(), 0u);
  EXPECT_FALSE(window->BatchRunning());
}

TEST_F(BatchTest, RetryResendsTheSamePlanToTheUnconfirmedDevicesOnlyAndTheResultsExport) {
  // The slow one takes its address after the first run has given up on it.
  DeviceConfig slow = Camera(2, "10.99.1.2");
  slow.applyDelay = std::chrono::milliseconds(2500);
  Start({Camera(1, "10.99.1.1"), slow}, std::chrono::milliseconds(1500));
  Search(2);
  SortByMac();
  Select({1, 2});
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  OpenBatch([&](CDlgBatchAddress& dialog) {
    Type(dialog, "from", "10.99.7.1");
    RunToEnd(dialog);
    EXPECT_EQ(PreviewRow(dialog, 0)[3], QString::fromUtf8("已确认"));
    EXPECT_TRUE(PreviewRow(dialog, 1)[3].startsWith(QString::fromUtf8("未确认")))
        << PreviewRow(dialog, 1)[3].toStdString();
    EXPECT_EQ(dialog.FailedRows(), (std::vector<size_t>{1}));
    ASSERT_TRUE(Button(dialog, "retry")->isEnabled());
    const std::map<uint8_t, size_t> before = SetNetworkFramesByDevice();
    EXPECT_EQ(before, (std::map<uint8_t, size_t>{{1, 1}, {2, 1}}));

    // By now the slow device has taken its address.
    WaitFor([] { return false; }, std::chrono::milliseconds(1500));
    Button(dialog, "retry")->click();
    EXPECT_TRUE(dialog.Running());
    ASSERT_TRUE(WaitFor([&] { return !dialog.Running(); }, std::chrono::seconds(15)));
    // Only the failed device was sent its change again, the same address.
    EXPECT_EQ(SetNetworkFramesByDevice(), (std::map<uint8_t, size_t>{{1, 1}, {2, 2}}));
    EXPECT_EQ(PreviewRow(dialog, 1), (QStringList{"02:83:00:00:00:02", "10.99.1.2", "10.99.7.2",
                                                  QString::fromUtf8("已确认")}));
    EXPECT_EQ(Message(dialog), QString::fromUtf8("完成：已确认 2 台，未确认 0 台，未找到 0 台。"));
    EXPECT_FALSE(Button(dialog, "retry")->isEnabled()) << "nothing left to retry";

    // 导出结果: the list as the window exports (UTF-8 with a BOM, CRLF).
    const QString path = dir.filePath(QStringLiteral("results.csv"));
    QString error;
    ASSERT_TRUE(dialog.ExportResults(path, &error)) << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_EQ(QString::fromUtf8(bytes.mid(3)),
              QString::fromUtf8("MAC地址,原地址,新地址,结果\r\n"
                                "02:83:00:00:00:01,10.99.1.1,10.99.7.1,已确认\r\n"
                                "02:83:00:00:00:02,10.99.1.2,10.99.7.2,已确认\r\n"));
    EXPECT_FALSE(dialog.ExportResults(dir.filePath(QStringLiteral("no/such/dir.csv")), &error));
  });
  EXPECT_EQ(Check(2), RowCheck::kConfirmed);
  EXPECT_EQ(Cell(2, DeviceListModel::kIpAddress), QStringLiteral("10.99.7.2"));
}

TEST_F(BatchTest, ARangeThatRunsOutOfTheSubnetIsRefusedBeforeAnythingIsSent) {
  Start({Camera(1, "10.99.1.1"), Camera(2, "10.99.1.2"), Camera(3, "10.99.1.3")});
  Search(3);
  SortByMac();
  Select({1, 2, 3});
  OpenBatch([&](CDlgBatchAddress& dialog) {
    Type(dialog, "from", "10.99.255.253");
    EXPECT_FALSE(dialog.Plan().has_value());
    EXPECT_FALSE(StartButton(dialog)->isEnabled());
    EXPECT_TRUE(Message(dialog).startsWith(QString::fromUtf8("地址不够")))
        << Message(dialog).toStdString();
    EXPECT_NE(Message(dialog).indexOf(QStringLiteral("10.99.0.0/255.255.0.0")), -1);
    EXPECT_NE(Message(dialog).indexOf(QString::fromUtf8("未发送任何请求")), -1);
    // The preview still lists the devices, without new addresses.
    EXPECT_EQ(PreviewRow(dialog, 0), (QStringList{"02:83:00:00:00:01", "10.99.1.1", "-", ""}));
    StartButton(dialog)->click();  // disabled: nothing happens
    EXPECT_FALSE(dialog.Running());
    // Bad fields are named too.
    Type(dialog, "from", "10.99.300.1");
    EXPECT_EQ(Message(dialog), QString::fromUtf8("起始地址不是有效的IP地址。"));
    dialog.reject();
  });
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(ChangeFrames(), 0u);
}

TEST_F(BatchTest, ARunReportsEachDeviceAndUpdatesTheirRows) {
  DeviceConfig late = Camera(2, "10.99.1.2");
  late.applyDelay = std::chrono::milliseconds(500);
  DeviceConfig stubborn = Camera(3, "10.99.1.3");
  stubborn.ignoreAddressChange = true;
  Start({Camera(1, "10.99.1.1"), late, stubborn, OldCamera(4, "10.99.1.4")});
  Search(4);
  SortByMac();
  Select({1, 2, 3, 4});
  std::vector<PlanResult> results;
  OpenBatch([&](CDlgBatchAddress& dialog) {
    Type(dialog, "from", "10.99.4.1");
    Type(dialog, "gateway", "10.99.0.1");
    RunToEnd(dialog);
    results = dialog.Results();
    EXPECT_EQ(PreviewRow(dialog, 0)[3], QString::fromUtf8("已确认"));
    EXPECT_EQ(PreviewRow(dialog, 1)[3], QString::fromUtf8("已确认"));
    EXPECT_EQ(PreviewRow(dialog, 2)[3],
              QString::fromUtf8("未确认：设备报告 IP 10.99.1.3，子网掩码 255.255.0.0"));
    EXPECT_EQ(PreviewRow(dialog, 3)[3], QString::fromUtf8("已确认"));
    EXPECT_EQ(Message(dialog), QString::fromUtf8("完成：已确认 3 台，未确认 1 台，未找到 0 台。"));
    // The bar: three confirmed of four, the failure in red, and said in words.
    auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("progress"));
    EXPECT_EQ(bar->value(), 3);
    EXPECT_EQ(bar->maximum(), 4);
    EXPECT_EQ(bar->text(), QString::fromUtf8("已确认 3 台，失败 1 台"));
    EXPECT_NE(bar->styleSheet().indexOf(QStringLiteral("#ffb3b3")), -1);
    EXPECT_EQ(Heading(dialog), QString::fromUtf8("结果"));
    // The whole result text is readable: its column is as wide as it.
    auto* view = dialog.findChild<QTreeWidget*>(QStringLiteral("plan"));
    const QString longest = PreviewRow(dialog, 2)[3];
    EXPECT_GE(view->columnWidth(CDlgBatchAddress::kResult),
              view->fontMetrics().horizontalAdvance(longest));
    EXPECT_EQ(view->topLevelItem(2)->toolTip(CDlgBatchAddress::kResult), longest);
  });
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(Cell(1, DeviceListModel::kIpAddress), QStringLiteral("10.99.4.1"));
  EXPECT_EQ(Cell(1, DeviceListModel::kGateway), QStringLiteral("10.99.0.1"));
  EXPECT_EQ(Check(1), RowCheck::kConfirmed);
  EXPECT_EQ(Cell(2, DeviceListModel::kIpAddress), QStringLiteral("10.99.4.2"));
  EXPECT_EQ(Check(3), RowCheck::kUnconfirmed);
  EXPECT_EQ(Cell(3, DeviceListModel::kIpAddress), QStringLiteral("10.99.1.3"));
  EXPECT_EQ(Cell(4, DeviceListModel::kIpAddress), QStringLiteral("10.99.4.4"));
  EXPECT_EQ(Check(4), RowCheck::kConfirmed);
  // The window's list heard the run's replies too: a changed device
  // answering with its new settings is the change, not a second unit.
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
  for (uint8_t last : {1, 2, 3, 4})
    EXPECT_FALSE(window->Model().IsDuplicateMac(RowOf(last))) << +last;
  // The window's capture works again: a new search lists the new addresses.
  Search(4);
  ASSERT_TRUE(WaitFor([&] { return window->Model().rowCount() == 4 && !window->Searching(); },
                      std::chrono::seconds(10)));
  EXPECT_EQ(Cell(1, DeviceListModel::kIpAddress), QStringLiteral("10.99.4.1"));
  EXPECT_EQ(Cell(3, DeviceListModel::kIpAddress), QStringLiteral("10.99.1.3"));
}

// Two units answering as one MAC with other settings are one row marked as
// a conflict; the batch takes the row as the list knows it, so the plan is
// refused as `brenlow-cli assign` refuses it, and nothing is sent.
TEST_F(BatchTest, ARowTwoUnitsAnswerAsIsRefusedAndNothingIsSent) {
  DeviceConfig twin = Camera(1, "10.99.1.9");
  twin.listen = false;
  Start({Camera(1, "10.99.1.1"), twin, Camera(2, "10.99.1.2")});
  Search(2);
  ASSERT_TRUE(
      WaitFor([&] { return window->Model().IsDuplicateMac(RowOf(1)); }, std::chrono::seconds(5)));
  SortByMac();
  Select({1, 2});
  OpenBatch([&](CDlgBatchAddress& dialog) {
    Type(dialog, "from", "10.99.6.1");
    EXPECT_FALSE(StartButton(dialog)->isEnabled());
    const QString message = Message(dialog);
    EXPECT_TRUE(
        message.startsWith(QString::fromUtf8("两台设备以同一MAC地址 02:83:00:00:00:01 应答")))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(QString::fromUtf8("无法按地址区分，未发送任何请求。")))
        << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("10.99.1.1")) &&
                message.contains(QStringLiteral("10.99.1.9")))
        << message.toStdString();
    dialog.reject();
  });
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(ChangeFrames(), 0u);
}

TEST_F(BatchTest, SkippingAddressesInUseProbesAndPlansAgain) {
  // The legacy device is not listed by the current-protocol search, yet it
  // uses 10.99.5.2 and answers ARP for it.
  Start({Camera(1, "10.99.1.1"), Camera(2, "10.99.1.2"), OldCamera(9, "10.99.5.2")});
  Search(2, CBrenlowDlg::IDC_SEARCH_CURRENT);
  WaitFor([] { return false; }, std::chrono::milliseconds(200));
  ASSERT_EQ(window->Model().rowCount(), 2);
  SortByMac();
  Select({1, 2});
  OpenBatch([&](CDlgBatchAddress& dialog) {
    Type(dialog, "from", "10.99.5.1");
    EXPECT_EQ(PreviewRow(dialog, 1)[2], QStringLiteral("10.99.5.2"));
    dialog.findChild<QCheckBox*>(QStringLiteral("skipInUse"))->setChecked(true);
    RunToEnd(dialog);
    EXPECT_EQ(PreviewRow(dialog, 0)[2], QStringLiteral("10.99.5.1"));
    EXPECT_EQ(PreviewRow(dialog, 1)[2], QStringLiteral("10.99.5.3"));
    EXPECT_EQ(PreviewRow(dialog, 1)[3], QString::fromUtf8("已确认"));
  });
  EXPECT_EQ(Cell(2, DeviceListModel::kIpAddress), QStringLiteral("10.99.5.3"));
}

TEST_F(BatchTest, ClosingDuringARunStopsItAndLeavesNoCallBehind) {
  std::vector<DeviceConfig> devices;
  for (uint8_t last = 1; last <= 4; ++last) {
    DeviceConfig device = Camera(last, ("10.99.1." + std::to_string(last)).c_str());
    device.ignoreAddressChange = true;  // each would be waited for the whole wait
    devices.push_back(device);
  }
  Start(devices, std::chrono::seconds(30));
  Search(4);
  Select({1, 2, 3, 4});
  int outcomes = 0;
  bool closed = false;
  OpenBatch([&](CDlgBatchAddress& dialog) {
    QObject::connect(&dialog, &QDialog::finished, [&] { closed = true; });
    Type(dialog, "from", "10.99.6.1");
    StartButton(dialog)->click();
    ASSERT_TRUE(WaitFor([&] { return ChangeFrames() >= 4; }, std::chrono::seconds(5)));
    dialog.reject();       // the close box and Esc come here
    EXPECT_FALSE(closed);  // not before the worker has ended
    ASSERT_TRUE(WaitFor([&] { return closed; }, std::chrono::seconds(5)))
        << "the run still waits for its devices";
    EXPECT_FALSE(dialog.Running());
    outcomes = static_cast<int>(dialog.Results().size());
  });
  EXPECT_EQ(outcomes, 4);
  // Whatever was still queued went with the dialog.
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(window->BatchRunning());
  for (uint8_t last = 1; last <= 4; ++last) EXPECT_EQ(Check(last), RowCheck::kUnconfirmed);
}

}  // namespace
}  // namespace brenlow::testing
