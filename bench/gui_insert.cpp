// GUI responsiveness of the device list, offscreen.
//
// 1. Burst: 100,000 search replies (one entry each, distinct MACs, addresses
//    in scrambled order) sent in one burst on a virtual segment to the main
//    window's adapter while the window is shown. Measures the longest stall
//    of the UI thread's event loop (largest gap between two turns of a
//    zero-interval timer) and the time from the first reply sent until every
//    row is in the list and the list has painted. Target: no stall over
//    50 ms.
// 2. Sort and find over those 100,000 rows: a click on the "IP地址" header
//    (sort by address, then the list repainted; target 200 ms), and
//    keystrokes typed into the find box, each filtering every row and
//    repainting (the slowest of them; target 50 ms).
// 3. Start-up: the time from process start (fork of a child running the
//    same start-up as `brenlow`, listing the real adapters through libpcap
//    but never opening one) to the main window shown. Median of 5 runs.
//    Target: at most 0.5 s.
// Beside them, the process's peak resident memory once the rows are shown
// (the replies built ahead of the burst included).
//
// Prints one "name: value unit" line per figure.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/brenlow_app.h"
#include "app/brenlow_dlg.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"

extern char** environ;

namespace brenlow {
namespace {

constexpr int kReplies = 100000;

class SilentMessenger : public Messenger {
 public:
  void Inform(std::string_view) override {}
  bool Ask(std::string_view, std::string_view) override { return false; }
};

class NoDialogs : public DialogOpener {
 public:
  void OpenNetSet(const DialogContext&, const DeviceEntry&) override {}
  void OpenChangeIP(const DialogContext&, const LegacyDeviceInfo&) override {}
  void OpenInit(const DialogContext&, const LegacyDeviceInfo&) override {}
};

std::vector<uint8_t> Reply(const PortMac& pc, const PortMac& device, int n) {
  DeviceEntry entry;
  std::memset(&entry, 0, sizeof entry);
  WriteText(entry.deviceName, "ipc-" + std::to_string(n));
  uint8_t mac[6] = {0x00,
                    0x1a,
                    0x2b,
                    static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n)};
  std::memcpy(entry.macAddress, mac, 6);
  // Addresses in an order unlike arrival (and unlike text order).
  uint32_t a = (static_cast<uint32_t>(n) * 2654435761u) & 0xffffff;
  WriteText(entry.netParams.ipAddress, "10." + std::to_string(a >> 16) + "." +
                                           std::to_string((a >> 8) & 255) + "." +
                                           std::to_string(a & 255));
  WriteText(entry.netParams.subnetMask, "255.0.0.0");
  WriteText(entry.netParams.gateway, "10.0.0.1");
  WriteText(entry.versionText, "V5.2.1 build 240310");
  entry.deviceType = 60000;
  std::vector<uint8_t> frame(kDiscoveryBodyOffset + sizeof entry);
  EthernetHeader eth = MakeEthernetHeader(pc.data(), device.data());
  DiscoveryHeader header = MakeDiscoveryHeader(sizeof entry, kCommandSearchReply, 0);
  std::memcpy(frame.data(), &eth, sizeof eth);
  std::memcpy(frame.data() + kEthernetHeaderSize, &header, sizeof header);
  std::memcpy(frame.data() + kDiscoveryBodyOffset, &entry, sizeof entry);
  return frame;
}

int RunBurst(int argc, char** argv) {
  QApplication app(argc, argv);
  VirtualSegment segment;
  VirtualPortConfig pc;
  pc.mac = {0x02, 0x42, 0x00, 0x00, 0x00, 0x01};
  pc.caption = "bench0";
  pc.detail = "10.0.0.254";
  VirtualPortId pcPort = segment.AddPort(pc);
  const PortMac deviceMac = {0x02, 0x42, 0x00, 0x00, 0x00, 0x02};
  VirtualPortId devicePort = segment.AttachPort(deviceMac, [](const uint8_t*, size_t) {});
  VirtualPacketLibrary library(segment, {pcPort});
  SilentMessenger messenger;
  NoDialogs opener;
  double stallMs = 0, shownMs = 0, sortMs = 0, findMs = 0, peakMib = 0;
  {
    CBrenlowDlg window(MainWindowServices{library, messenger, opener, nullptr, nullptr});
    window.show();
    window.findChild<QPushButton*>(QStringLiteral("1008"))->click();  // opens the capture
    QApplication::processEvents();

    std::vector<std::vector<uint8_t>> frames;
    frames.reserve(kReplies);
    for (int n = 0; n < kReplies; ++n) frames.push_back(Reply(pc.mac, deviceMac, n));

    QElapsedTimer sinceBurst;
    QElapsedTimer sinceTurn;
    qint64 longestGapNs = 0;
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] {
      longestGapNs = std::max(longestGapNs, sinceTurn.nsecsElapsed());
      sinceTurn.restart();
    });
    QEventLoop loop;
    auto* list = window.findChild<QTreeView*>(QStringLiteral("1002"));
    QObject::connect(&window.Model(), &DeviceListModel::RowsShown, &loop, [&](int rows) {
      if (rows < kReplies) return;
      list->viewport()->repaint();  // the last rows painted
      shownMs = static_cast<double>(sinceBurst.nsecsElapsed()) / 1e6;
      loop.quit();
    });
    sinceBurst.start();
    sinceTurn.start();
    turn.start();
    std::thread sender([&] {
      for (const auto& frame : frames) segment.Send(devicePort, frame.data(), frame.size());
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    sender.join();
    turn.stop();
    stallMs = static_cast<double>(longestGapNs) / 1e6;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    peakMib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (window.Model().rowCount() != kReplies) {
      std::printf("error: %d of %d rows shown (dropped by the port: %llu)\n",
                  window.Model().rowCount(), kReplies,
                  static_cast<unsigned long long>(segment.PortStats(pcPort).dropped));
      return 1;
    }

    // Sort by IP address with a header click, repainted.
    QHeaderView* header = list->header();
    QElapsedTimer sortTimer;
    sortTimer.start();
    emit header->sectionClicked(DeviceListModel::kIpAddress);
    list->viewport()->repaint();
    sortMs = static_cast<double>(sortTimer.nsecsElapsed()) / 1e6;
    if (window.View().SortColumn() != DeviceListModel::kIpAddress) {
      std::printf("error: the header click did not sort\n");
      return 1;
    }

    // Keystrokes into the find box, each filtering all rows, repainted.
    auto* find = window.findChild<QLineEdit*>(QStringLiteral("find"));
    for (const char* typed : {"1", "10", "10.", "10.1", "10.12", "10.1", "10", "1", ""}) {
      QElapsedTimer keyTimer;
      keyTimer.start();
      find->setText(QString::fromLatin1(typed));
      list->viewport()->repaint();
      findMs = std::max(findMs, static_cast<double>(keyTimer.nsecsElapsed()) / 1e6);
    }
    if (window.View().rowCount() != kReplies) {
      std::printf("error: clearing the find box left %d rows\n", window.View().rowCount());
      return 1;
    }
  }
  segment.DetachPort(devicePort);
  std::printf("burst_replies: %d replies\n", kReplies);
  std::printf("burst_all_rows_shown: %.1f ms\n", shownMs);
  std::printf("burst_longest_ui_stall: %.1f ms\n", stallMs);
  std::printf("burst_peak_resident_memory: %.1f MiB\n", peakMib);
  std::printf("sort_by_ip_%d_rows: %.1f ms\n", kReplies, sortMs);
  std::printf("find_keystroke_%d_rows_slowest: %.1f ms\n", kReplies, findMs);
  return 0;
}

// Child: the start-up of `brenlow` up to the main window shown.
int RunStartupChild(int argc, char** argv) {
  PcapPacketLibrary library;
  CBrenlowApp app(argc, argv, library, [] { return Credentials{}; });
  app.SetMainWindowHook([](CBrenlowDlg& window) {
    QTimer::singleShot(0, &window, [&window] {
      if (window.isVisible()) {
        std::printf("shown\n");
        std::fflush(stdout);
      }
      window.reject();
    });
  });
  app.InitInstance();
  return 0;
}

double StartupOnceMs(const char* self) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char arg0[] = "bench_gui_insert";
  char arg1[] = "--startup-child";
  char* args[] = {arg0, arg1, nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, self, &actions, nullptr, args, environ) != 0) return -1;
  close(out[1]);
  std::string seen;
  char buffer[64];
  double ms = -1;
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
    seen.append(buffer, static_cast<size_t>(n));
    if (ms < 0 && seen.find("shown\n") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count();
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

}  // namespace
}  // namespace brenlow

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc > 1 && std::strcmp(argv[1], "--startup-child") == 0)
    return brenlow::RunStartupChild(argc, argv);
  if (int rc = brenlow::RunBurst(argc, argv)) return rc;
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(brenlow::StartupOnceMs("/proc/self/exe"));
  std::sort(runs.begin(), runs.end());
  if (runs.front() < 0) {
    std::printf("error: the start-up child did not show its window\n");
    return 1;
  }
  std::printf("startup_to_window_shown_max: %.1f ms\n", runs.back());
  std::printf("startup_to_window_shown_median: %.1f ms\n", runs[runs.size() / 2]);
  return 0;
}
