// CBrenlowDlg, the main window (template 102, "IP摄像机自动检测"): the device
// list (1002), the adapter combo (1038), the visible search (1008) and set
// (1009) commands, and the hidden single-protocol searches (1007, 1003),
// set commands (1006, 1004) and the initialisation command (1005), which
// keep working although they are never shown.
//
// The window owns the process-wide state of the device browser: the adapter
// table (filled once when the window initialises), the device table and its
// list model, and Discovery with the current adapter and the request
// sequence counter. Capture stops before any of them is destroyed.
//
// Threading: UI thread, except that replies reach the list model's Push on
// the capture thread (see device_list_model.h).
#pragma once

#include <QFont>
#include <QIcon>

#include <functional>
#include <optional>
#include <string>

#include "app/device_list_model.h"
#include "app/dialog_opener.h"
#include "widgets/template_dialog.h"
#include "control/credentials.h"
#include "devices/device_table.h"
#include "discovery/discovery.h"
#include "platform/messenger/messenger.h"
#include "platform/velmor_ex/packet_library.h"

class QComboBox;
class QGroupBox;
class QPushButton;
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
  // Stops the capture before the list and the device table go.
  ~CBrenlowDlg() override;

  DeviceListModel& Model() { return model_; }
  const DeviceTable& Table() const { return table_; }
  Discovery& GetDiscovery() { return discovery_; }
  const AdapterTable& Adapters() const { return adapters_; }
  const std::string& ExecutableDirectory() const { return executableDirectory_; }

 private:
  void CreateControls();
  bool OnInitDialog();

  // Command handlers, one per control (see the class comment).
  void OnSearch();            // 1008: current and legacy probes
  void OnSet();               // 1009: CDlgNetSet or CDlgChangeIP by protocol
  void OnSearchCurrent();     // 1007: current-protocol probe only
  void OnSearchLegacy();      // 1003: legacy probe only
  void OnSetCurrent();        // 1006: CDlgNetSet, legacy entries refused
  void OnChangeIp();          // 1004: CDlgChangeIP for any entry
  void OnInitDevice();        // 1005: CDlgInit for any entry
  void OnDblclkList();        // 1002 double-click: as 1009
  void OnItemchangedList();   // 1002 item changed: nothing

  // Empties list and table, then opens the selected adapter; false (after
  // "请选择网络设备") when no adapter is selected.
  bool PrepareSearch();
  // The combo's selection: the entry whose text the edit field shows, -1
  // when it shows text that matches no entry or there is none.
  int SelectedAdapter() const;
  // The lowest selected row's entry.
  std::optional<DeviceEntry> SelectedEntry() const;
  DialogContext Context();

  // Controls bound by number (1002 and 1038), the list font and the icon.
  QTreeView* m_list = nullptr;
  QFont m_listFont;
  QComboBox* m_combo = nullptr;
  QIcon m_hIcon;

  Messenger& messenger_;
  DialogOpener& opener_;
  PacketLibrary& library_;
  std::string executableDirectory_;
  AdapterTable adapters_{};
  DeviceTable table_;
  DeviceListModel model_;
  Discovery discovery_;  // last: destroyed (and capture closed) first
};

}  // namespace brenlow
