// The main window's opener with the initialisation dialog plugged in, against
// a scripted loopback peer that refuses the login.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <string>
#include <vector>

#include "app/dialog_opener.h"
#include "dialogs/dlg_init.h"
#include "discovery/discovery.h"
#include "tests/provisioning/init_fixture.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"
#include "tests/support/scratch_directory.h"

namespace brenlow::testing {
namespace {

using Strings = std::vector<std::string>;

// Opens the initialisation dialog through ModalDialogOpener while a scripted peer refuses its
// login, then checks the MAC shown, the one message and that no request follows the login. The
// script is started before the dialog opens, a timer closes the dialog from inside its modal loop,
// and Finish then collects what the peer received.
class InitOpenerTest : public ::testing::Test {
 protected:
  void RefuseLogin() { peer.Accept().Answer(StatusWordReply(kCmdLogin, 1)); }
  // Requests after the login, once the script ended.
  std::vector<PeerMessage> Finish() {
    // Waits for the script's end before the requests are read, so the list is complete.
    EXPECT_TRUE(peer.Finish()) << "the peer's script did not complete";
    std::vector<PeerMessage> requests = peer.Requests();
    // The first request is the login itself. The check guards erase, which is undefined on an
    // empty vector.
    if (!requests.empty()) requests.erase(requests.begin());
    return requests;
  }

  ScriptedPeer peer;
  ScratchDirectory scratch;
  RecordingMessenger messenger;
};

// The main window's opener runs the dialog modally on the row's summary.
TEST_F(InitOpenerTest, RunInitDialogRunsItModallyForTheSummary) {
  RefuseLogin();
  peer.AwaitClose().Start();
  RecordingPacketLibrary library({});
  AdapterTable adapters{};
  Discovery discovery(library, adapters, messenger, [](const DeviceEntry&, const ReplyDetails&) {});
  std::string directory = scratch.path().string();
  ModalDialogOpener opener;
  std::string ledgerFile = (scratch.path() / "ledger.sqlite").string();
  // Capturing ledgerFile by reference holds because the callback runs inside OpenInit, while the
  // string is alive.
  opener.SetInitDialog([&ledgerFile](const DialogContext& context, const LegacyDeviceInfo& info) {
    RunInitDialog(context, info, Credentials{},
                  InitLedgerSettings{"sqlite:" + ledgerFile, "bench-7"});
  });
  std::string shownMac;
  // Queued before OpenInit, which blocks until the dialog closes; the modal loop then runs this
  // callback.
  QTimer::singleShot(0, [&shownMac] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      auto* running = qobject_cast<CDlgInit*>(window);
      if (!running || !running->isVisible()) continue;
      EXPECT_TRUE(running->isModal());
      shownMac = running->findChild<QLineEdit*>("1006")->text().toStdString();
      running->reject();
    }
  });
  opener.OpenInit(DialogContext{nullptr, discovery, messenger, directory},
                  DeviceAt(peer.Address(), peer.Port()));
  // shownMac starts empty, so a match also proves that the callback found the visible dialog.
  EXPECT_EQ(shownMac, kDeviceMacText);
  EXPECT_EQ(messenger.Texts(), Strings{"登录失败!"});
  EXPECT_TRUE(Finish().empty());
}

}  // namespace
}  // namespace brenlow::testing
