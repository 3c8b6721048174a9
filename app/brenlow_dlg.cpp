#include "app/brenlow_dlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QTreeView>
#include <algorithm>

#include "app/app_icon.h"
#include "app/capture_right.h"
#include "app/system_menu.h"
#include "discovery/legacy_gateway.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

constexpr std::string_view kSelectAdapter = "请选择网络设备";
constexpr std::string_view kCurrentProtocolOnly = "当前只支持最新协议的ipc";
constexpr std::string_view kLegacyDeviceName = "unknown";
constexpr std::string_view kOpenFailed = "打开网络设备失败";
constexpr const char* kAllAdaptersEntry = "全部网卡";

// How long a search counts as running after its probes or its last reply.
constexpr int kQuietMs = 2000;
// Shown once per search when more devices answer than the list keeps.
constexpr std::string_view kTooManyDevices = "设备数量超过上限，其余设备未列出";

// The list's extended styles: full-row select (set on the view) and
// one-click activation, which makes a single click activate the item under
// the pointer. Activation itself has no handler; only the double click does.
class OneClickActivation : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ItemView_ActivateItemOnSingleClick) return 1;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

QPushButton* Button(const char* caption) {
  return new QPushButton(QString::fromUtf8(caption));
}
QString Text(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// The running executable's directory, without a trailing separator.
std::string ExecutableDirectoryOf(const QString& executablePath) {
  std::string path = QFile::encodeName(executablePath).toStdString();
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) path.resize(slash);
  return path;
}

}  // namespace

CBrenlowDlg::CBrenlowDlg(const MainWindowServices& services, QWidget* parent)
    : TemplateDialog(parent, 9, 619, 252, QString::fromUtf8("IP摄像机自动检测")),
      m_hIcon(AppIcon()),
      messenger_(services.messenger),
      opener_(services.opener),
      library_(services.library),
      gatewayCredentials_(services.gatewayCredentials),
      hasCaptureRight_(services.hasCaptureRight
                           ? services.hasCaptureRight
                           : [] { return ProcessCaptureRight() != CaptureRight::kMissing; }),
      chooseExportFile_(services.chooseExportFile),
      screenRoom_(services.screenRoom),
      doctor_(services.doctor),
      batchVerifyWait_(services.batchVerifyWait),
      // The model finds its rows' conflicts itself (ConflictTracker).
      session_(library_, adapters_, messenger_, {.conflictsWhenListed = false}),
      captures_(session_.Captures()),
      model_(session_.Devices()),
      view_(model_),
      checks_(model_, services.addressCheckWait,
              services.checkClock ? *services.checkClock : WaitClock::Steady()) {
  if (services.gatewayCredentials) {
    LegacyLookupConfig lookups;
    lookups.credentials = services.gatewayCredentials;
    lookups.enabled = services.gatewayLookupOn;
    captures_.EnableLookups(std::move(lookups));
  }
  // Every reply, also a repeat or one the full list had no room for, may
  // be the answer a check waits for.
  checksObservation_ = session_.Devices().Observe(
      [this](const SessionDevices::Event& event) { checks_.Observe(*event.reply, event.legacy); });
  // Queued: the model reports from a call of its own, and the box's event
  // loop must not run inside a drain.
  connect(
      &model_, &DeviceListModel::DevicesDropped, this,
      [this] { messenger_.Inform(kTooManyDevices); }, Qt::QueuedConnection);
  connect(&checks_, &AddressChecks::Finished, this, [this] { UpdateStatus(); });
  model_.SetAdapterTable(&adapters_);
  CreateControls(services.settings);
  CreateDoctorEntry();
  InstallSystemMenu(*this, messenger_);
  CreateActions();
  OnInitDialog();
}

CBrenlowDlg::~CBrenlowDlg() {
  chrome_->SaveLayout(*this);
  // No frame may reach the list, its model or the checks once they start
  // to go.
  captures_.CloseAll();
  session_.Devices().Unobserve(checksObservation_);
  if (m_list) m_list->setModel(nullptr);
}

void CBrenlowDlg::closeEvent(QCloseEvent* event) {
  chrome_->SaveLayout(*this);
  TemplateDialog::closeEvent(event);
}

