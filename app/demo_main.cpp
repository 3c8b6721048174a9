// brenlow-demo: the main window on an in-process segment of a dozen
// simulated devices of every kind (devsim's demo segment), whose control
// servers listen on 127.0.0.x. Nothing touches a real adapter.
//
//   brenlow-demo                      the window, as the operator uses it
//   brenlow-demo --screenshot FILE    searches, waits for the replies, saves
//                                     the window as FILE (PNG), prints the
//                                     path and exits
//   brenlow-demo --show-hidden        also shows the commands the main
//                                     window keeps hidden ("初始化设备" opens
//                                     the initialisation dialog), so a
//                                     rehearsal reaches every dialog
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/brenlow_app.h"
#include "app/brenlow_dlg.h"
#include "devsim/demo_segment.h"
#include "platform/velmor_ex/virtual_segment.h"

namespace {

// The PC's adapter on the demo segment: its subnet holds the devices'
// control addresses, so the legacy gateway lookup reaches them.
brenlow::VirtualPortConfig DemoAdapter() {
  brenlow::VirtualPortConfig config;
  config.mac = {0x02, 0x42, 0x52, 0x4c, 0x00, 0x01};
  config.caption = "demo0";
  config.detail = "127.0.0.1";
  config.subnets = {{0x7f000001u, 0xff000000u}};
  return config;
}

// Searches, then saves the window once the list has stopped growing for
// half a second (at most five seconds), and closes it.
void ScreenshotWhenSettled(brenlow::CBrenlowDlg& window, const QString& path) {
  QTimer::singleShot(0, &window, [&window, path] {
    window.findChild<QPushButton*>(QStringLiteral("1008"))->click();
    auto* poll = new QTimer(&window);
    auto started = std::chrono::steady_clock::now();
    auto lastChange = started;
    int lastRows = -1;
    QObject::connect(poll, &QTimer::timeout, &window,
                     [&window, path, poll, started, lastChange, lastRows]() mutable {
                       auto now = std::chrono::steady_clock::now();
                       int rows = window.Model().rowCount();
                       if (rows != lastRows) {
                         lastRows = rows;
                         lastChange = now;
                       }
                       if ((rows > 0 && now - lastChange < std::chrono::milliseconds(500)) &&
                           now - started < std::chrono::seconds(5)) {
                         return;
                       }
                       if (rows == 0 && now - started < std::chrono::seconds(5)) return;
                       poll->stop();
                       bool saved = window.grab().save(path, "PNG");
                       std::printf("%s\n", saved ? path.toLocal8Bit().constData()
                                                 : "screenshot: could not save");
                       std::printf("devices listed: %d\n", rows);
                       std::fflush(stdout);
                       window.reject();
                     });
    poll->start(100);
  });
}

// Shows the hidden push buttons of the main window; their handlers work as
// they are.
void ShowHiddenCommands(brenlow::CBrenlowDlg& window) {
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    if (button->isHidden()) button->setVisible(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QString screenshot;
  bool showHidden = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc)
      screenshot = QString::fromLocal8Bit(argv[i + 1]);
    if (std::strcmp(argv[i], "--show-hidden") == 0) showHidden = true;
  }

  brenlow::VirtualSegment segment;
  brenlow::VirtualPortId adapter = segment.AddPort(DemoAdapter());
  std::unique_ptr<brenlow::devsim::Simulator> simulator =
      brenlow::devsim::StartDemoSegment(segment);
  brenlow::VirtualPacketLibrary library(segment, {adapter});

  // The demo devices take the default login.
  brenlow::CBrenlowApp app(argc, argv, library, [] { return brenlow::Credentials{}; });
  app.SetMainWindowHook([&screenshot, showHidden](brenlow::CBrenlowDlg& window) {
    if (showHidden) ShowHiddenCommands(window);
    if (!screenshot.isEmpty()) ScreenshotWhenSettled(window, screenshot);
  });
  app.InitInstance();
  return 0;
}
