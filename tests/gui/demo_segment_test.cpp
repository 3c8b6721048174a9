// The main window on devsim's demo segment, end to end: a search lists every
// device with the legacy devices' gateways read over their control
// connections, and an address set through either dialog shows in the next
// search. Capture, device and control-server threads run as in the demo.
#include "devsim/demo_segment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTreeView>
#include <chrono>
#include <thread>

#include "dialogs/dlg_change_ip.h"
#include "dialogs/dlg_net_set.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/gui/gui_fixtures.h"
#include "widgets/ip_address_edit.h"

namespace brenlow::testing {
namespace {

// Opens the real dialogs without a modal run, types the new IP address and
// presses "提交".
class EditingOpener : public DialogOpener {
 public:
  // The dialog lives on the stack and is not run with exec(): the click calls its submit handler
  // directly, so submitting is over when this returns and the dialog is destroyed.
  void OpenNetSet(const DialogContext& context, const DeviceEntry& entry) override {
    CDlgNetSet dialog(entry, context.discovery, context.messenger, context.parent);
    TypeAndSubmit(dialog, CDlgNetSet::IDC_IP_ADDRESS, CDlgNetSet::IDC_SUBMIT);
  }
  void OpenChangeIP(const DialogContext& context, const LegacyDeviceInfo& info) override {
    CDlgChangeIP dialog(info, context.discovery, context.messenger, context.parent);
    TypeAndSubmit(dialog, CDlgChangeIP::IDC_IP_ADDRESS, CDlgChangeIP::IDC_SUBMIT);
  }
  void OpenInit(const DialogContext&, const LegacyDeviceInfo&) override {}

  QString newAddress;

 private:
  // Controls carry their numeric id as object name, which is how they are found here. newAddress
  // must be set beforehand; with fewer than four parts, value(i) gives an empty string for the
  // rest instead of indexing past the list.
  void TypeAndSubmit(QWidget& dialog, int addressId, int submitId) {
    auto* edit = dialog.findChild<IpAddressEdit*>(QString::number(addressId));
    ASSERT_NE(edit, nullptr);
    QStringList parts = newAddress.split('.');
    for (int i = 0; i < 4; ++i) edit->Field(i)->setText(parts.value(i));
    dialog.findChild<QPushButton*>(QString::number(submitId))->click();
  }
};

VirtualPortConfig Adapter() {
  VirtualPortConfig config;
  config.mac = {0x02, 0x42, 0x52, 0x4c, 0x00, 0x01};
  config.caption = "demo0";
  config.detail = "127.0.0.1";
  config.subnets = {{0x7f000001u, 0xff000000u}};
  return config;
}

class DemoSegmentTest : public ::testing::Test {
 protected:
  // Initialisation follows the order of declaration below, not the order written here: the port
  // and the demo devices are on the segment before the library is built, and the window comes last
  // because it is handed the library, messenger and opener.
  DemoSegmentTest()
      : port(segment.AddPort(Adapter())),
        simulator(devsim::StartDemoSegment(segment)),
        library(segment, {port}),
        window(std::make_unique<CBrenlowDlg>(MainWindowServices{
            library, messenger, opener, [] { return Credentials{}; }, nullptr})) {}

  ~DemoSegmentTest() override { window.reset(); }  // capture stops before the library goes

  // Searches and waits until every device is listed (bounded wait).
  int Search() {
    // A second search in the same test relies on this click emptying the list before it returns.
    // Were the old rows still there, the loop below would end at once and report the old count.
    window->findChild<QPushButton*>(QStringLiteral("1008"))->click();
    const int expected = static_cast<int>(simulator->Count());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (window->Model().rowCount() < expected && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After 20 s this may be less than expected, so callers compare it with the simulator's count.
    return window->Model().rowCount();
  }

  // Devices are told apart by the last byte of the MAC, because their row depends on the order in
  // which replies arrive. Gives -1 when none matches.
  int RowOf(uint8_t macLast) {
    for (int row = 0; row < window->Model().rowCount(); ++row) {
      if (window->Model().Entry(row)->macAddress[5] == macLast) return row;
    }
    return -1;
  }
  QString Cell(int row, int column) { return window->Model().index(row, column).data().toString(); }

  void SetAddressOfRow(uint8_t macLast, const char* address) {
    // A device that was not found stops only this helper; the test goes on and fails at its later
    // checks.
    int row = RowOf(macLast);
    ASSERT_GE(row, 0);
    window->findChild<QTreeView*>(QStringLiteral("1002"))
        ->selectionModel()
        ->select(window->View().index(row, 0),
                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Has to be set before the click, which opens the dialog through the opener and submits the
    // address before it returns.
    opener.newAddress = QString::fromLatin1(address);
    window->findChild<QPushButton*>(QStringLiteral("1009"))->click();
  }

  VirtualSegment segment;
  VirtualPortId port;
  std::unique_ptr<devsim::Simulator> simulator;
  VirtualPacketLibrary library;
  RecordingMessenger messenger;
  EditingOpener opener;
  // Declared last so that it is built after, and destroyed before, the objects it was given.
  std::unique_ptr<CBrenlowDlg> window;
};

TEST_F(DemoSegmentTest, ASearchListsEveryDeviceWithTheLegacyGateways) {
  ASSERT_EQ(Search(), static_cast<int>(simulator->Count()));
  int legacy = 0;
  for (int row = 0; row < window->Model().rowCount(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Cell(row, DeviceListModel::kGateway), QStringLiteral("127.0.0.1"));
    // Legacy devices are recognised by this text in auxName. Counting them shows that the gateway
    // check above really covered two of them.
    if (ReadText(window->Model().Entry(row)->auxName) == "unknown") ++legacy;
  }
  EXPECT_EQ(legacy, 2);
  EXPECT_TRUE(messenger.Texts().empty());
}

TEST_F(DemoSegmentTest, AnAddressSetThroughEitherDialogShowsInTheNextSearch) {
  ASSERT_EQ(Search(), static_cast<int>(simulator->Count()));
  SetAddressOfRow(0x11, "127.0.0.91");  // IPC-Line-3, current protocol: CDlgNetSet
  SetAddressOfRow(0x1c, "127.0.0.92");  // legacy-ipc: CDlgChangeIP
  // The two texts differ in their last character, a comma from the first dialog and an exclamation
  // mark from the second, so this also proves that each device went through its own dialog, and in
  // this order.
  EXPECT_EQ(messenger.Texts(), (std::vector<std::string>{"提交成功,", "提交成功!"}));

  ASSERT_EQ(Search(), static_cast<int>(simulator->Count()));
  // Rows are looked up again because the new search may list the devices in another order; the MAC
  // is what stays the same.
  EXPECT_EQ(Cell(RowOf(0x11), DeviceListModel::kIpAddress), QStringLiteral("127.0.0.91"));
  EXPECT_EQ(Cell(RowOf(0x1c), DeviceListModel::kIpAddress), QStringLiteral("127.0.0.92"));
}

}  // namespace
}  // namespace brenlow::testing