uint64_t CBrenlowDlg::DroppedSinceSearch() {
  if (!searched_) return 0;
  const uint64_t now = captures_.DroppedFrames();
  return now - dropsBefore_;
}

void CBrenlowDlg::TellOpenFailed() {
  messenger_.InformDetail(
      kOpenFailed, CaptureFailureCause(hasCaptureRight_(),
                                       QCoreApplication::applicationFilePath().toStdString()));
}

void CBrenlowDlg::CreateControls(QSettings* settings) {
  // Template 102, in template (tab) order. The group boxes are siblings of
  // the buttons they frame, as in the template, kept below them.
  QPushButton* searchLegacy = Place(Button("搜索"), IDC_SEARCH_LEGACY, 494, 215, 112, 15);
  QPushButton* changeIp = Place(Button("设置"), IDC_CHANGE_IP, 495, 200, 111, 15);
  QPushButton* initDevice = Place(Button("初始化设备"), IDC_INIT_DEVICE, 495, 72, 111, 15);
  QPushButton* setCurrent = Place(Button("设置"), IDC_SET_CURRENT, 495, 130, 111, 15);
  m_list = Place(new QTreeView, IDC_LIST, 7, 7, 484, 218);
  QLabel* adapterLabel = Place(new QLabel(Text("网卡")), 0, 495, 7, 15, 8);
  m_combo = Place(new QComboBox, IDC_ADAPTERS, 495, 19, 111, 160);
  QPushButton* searchCurrent = Place(Button("搜索"), IDC_SEARCH_CURRENT, 494, 110, 112, 15);
  QGroupBox* currentGroup = Place(new QGroupBox(Text("新版搜索协议")), 0, 492, 93, 114, 63);
  QGroupBox* legacyGroup = Place(new QGroupBox(Text("老版搜索协议")), 0, 492, 167, 114, 63);
  QPushButton* search = Place(Button("搜索"), IDC_SEARCH, 494, 36, 112, 15);
  QPushButton* set = Place(Button("设置"), IDC_SET, 495, 53, 111, 15);

  // Beyond the template: a refresh of the adapter list in the free space
  // right of "网卡", and the find box and status line below the list.
  refresh_ = Place(Button("刷新"), 0, 571, 5, 35, 12);
  refresh_->setObjectName(QStringLiteral("refreshAdapters"));
  refresh_->setToolTip(Text("重新读取本机的网卡列表（会清空设备列表）"));
  QLabel* findLabel = Place(new QLabel(Text("查找")), 0, 7, 231, 18, 8);
  auto* find = Place(new QLineEdit, 0, 27, 229, 110, 13);
  findLabel->setBuddy(find);
  auto* status = Place(new QLabel, 0, 142, 231, 349, 8);
  // Below the commands, level with the find box.
  batch_ = Place(Button("批量设置"), 0, 495, 229, 111, 14);
  batch_->setObjectName(QStringLiteral("batch"));
  batch_->setToolTip(Text("给选中的设备分配连续的IP地址"));
  batch_->setEnabled(false);
  batchInit_ = Place(Button("批量初始化"), 0, 495, 212, 111, 14);
  batchInit_->setObjectName(QStringLiteral("batchInit"));
  batchInit_->setToolTip(Text("给选中的摄像机批量初始化（型号、序列号、MAC、校时、重启等）"));
  batchInit_->setEnabled(false);

  for (QWidget* hidden :
       std::initializer_list<QWidget*>{searchLegacy, changeIp, initDevice, setCurrent,
                                       searchCurrent, currentGroup, legacyGroup}) {
    hidden->setVisible(false);
  }
  currentGroup->lower();
  legacyGroup->lower();

  // A drop-down combo with an edit field: the template height is that of
  // the open list; the closed box is as high as its font needs.
  m_combo->setEditable(true);
  m_combo->setInsertPolicy(QComboBox::NoInsert);
  m_combo->setCompleter(nullptr);
  m_combo->resize(m_combo->width(), m_combo->sizeHint().height());

  // The list grows with the window; the commands on the right and the line
  // below the list follow their edges.
  AnchorControl(m_list, kGrowWidth | kGrowHeight);
  for (QWidget* right : std::initializer_list<QWidget*>{
           searchLegacy, changeIp, initDevice, setCurrent, adapterLabel, m_combo, searchCurrent,
           currentGroup, legacyGroup, search, set, refresh_}) {
    AnchorControl(right, kFollowRight);
  }
  AnchorControl(findLabel, kFollowBottom);
  AnchorControl(find, kFollowBottom);
  AnchorControl(status, kFollowBottom | kGrowWidth);
  AnchorControl(batch_, kFollowBottom | kFollowRight);
  AnchorControl(batchInit_, kFollowBottom | kFollowRight);

  m_list->setModel(&view_);
  chrome_ = std::make_unique<DeviceListChrome>(
      DeviceListChrome::Widgets{m_list, find, status}, view_,
      DeviceListChrome::Services{messenger_, chooseExportFile_, settings, [this] {
                                   return StatusFacts{
                                       searched_,         searching_,    captures_.PendingLookups(),
                                       checks_.Pending(), batchRunning_, DroppedSinceSearch()};
                                 }});
  connect(chrome_.get(), &DeviceListChrome::StatusUpdated, this, [this] {
    if (doctorEntry_) doctorEntry_->setVisible(searched_ && !searching_ && model_.rowCount() == 0);
  });

  connect(search, &QPushButton::clicked, this, [this] { OnSearch(); });
  connect(set, &QPushButton::clicked, this, [this] { OnSet(); });
  connect(searchCurrent, &QPushButton::clicked, this, [this] { OnSearchCurrent(); });
  connect(searchLegacy, &QPushButton::clicked, this, [this] { OnSearchLegacy(); });
  connect(setCurrent, &QPushButton::clicked, this, [this] { OnSetCurrent(); });
  connect(changeIp, &QPushButton::clicked, this, [this] { OnChangeIp(); });
  connect(initDevice, &QPushButton::clicked, this, [this] { OnInitDevice(); });
  connect(refresh_, &QPushButton::clicked, this, [this] { RefreshAdapters(); });
  connect(batch_, &QPushButton::clicked, this, [this] { OnBatch(); });
  connect(batchInit_, &QPushButton::clicked, this, [this] { OnBatchInit(); });
  connect(m_list, &QTreeView::doubleClicked, this, [this] { OnDblclkList(); });
  connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { OnItemchangedList(); });
  // Replies keep a running search running.
  connect(&model_, &DeviceListModel::RowsShown, this, [this] {
    if (searching_) quiet_.start();
  });
  // An emptied list takes its selection with it.
  connect(&view_, &QAbstractItemModel::modelReset, this, [this] { OnItemchangedList(); });

  quiet_.setSingleShot(true);
  quiet_.setInterval(kQuietMs);
  connect(&quiet_, &QTimer::timeout, this, [this] {
    if (captures_.PendingLookups() > 0) {
      quiet_.start();
      return;
    }
    searching_ = false;
    statusTick_.stop();
    UpdateStatus();
  });
  statusTick_.setInterval(250);
  connect(&statusTick_, &QTimer::timeout, this, [this] { UpdateStatus(); });
}

