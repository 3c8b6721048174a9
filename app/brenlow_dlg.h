// CBrenlowDlg, the main window (template 102, "IP摄像机自动检测"): the device
// list (1002), the adapter combo (1038), the visible search (1008) and set
// (1009) commands, and the hidden single-protocol searches (1007, 1003),
// set commands (1006, 1004) and the initialisation command (1005), which
// keep working although they are never shown.
//
// Beyond the template, in its free space and below the list: a status line
// (devices found, current and legacy, searching or finished, gateway
// lookups pending, unconfirmed changes, conflicts, rows shown; its tooltip
// explains the rows' tints), a find box, a refresh of the adapter list and
// the entry "全部网卡" (search every adapter at once), and a window that can
// grow (the template size is its smallest). The list's own behaviour
// (sorting, optional columns, column widths, the find box, copy and CSV
// export, the status line, the remembered layout) is DeviceListChrome's.
//
// Address changes are checked: after a device dialog has sent a change, the
// window searches for the device on its own capture until it reports the
// new settings, and updates its row or marks it 未确认 (address_checks.h).
// With rows selected, "批量设置" (a button under the commands and an entry of
// the rows' menu) gives them consecutive addresses through CDlgBatchAddress,
// which runs on the window's own captures: the list keeps taking replies
// meanwhile, and shows the checked changes as they end.
//
// The window owns the process-wide state of the device browser: the adapter
// table (filled when the window initialises and on a refresh), its search
// session (SearchSession: a Discovery per adapter it searches on, the chosen
// one or every one for "全部网卡", the request sequence counter, and the one
// device list every reply is listed in) and the list models that show that
// list. Capture stops before any of them is destroyed.
//
// Threading: UI thread, except that replies are listed on the capture
// threads and reach the list model and the address checks as events of the
// session's list (see device_list_model.h, address_checks.h).
#pragma once

#include <QFont>
#include <QIcon>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/address_checks.h"
#include "app/device_list_chrome.h"
#include "app/device_list_model.h"
#include "app/device_view_model.h"
#include "app/dialog_opener.h"
#include "app/doctor_dialog.h"
#include "control/credentials.h"
#include "discovery/discovery.h"
#include "line/search_captures.h"
#include "line/search_session.h"
#include "platform/messenger/messenger.h"
#include "platform/velmor_ex/packet_library.h"
#include "widgets/template_dialog.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QTreeView;

namespace brenlow {

// What the main window runs on.
struct MainWindowServices {
  PacketLibrary& library;
  Messenger& messenger;
  DialogOpener& opener;
  // When set, legacy replies have their gateway looked up over the control
  // connection (on worker threads) before their row is added, with the
  // login this returns; it is called at every search that sends the legacy
  // probe, so a changed login applies at once.
  std::function<Credentials()> gatewayCredentials;
  // Whether those lookups are on, asked at every such search (null: on).
  std::function<bool()> gatewayLookupOn;
  // Where the window's size and columns are remembered; none: nothing is
  // read or written.
  QSettings* settings = nullptr;
  // Whether the process may capture (explains a failed open); empty: asks
  // the kernel.
  std::function<bool()> hasCaptureRight = {};
  // The file to export the list to; an empty name cancels. Empty: a file
  // dialog asks.
  std::function<QString(QWidget* parent)> chooseExportFile = {};
  // The screen's room for the window; a smaller screen than the template
  // lets the window shrink to it. None: the template size is the minimum.
  std::optional<QSize> screenRoom = std::nullopt;
  // The search diagnosis ("诊断", offered when a search found nothing):
  // its host (none: the machine's) and its wait per adapter.
  DoctorSetup doctor = {};
  // How long a device may take to report a change made through a dialog,
  // and each device of a batch.
  std::chrono::milliseconds addressCheckWait = AddressChecks::kDefaultWait;
  std::chrono::milliseconds batchVerifyWait = AddressChecks::kDefaultWait;
  // The clock those checks read their time from; none: the steady clock.
  const WaitClock* checkClock = nullptr;
};

class CBrenlowDlg : public TemplateDialog {
  Q_OBJECT

 public:
  enum ControlId {
    IDC_LIST = 1002,
    IDC_SEARCH_LEGACY = 1003,   // hidden, group "老版搜索协议"
    IDC_CHANGE_IP = 1004,       // hidden, group "老版搜索协议"
    IDC_INIT_DEVICE = 1005,     // hidden
    IDC_SET_CURRENT = 1006,     // hidden, group "新版搜索协议"
    IDC_SEARCH_CURRENT = 1007,  // hidden, group "新版搜索协议"
    IDC_SEARCH = 1008,
    IDC_SET = 1009,
    IDC_ADAPTERS = 1038,
  };

  explicit CBrenlowDlg(const MainWindowServices& services, QWidget* parent = nullptr);
  // Remembers the layout, then stops every capture before the list and the
  // device table go.
  ~CBrenlowDlg() override;

