// brenlow-demo: the main window on an in-process segment of a dozen
// simulated devices of every kind (devsim's demo segment), whose control
// servers listen on 127.0.0.x. Nothing touches a real adapter.
//
//   brenlow-demo                      the window, as the operator uses it
//   brenlow-demo --screenshot FILE    searches, waits for the replies, saves
//                                     the window as FILE (PNG), prints the
//                                     path and exits
//   brenlow-demo --tour DIR           walks through every window and state
//                                     (main window before and after a
//                                     search, sorted, filtered; 网络设置;
//                                     修改IP; 初始化; a message box; the
//                                     search diagnosis; 批量设置 with its
//                                     preview and its results, one device
//                                     failing; the list's states after it)
//                                     and writes one PNG of each into DIR;
//                                     exits 1 naming each file it could not
//                                     write. Its segment has two devices
//                                     more: one that ignores address
//                                     changes and one on another's address
//   brenlow-demo --show-hidden        also shows the commands the main
//                                     window keeps hidden ("初始化设备" opens
//                                     the initialisation dialog), so a
//                                     rehearsal reaches every dialog
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/brenlow_app.h"
#include "app/brenlow_dlg.h"
#include "app/capture_right.h"
#include "app/dlg_batch_address.h"
#include "app/dlg_batch_init.h"
#include "app/doctor_dialog.h"
#include "devices/addresses.h"
#include "devsim/demo_segment.h"
#include "dialogs/dlg_change_ip.h"
#include "dialogs/dlg_init.h"
#include "dialogs/dlg_net_set.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "widgets/message_box_messenger.h"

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

// What the search diagnosis reads of the demo's adapter: the virtual port
// has no sysfs entry and no kernel address, so its link and subnets come
// from the packet library, and the in-process segment lets this process
// capture without CAP_NET_RAW. Used on the doctor's worker thread only.
class DemoDoctorHost : public brenlow::DoctorHost {
 public:
  explicit DemoDoctorHost(brenlow::PacketLibrary& library) : library_(library) {}

  brenlow::LinkState Link(const std::string& name) override {
    brenlow::LinkState link;
    const brenlow::AdapterInfo* adapter = Find(name);
    switch (adapter ? library_.LinkState(*adapter) : brenlow::AdapterLink::kDown) {
      case brenlow::AdapterLink::kUp:
        link = {"up", true, true, std::nullopt};
        break;
      case brenlow::AdapterLink::kDown:
        link = {"down", false, std::nullopt, std::nullopt};
        break;
      case brenlow::AdapterLink::kNoCarrier:
        link = {"down", true, false, std::nullopt};
        break;
      case brenlow::AdapterLink::kUnknown:
        break;
    }
    return link;
  }
  std::vector<brenlow::Ipv4Subnet> Ipv4Addresses(const std::string& name) override {
    const brenlow::AdapterInfo* adapter = Find(name);
    return adapter ? library_.CurrentSubnets(*adapter) : std::vector<brenlow::Ipv4Subnet>{};
  }
  brenlow::CaptureRight CaptureRightOfProcess() override {
    return brenlow::CaptureRight::kCapability;
  }
  std::string ExecutablePath() override {
    return QCoreApplication::applicationFilePath().toStdString();
  }

 private:
  const brenlow::AdapterInfo* Find(const std::string& name) {
    library_.ListAdapters(table_);
    for (int i = 0; i < table_.count && i < brenlow::kMaxAdapters; ++i) {
      if (brenlow::ReadText(table_.adapters[i].caption) == name) return &table_.adapters[i];
    }
    return nullptr;
  }

  brenlow::PacketLibrary& library_;
  brenlow::AdapterTable table_{};
};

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