void CBrenlowDlg::CreateActions() {
  // The rows' menu: the list's own entries (copy, export), then the batch
  // commands.
  auto* beforeBatch = new QAction(m_list);
  beforeBatch->setSeparator(true);
  m_list->addAction(beforeBatch);
  auto action = [this](const char* caption, const char* name) {
    auto* a = new QAction(Text(caption), m_list);
    a->setObjectName(QString::fromLatin1(name));
    a->setEnabled(false);
    m_list->addAction(a);
    return a;
  };
  batchAction_ = action("批量设置…", "batchAddresses");
  batchInitAction_ = action("批量初始化…", "batchInit");
  connect(batchAction_, &QAction::triggered, this, [this] { OnBatch(); });
  connect(batchInitAction_, &QAction::triggered, this, [this] { OnBatchInit(); });
}

bool CBrenlowDlg::OnInitDialog() {
  setWindowIcon(m_hIcon);  // big and small icon alike

  executableDirectory_ = ExecutableDirectoryOf(QCoreApplication::applicationFilePath());

  m_listFont.setFamilies(QStringList()
                         << QString::fromUtf8("新宋体") << QStringLiteral("NSimSun")
                         << QStringLiteral("SimSun") << QStringLiteral("WenQuanYi Micro Hei"));
  m_listFont.setPointSize(13);
  m_list->setFont(m_listFont);

  chrome_->InsertColumns();

  library_.ListAdapters(adapters_);
  session_.AdaptersChanged();
  FillAdapterCombo();

  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  auto* style = new OneClickActivation;
  style->setParent(m_list);
  m_list->setStyle(style);
  m_list->setMouseTracking(true);

  MakeResizable(screenRoom_.value_or(QSize()));
  chrome_->RestoreLayout(*this);
  UpdateStatus();
  return true;
}