  DeviceListModel& Model() { return model_; }
  DeviceViewModel& View() { return view_; }
  AddressChecks& Checks() { return checks_; }
  Discovery& GetDiscovery() { return session_.Captures().First(); }
  SearchCaptures& Captures() { return session_.Captures(); }
  const AdapterTable& Adapters() const { return adapters_; }
  const std::string& ExecutableDirectory() const { return executableDirectory_; }

  DeviceListChrome& Chrome() { return *chrome_; }
  // The status line's text.
  QString StatusText() const { return chrome_->StatusText(); }
  // Whether the last search is still taking replies (or gateway lookups).
  bool Searching() const { return searching_; }
  // The shown rows as CSV (see DeviceListChrome::ExportCsv).
  bool ExportCsv(const QString& path, QString* error) const {
    return chrome_->ExportCsv(path, error);
  }
  // Re-reads the adapter list (closing every capture and emptying the list).
  void RefreshAdapters();
  // The batch dialog for the selected rows ("批量设置").
  void OnBatch();
  // The batch initialisation dialog for the selected rows ("批量初始化").
  void OnBatchInit();
  // A batch run starts on the window's captures: the address checks end
  // (the run sends through the same captures), so do the running search's
  // gateway lookups (the run waits for replies they would hold back), and
  // the status says so until BatchEnded. `changing` are the MACs the run
  // may send a change to: their later replies are the change, not a second
  // unit.
  void BatchStarted(const std::vector<uint64_t>& changing);
  void BatchEnded();
  bool BatchRunning() const { return batchRunning_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls(QSettings* settings);
  void CreateActions();
  bool OnInitDialog();

  // Command handlers, one per control (see the class comment).
  void OnSearch();           // 1008: current and legacy probes
  void OnSet();              // 1009: CDlgNetSet or CDlgChangeIP by protocol
  void OnSearchCurrent();    // 1007: current-protocol probe only
  void OnSearchLegacy();     // 1003: legacy probe only
  void OnSetCurrent();       // 1006: CDlgNetSet, legacy entries refused
  void OnChangeIp();         // 1004: CDlgChangeIP for any entry
  void OnInitDevice();       // 1005: CDlgInit for any entry
  void OnDblclkList();       // 1002 double-click: as 1009
  void OnItemchangedList();  // 1002 item changed: nothing

  enum class Probe { kCombined, kCurrent, kLegacy };
  // Empties list and table, then opens the selected adapter (or every
  // adapter) and sends the probes; "请选择网络设备" when no adapter is
  // selected.
  void Search(Probe probe);
  // The combo's selection: the entry whose text the edit field shows, -1
  // when it shows text that matches no entry or there is none. The entry
  // "全部网卡" is AllAdapters().
  int SelectedAdapter() const;
  int AllAdapters() const { return adapterCount_; }
  void FillAdapterCombo();
  // "打开网络设备失败", with the likely cause.
  void TellOpenFailed();
  // Frames the captures dropped since the last search began (none before
  // a search), those of captures closed since included.
  uint64_t DroppedSinceSearch();
  // The context of a dialog for the row: the Discovery of the adapter the
  // row came from.
  DialogContext Context(int sourceRow);
  Discovery& DiscoveryFor(int sourceRow);

  void UpdateStatus() { chrome_->UpdateStatus(); }
  // "诊断": shown beside the status line while a finished search has found
  // nothing; opens the doctor's report on the selected adapter (or every
  // adapter), after closing the window's captures for it.
  void CreateDoctorEntry();
  void OnDoctor();

  // Controls bound by number (1002 and 1038), the list font and the icon.
  QTreeView* m_list = nullptr;
  QFont m_listFont;
  QComboBox* m_combo = nullptr;
  QIcon m_hIcon;

  // Controls beyond the template.
  QPushButton* refresh_ = nullptr;
  QPushButton* doctorEntry_ = nullptr;
  QAction* batchAction_ = nullptr;
  QPushButton* batch_ = nullptr;
  QAction* batchInitAction_ = nullptr;
  QPushButton* batchInit_ = nullptr;

  Messenger& messenger_;
  DialogOpener& opener_;
  PacketLibrary& library_;
  std::function<Credentials()> gatewayCredentials_;
  std::function<bool()> hasCaptureRight_;
  std::function<QString(QWidget*)> chooseExportFile_;
  std::optional<QSize> screenRoom_;
  DoctorSetup doctor_;
  std::chrono::milliseconds batchVerifyWait_;

  std::string executableDirectory_;
  AdapterTable adapters_{};
  int adapterCount_ = 0;
  bool searching_ = false;
  bool searched_ = false;
  bool batchRunning_ = false;
  uint64_t dropsBefore_ = 0;  // the captures' dropped frames when the search began
  QTimer quiet_;              // ends "searching" once replies have stopped
  QTimer statusTick_;

  // Its captures are closed (in the destructor) before the models and the
  // checks that observe its list go; the list outlives them.
  SearchSession session_;
  SearchCaptures& captures_;  // the session's
  DeviceListModel model_;
  DeviceViewModel view_;
  std::unique_ptr<DeviceListChrome> chrome_;  // made with the controls
  AddressChecks checks_;
  SessionDevices::Observation checksObservation_ = 0;  // the checks' view of the replies
};

}  // namespace brenlow