// Runs the event loop for `ms` milliseconds.
void Wait(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Waits until the list has stopped growing for half a second (at most five
// seconds).
void WaitForReplies(brenlow::CBrenlowDlg& window) {
  int last = -1;
  for (int quiet = 0, waited = 0; quiet < 5 && waited < 50; ++waited) {
    Wait(100);
    int rows = window.Model().rowCount();
    quiet = rows == last && rows > 0 ? quiet + 1 : 0;
    last = rows;
  }
}

// A messenger for the tour: says nothing, so no box interrupts it.
class QuietMessenger : public brenlow::Messenger {
 public:
  void Inform(std::string_view) override {}
  bool Ask(std::string_view, std::string_view) override { return false; }
};

// The first row whose entry satisfies `wanted`, -1 when none.
template <class Wanted>
int FindRow(brenlow::CBrenlowDlg& window, Wanted wanted) {
  for (int row = 0; row < window.Model().rowCount(); ++row) {
    if (auto entry = window.Model().Entry(row); entry && wanted(*entry)) return row;
  }
  return -1;
}

// The tour's PNGs, in the order it writes them.
constexpr const char* kTourFiles[] = {
    "01-main-window.png",
    "02-main-window-searched.png",
    "03-main-window-sorted-by-ip.png",
    "04-main-window-find-ipc.png",
    "05-net-set.png",
    "07-init.png",
    "06-change-ip.png",
    "09-batch-preview.png",
    "10-batch-results.png",
    "14-main-window-states.png",
    "11-search-diagnosis.png",
    "08-message-box.png",
    "12-batch-init-preview.png",
    "13-batch-init-results.png",
};

// The tour's segment adds to the demo devices one camera that takes an
// address change and keeps its address (a batch shows a failure) and one on
// the address of another (a conflict). Neither serves the control port, so
// they share no listener with the demo devices.
std::vector<brenlow::devsim::DeviceConfig> TourDevices() {
  std::vector<brenlow::devsim::DeviceConfig> devices = brenlow::devsim::DemoDevices();
  auto extra = [&devices](const char* name, uint8_t last, const char* ip) {
    brenlow::devsim::DeviceConfig device = brenlow::devsim::MakeDevice(
        brenlow::devsim::Protocol::kCurrent, name, {0x00, 0x1a, 0x2b, 0x3c, 0x4e, last}, ip,
        "255.0.0.0", "127.0.0.1", 60001);
    brenlow::WriteText(device.entry.versionText, "V5.2.1 build 240310");
    device.listen = false;
    devices.push_back(std::move(device));
    return &devices.back();
  };
  extra("IPC-Stubborn", 0x01, "127.0.0.40")->ignoreAddressChange = true;
  extra("IPC-Clash", 0x02, "127.0.0.3");
  return devices;
}

// The tour: one PNG per window and state in `dir`, listed on stdout; sets
// `failed` when one of kTourFiles was not written.
void Tour(brenlow::CBrenlowDlg& window, const QString& dir, brenlow::PacketLibrary& library,
          const brenlow::DoctorSetup& doctor, bool& failed) {
  QTimer::singleShot(0, &window, [&window, dir, &library, doctor, &failed] {
    QDir().mkpath(dir);
    // Files of an earlier tour must not stand in for this one's.
    for (const char* name : kTourFiles)
      QFile::remove(QDir(dir).filePath(QString::fromLatin1(name)));
    auto save = [&](QWidget& widget, const char* name) {
      QString path = QDir(dir).filePath(QString::fromLatin1(name));
      bool saved = widget.grab().save(path, "PNG");
      std::printf("%s%s\n", path.toLocal8Bit().constData(), saved ? "" : " (could not save)");
    };
    Wait(200);
    save(window, "01-main-window.png");
    // Wide enough from here on for the 状态 column beside the six others.
    window.resize(std::max(window.width(), 1320), window.height());
    window.findChild<QPushButton*>(QStringLiteral("1008"))->click();
    WaitForReplies(window);
    for (int waited = 0; window.Searching() && waited < 50; ++waited) Wait(100);  // "搜索完成"
    save(window, "02-main-window-searched.png");
    auto* list = window.findChild<QTreeView*>(QStringLiteral("1002"));
    emit list->header()->sectionClicked(brenlow::DeviceListModel::kIpAddress);
    Wait(100);
    save(window, "03-main-window-sorted-by-ip.png");
    auto* find = window.findChild<QLineEdit*>(QStringLiteral("find"));
    find->setText(QStringLiteral("ipc"));
    Wait(100);
    save(window, "04-main-window-find-ipc.png");
    find->clear();
    emit list->header()->sectionClicked(brenlow::DeviceListModel::kIpAddress);
    emit list->header()->sectionClicked(brenlow::DeviceListModel::kIpAddress);

    QuietMessenger quiet;
    int current = FindRow(window, [](const brenlow::DeviceEntry& e) {
      return brenlow::ReadText(e.deviceName) != "unknown";
    });
    int legacy = FindRow(window, [](const brenlow::DeviceEntry& e) {
      return brenlow::ReadText(e.deviceName) == "unknown";
    });
    if (current >= 0) {
      brenlow::CDlgNetSet netSet(*window.Model().Entry(current), window.GetDiscovery(), quiet,
                                 &window);
      netSet.show();
      Wait(100);
      save(netSet, "05-net-set.png");
      brenlow::CDlgInit init(brenlow::ToLegacyDeviceInfo(*window.Model().Entry(current)), {}, quiet,
                             &window);
      init.show();  // logs in to the simulated device
      Wait(100);
      save(init, "07-init.png");
    }
    if (legacy >= 0) {
      brenlow::CDlgChangeIP changeIp(brenlow::ToLegacyDeviceInfo(*window.Model().Entry(legacy)),
                                     window.GetDiscovery(), quiet, &window);
      changeIp.show();
      Wait(100);
      save(changeIp, "06-change-ip.png");
    }
    // 批量设置 for three current-protocol devices and the one that keeps
    // its address: the plan before anything is sent (its range passes over
    // the gateway and the DNS server given), then each device's result. The
    // demo segment's own addresses are loopback ones, which no plan hands
    // out: the devices move to 10.0.0.0/8.
    list->selectionModel()->clearSelection();
    int chosen = 0;
    for (int row = 0; row < window.Model().rowCount(); ++row) {
      const std::string name = brenlow::ReadText(window.Model().Entry(row)->deviceName);
      // The two on one address stay as they are, so the conflict stays.
      if (name == "unknown" ||
          brenlow::ReadText(window.Model().Entry(row)->netParams.ipAddress) == "127.0.0.3")
        continue;
      if (name != "IPC-Stubborn" && chosen >= 3) continue;
      if (name != "IPC-Stubborn") ++chosen;
      list->selectionModel()->select(window.View().index(window.View().ViewRow(row), 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QTimer::singleShot(200, &window, [&save] {
      auto* batch = qobject_cast<brenlow::CDlgBatchAddress*>(QApplication::activeModalWidget());
      if (!batch) return;
      auto type = [batch](const char* field, const char* text) {
        batch->findChild<QLineEdit*>(QString::fromLatin1(field))
            ->setText(QString::fromLatin1(text));
      };
      type("from", "10.0.0.3");
      type("mask", "255.0.0.0");
      type("gateway", "10.0.0.4");
      type("dns", "10.0.0.6");
      Wait(100);
      save(*batch, "09-batch-preview.png");
      batch->findChild<QPushButton*>(QStringLiteral("start"))->click();
      for (int waited = 0; batch->Running() && waited < 300; ++waited) Wait(100);
      Wait(100);
      save(*batch, "10-batch-results.png");
      batch->close();
    });
    window.OnBatch();
    list->selectionModel()->clearSelection();  // the tints show unselected
    Wait(300);
    save(window, "14-main-window-states.png");
    // The screens show a run with results, not a refused plan.
    if (window.Model().ConfirmedRows() == 0 || window.Model().UnconfirmedRows() == 0) {
      std::fprintf(stderr,
                   "brenlow-demo: the tour's 批量设置 confirmed %d and left %d unconfirmed\n",
                   window.Model().ConfirmedRows(), window.Model().UnconfirmedRows());
      failed = true;
    }

    // The search diagnosis on the demo adapter; the window lets its capture
    // go first (a refresh), as "诊断" does.
    window.RefreshAdapters();
    {
      brenlow::DoctorDialog diagnosis(library, doctor, "demo0", &window);
      diagnosis.show();
      for (int waited = 0; !diagnosis.Finished() && waited < 100; ++waited) Wait(100);
      save(diagnosis, "11-search-diagnosis.png");
    }
    // A message box with the cause of a failure under its text.
    QTimer::singleShot(200, &window, [&save] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        save(*box, "08-message-box.png");
        box->close();
      }
    });
    brenlow::MessageBoxMessenger().InformDetail(
        "打开网络设备失败", brenlow::CaptureFailureCause(false, "/usr/local/bin/brenlow"));

    // 批量初始化 of the IP cameras: the preview, then each unit's result.
    // Its counter file and records go to a folder of their own, never to
    // the station's. Only cameras on a loopback address of their own take
    // part: the simulated devices listen there alone, so a camera that 批量设置
    // moved to 10.0.0.0/8 would be reached over the machine's real network,
    // and a login to an address two devices share reaches either of them.
    {
      QTemporaryDir scratch;
      window.findChild<QPushButton*>(QStringLiteral("1008"))->click();
      WaitForReplies(window);
      for (int waited = 0; window.Searching() && waited < 50; ++waited) Wait(100);
      std::vector<brenlow::LineDevice> cameras;
      for (int row = 0; row < window.Model().rowCount(); ++row) {
        std::optional<brenlow::DeviceEntry> entry = window.Model().Entry(row);
        if (!entry || window.Model().Keys(row).origin.legacy) continue;
        if (entry->deviceType < 60000 || entry->deviceType > 69999) continue;
        const auto address =
            brenlow::Ipv4Address::ParseCanonical(brenlow::ReadText(entry->netParams.ipAddress));
        if (!address || !address->IsLoopback() || window.Model().IsConflict(row)) continue;
        brenlow::LineDevice device;
        device.entry = *entry;
        device.adapter = window.Model().Keys(row).origin.adapter;
        cameras.push_back(device);
      }
      brenlow::BatchInitServices services{library, cameras};
      services.session.macFiles = {scratch.filePath(QStringLiteral("mac_set.ini")).toStdString(),
                                   {}};
      const std::string ledger = scratch.filePath(QStringLiteral("ledger.sqlite")).toStdString();
      services.openLedger = [ledger](std::string& error) {
        return brenlow::OpenLedger(
            brenlow::LedgerLocation{brenlow::LedgerLocation::Kind::kSqlite, ledger}, error);
      };
      services.context = brenlow::RunContext{"demo", "demo", "demo", {}};
      window.RefreshAdapters();  // the dialog's search takes the adapter
      brenlow::CDlgBatchInit batchInit(std::move(services), &window);
      batchInit.show();
      Wait(100);
      save(batchInit, "12-batch-init-preview.png");
      batchInit.findChild<QPushButton*>(QStringLiteral("start"))->click();
      for (int waited = 0; batchInit.Running() && waited < 600; ++waited) Wait(100);
      Wait(100);
      save(batchInit, "13-batch-init-results.png");
    }

    // Every promised file, or the names of those missing.
    for (const char* name : kTourFiles) {
      if (QFile::exists(QDir(dir).filePath(QString::fromLatin1(name)))) continue;
      std::fprintf(stderr, "brenlow-demo: the tour did not write %s\n", name);
      failed = true;
    }
    std::fflush(stdout);
    window.done(failed ? 1 : 0);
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
  QString tour;
  bool showHidden = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc)
      screenshot = QString::fromLocal8Bit(argv[i + 1]);
    if (std::strcmp(argv[i], "--tour") == 0 && i + 1 < argc)
      tour = QString::fromLocal8Bit(argv[i + 1]);
    if (std::strcmp(argv[i], "--show-hidden") == 0) showHidden = true;
  }

  brenlow::VirtualSegment segment;
  brenlow::VirtualPortId adapter = segment.AddPort(DemoAdapter());
  std::unique_ptr<brenlow::devsim::Simulator> simulator;
  if (tour.isEmpty()) {
    simulator = brenlow::devsim::StartDemoSegment(segment);
  } else {
    simulator = std::make_unique<brenlow::devsim::Simulator>(TourDevices());
    simulator->AttachTo(segment);
  }
  brenlow::VirtualPacketLibrary library(segment, {adapter});

  // The demo devices take the default login.
  brenlow::CBrenlowApp app(argc, argv, library, [] { return brenlow::Credentials{}; });
  DemoDoctorHost doctorHost(library);
  const brenlow::DoctorSetup doctor{&doctorHost};
  app.SetDoctorSetup(doctor);
  // The tour's failing device is given up on sooner than a line would.
  if (!tour.isEmpty()) app.SetBatchVerifyWait(std::chrono::seconds(3));
  bool tourFailed = false;
  app.SetMainWindowHook([&screenshot, &tour, showHidden, &library, doctor,
                         &tourFailed](brenlow::CBrenlowDlg& window) {
    if (showHidden) ShowHiddenCommands(window);
    if (!screenshot.isEmpty()) ScreenshotWhenSettled(window, screenshot);
    if (!tour.isEmpty()) {
      window.show();
      Tour(window, tour, library, doctor, tourFailed);
    }
  });
  app.InitInstance();
  return tourFailed ? 1 : 0;
}