void CBrenlowDlg::FillAdapterCombo() {
  QString shown = m_combo->currentText();
  m_combo->clear();
  adapterCount_ = std::clamp(adapters_.count, 0, kMaxAdapters);
  QStringList names;
  for (int i = 0; i < adapterCount_; ++i) {
    const AdapterInfo& adapter = adapters_.adapters[i];
    QString caption = QString::fromStdString(GbkToUtf8(ReadText(adapter.caption)));
    m_combo->addItem(caption + '(' + QString::fromStdString(GbkToUtf8(ReadText(adapter.detail))) +
                     ')');
    names << caption;
  }
  model_.SetAdapterNames(names);
  if (adapterCount_ > 0) {
    // Searches every adapter at once; its index follows the adapters'.
    m_combo->addItem(Text(kAllAdaptersEntry));
    int keep = shown.isEmpty() ? -1 : m_combo->findText(shown, Qt::MatchFixedString);
    m_combo->setCurrentIndex(keep >= 0 ? keep : 0);
  }
}

int CBrenlowDlg::SelectedAdapter() const {
  int index = m_combo->currentIndex();
  QString shown = m_combo->currentText();
  if (index >= 0 && m_combo->itemText(index) == shown) return index;
  return m_combo->findText(shown, Qt::MatchFixedString);
}

void CBrenlowDlg::Search(Probe probe) {
  // The checks end with the list they update.
  checks_.CancelAll();
  // Lookups of the last search end first, so none of its rows reaches the
  // emptied list.
  captures_.EndSearches();
  model_.ClearDevices();
  chrome_->NewSearch();
  int index = SelectedAdapter();
  if (index < 0) {
    UpdateStatus();
    messenger_.Inform(kSelectAdapter);
    return;
  }
  auto send = [probe](Discovery& discovery) {
    switch (probe) {
      case Probe::kCombined:
        discovery.SendCombinedSearch();
        break;
      case Probe::kCurrent:
        discovery.SendSearchProbe();
        break;
      case Probe::kLegacy:
        discovery.SendLegacyProbe();
        break;
    }
  };
  // One message however many adapters would not open; the probes go out
  // anyway.
  std::vector<int32_t> chosen;
  if (index == AllAdapters()) {
    for (int32_t i = 0; i < adapterCount_; ++i) chosen.push_back(i);
  } else {
    chosen.push_back(index);
  }
  if (captures_.Choose(chosen) > 0) TellOpenFailed();
  // The captures' count of dropped frames only grows: this search's drops
  // are what it adds from here.
  dropsBefore_ = captures_.DroppedFrames();
  captures_.ForEachChosen(send);
  searched_ = true;
  searching_ = true;
  quiet_.start();
  statusTick_.start();
  UpdateStatus();
}

Discovery& CBrenlowDlg::DiscoveryFor(int sourceRow) {
  if (sourceRow < 0 || sourceRow >= model_.rowCount()) return captures_.First();
  return captures_.For(model_.Keys(sourceRow).origin.adapter);
}

DialogContext CBrenlowDlg::Context(int sourceRow) {
  Discovery& discovery = DiscoveryFor(sourceRow);
  DialogContext context{this, discovery, messenger_, executableDirectory_};
  // The change is checked through the Discovery it was sent with.
  context.changeSubmitted = [this, &discovery](const AddressChange& change) {
    model_.NoteChangeSent(change.mac);
    checks_.Start(change, discovery);
    UpdateStatus();
  };
  return context;
}

