// The main window on a virtual segment with devsim's devices, for the
// checked address changes and the batch addresses: an opener that drives
// the real dialogs without their modal run, the devices, and a wait on the
// event loop.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <thread>

#include "app/dlg_batch_address.h"
#include "devsim/device_config.h"
#include "devsim/simulator.h"
#include "dialogs/dlg_change_ip.h"
#include "dialogs/dlg_net_set.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/gui/gui_fixtures.h"
#include "widgets/ip_address_edit.h"

// Readable failures for Qt's strings (found by argument-dependent lookup).
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out) {
  *out << '[' << texts.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace brenlow::testing {

using devsim::DeviceConfig;
using devsim::Protocol;
using Clock = std::chrono::steady_clock;

// The production opener, with the modal run replaced: the address dialogs
// get `newAddress` typed into their IP field and "提交" pressed; the batch
// dialog is handed to `driveBatch`.
class TypingOpener : public ModalDialogOpener {
 public:
  QString newAddress;
  std::function<void(CDlgBatchAddress&)> driveBatch;

  void RunBatchAddress(CDlgBatchAddress& dialog) override {
    if (driveBatch) driveBatch(dialog);
  }

 protected:
  void Run(QDialog& dialog) override {
    const bool netSet = qobject_cast<CDlgNetSet*>(&dialog) != nullptr;
    auto* edit = dialog.findChild<IpAddressEdit*>(QStringLiteral("1004"));
    ASSERT_NE(edit, nullptr);
    QStringList parts = newAddress.split('.');
    for (int i = 0; i < 4; ++i) edit->Field(i)->setText(parts.value(i));
    dialog.findChild<QPushButton*>(netSet ? QStringLiteral("1011") : QStringLiteral("1007"))
        ->click();
  }
};

inline VirtualPortConfig PcAdapter() {
  VirtualPortConfig config;
  config.mac = {0x02, 0x42, 0x52, 0x4c, 0x00, 0x01};
  config.caption = "pc0";
  config.detail = "10.99.0.1";
  config.subnets = {{0x0a630001u, 0xffff0000u}};
  return config;
}

inline DeviceConfig Camera(uint8_t last, const char* ip) {
  return devsim::MakeDevice(Protocol::kCurrent, "cam", {0x02, 0x83, 0, 0, 0, last}, ip,
                            "255.255.0.0", "10.99.0.254", 60001);
}
inline DeviceConfig OldCamera(uint8_t last, const char* ip) {
  DeviceConfig device = devsim::MakeDevice(Protocol::kLegacy, "old", {0x02, 0x83, 0, 0, 0, last},
                                           ip, "255.255.0.0", "10.99.0.254", 60500);
  device.listen = false;
  return device;
}

// Runs the event loop until `done` or `limit` (a bound, not a speed goal).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class AddressChangeTest : public ::testing::Test {
 protected:
  AddressChangeTest() : port(segment.AddPort(PcAdapter())), library(segment, {port}) {}
  ~AddressChangeTest() override {
    window.reset();  // capture stops before the library and the devices go
    simulator.reset();
  }

  // The window's checks wait `checkWait` on `clock` (none: the steady one).
  void Start(std::vector<DeviceConfig> devices,
             std::chrono::milliseconds checkWait = std::chrono::milliseconds(2000),
             const WaitClock* clock = nullptr) {
    simulator = std::make_unique<devsim::Simulator>(std::move(devices));
    simulator->AttachTo(segment);
    MainWindowServices services{library, *windowMessenger, opener, nullptr, nullptr};
    services.addressCheckWait = checkWait;
    services.batchVerifyWait = checkWait;
    services.checkClock = clock;
    window = std::make_unique<CBrenlowDlg>(services);
  }

  // Searches (1008, or the current-protocol search 1007) until `expected`
  // rows are listed.
  void Search(int expected, int button = CBrenlowDlg::IDC_SEARCH) {
    window->findChild<QPushButton*>(QString::number(button))->click();
    ASSERT_TRUE(
        WaitFor([&] { return window->Model().rowCount() >= expected; }, std::chrono::seconds(10)));
  }

  int RowOf(uint8_t last) const {
    const uint8_t mac[6] = {0x02, 0x83, 0, 0, 0, last};
    return window->Model().RowOfMac(mac);
  }
  QString Cell(uint8_t last, int column) const {
    return window->Model().CellText(RowOf(last), column);
  }
  QString Tooltip(uint8_t last) const {
    return window->Model().index(RowOf(last), 0).data(Qt::ToolTipRole).toString();
  }
  RowCheck Check(uint8_t last) const { return window->Model().Keys(RowOf(last)).check; }

  void Select(std::initializer_list<uint8_t> lasts) {
    auto* list = window->findChild<QTreeView*>(QStringLiteral("1002"));
    list->selectionModel()->clearSelection();
    for (uint8_t last : lasts) {
      list->selectionModel()->select(window->View().index(window->View().ViewRow(RowOf(last)), 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }

  // Sets the address of one device through its dialog ("设置").
  void SetAddress(uint8_t last, const char* address) {
    Select({last});
    opener.newAddress = QString::fromLatin1(address);
    window->findChild<QPushButton*>(QStringLiteral("1009"))->click();
  }

  // Address-change frames (set-network, change-IP) and ARP probes the
  // devices received.
  size_t ChangeFrames() const {
    size_t count = 0;
    for (size_t i = 0; i < simulator->Count(); ++i) {
      for (const devsim::ReceivedFrame& frame : simulator->Device(i).Frames()) {
        const bool setNetwork = frame.bytes.size() == 14 + 188 && frame.bytes[26] == 2;
        const bool changeIp = frame.bytes.size() == 1024;
        const bool arp =
            frame.bytes.size() >= 14 && frame.bytes[12] == 0x08 && frame.bytes[13] == 0x06;
        count += setNetwork || changeIp || arp;
      }
    }
    return count;
  }

  VirtualSegment segment;
  VirtualPortId port;
  VirtualPacketLibrary library;
  std::unique_ptr<devsim::Simulator> simulator;
  RecordingMessenger messenger;
  Messenger* windowMessenger = &messenger;  // what the window tells the operator through
  TypingOpener opener;
  std::unique_ptr<CBrenlowDlg> window;
};

}  // namespace brenlow::testing