void CBrenlowDlg::OnSearch() {
  Search(Probe::kCombined);
}

void CBrenlowDlg::OnSearchCurrent() {
  Search(Probe::kCurrent);
}

void CBrenlowDlg::OnSearchLegacy() {
  Search(Probe::kLegacy);
}

void CBrenlowDlg::OnSet() {
  int row = chrome_->SelectedSourceRow();
  std::optional<DeviceEntry> entry = model_.Entry(row);
  if (!entry) return;
  if (ReadText(entry->deviceName) == kLegacyDeviceName) {
    opener_.OpenChangeIP(Context(row), ToLegacyDeviceInfo(*entry));
  } else {
    opener_.OpenNetSet(Context(row), *entry);
  }
}

void CBrenlowDlg::OnSetCurrent() {
  int row = chrome_->SelectedSourceRow();
  std::optional<DeviceEntry> entry = model_.Entry(row);
  if (!entry) return;
  if (ReadText(entry->deviceName) == kLegacyDeviceName) {
    messenger_.Inform(kCurrentProtocolOnly);
    return;
  }
  opener_.OpenNetSet(Context(row), *entry);
}

void CBrenlowDlg::OnChangeIp() {
  int row = chrome_->SelectedSourceRow();
  std::optional<DeviceEntry> entry = model_.Entry(row);
  if (entry) opener_.OpenChangeIP(Context(row), ToLegacyDeviceInfo(*entry));
}

void CBrenlowDlg::OnInitDevice() {
  int row = chrome_->SelectedSourceRow();
  std::optional<DeviceEntry> entry = model_.Entry(row);
  if (entry) opener_.OpenInit(Context(row), ToLegacyDeviceInfo(*entry));
}

void CBrenlowDlg::OnDblclkList() {
  OnSet();
}

void CBrenlowDlg::OnItemchangedList() {
  const bool any = m_list->selectionModel()->hasSelection();
  batch_->setEnabled(any);
  batchAction_->setEnabled(any);
  batchInit_->setEnabled(any);
  batchInitAction_->setEnabled(any);
}

void CBrenlowDlg::CreateDoctorEntry() {
  // In the commands' column, above "批量初始化" and "批量设置": free space
  // of the template (the legacy group there is never shown).
  doctorEntry_ = Place(Button("诊断"), 0, 495, 195, 111, 14);
  doctorEntry_->setObjectName(QStringLiteral("doctor"));
  doctorEntry_->setToolTip(Text("检查网卡、网线和抓包权限，找出搜不到设备的原因"));
  doctorEntry_->setAutoDefault(false);
  doctorEntry_->setVisible(false);
  AnchorControl(doctorEntry_, kFollowRight | kFollowBottom);
  connect(doctorEntry_, &QPushButton::clicked, this, [this] { OnDoctor(); });
}

void CBrenlowDlg::OnDoctor() {
  const int index = SelectedAdapter();
  std::string adapter;  // empty: every adapter ("全部网卡", or no adapter chosen)
  if (index >= 0 && index < adapterCount_) adapter = ReadText(adapters_.adapters[index].caption);
  // The doctor opens the adapters itself; the next search reopens ours.
  captures_.EndSearches();
  captures_.CloseAll();
  QPointer<DoctorDialog> dialog = new DoctorDialog(library_, doctor_, adapter, this);
  const int result = dialog->exec();
  if (!dialog) return;  // the window went (and took it) meanwhile
  delete dialog.data();
  if (result == DoctorDialog::kSearchAgain) OnSearch();
}

void CBrenlowDlg::RefreshAdapters() {
  checks_.CancelAll();
  // Capture threads read the adapter table: all stop before it is read
  // anew. The rows name adapters by index, so they go too.
  captures_.CloseAll();
  model_.ClearDevices();
  library_.ListAdapters(adapters_);
  session_.AdaptersChanged();
  FillAdapterCombo();
  searched_ = false;
  searching_ = false;
  chrome_->SetNote(Text("网卡列表已刷新：%1 个网卡").arg(adapterCount_));
  UpdateStatus();
}

}  // namespace brenlow
