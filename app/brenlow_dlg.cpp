#include "app/brenlow_dlg.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QTreeView>
#include <algorithm>

#include "app/app_icon.h"
#include "app/capture_right.h"
#include "app/dlg_batch_address.h"
#include "app/dlg_batch_init.h"
#include "app/system_menu.h"
#include "discovery/legacy_gateway.h"
#include "platform/text/csv.h"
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

// One CSV field as every export of the project writes it (formulas
// neutralised, quoted when it holds a separator, quote or line break).
QString CsvCell(const QString& text) {
  return QString::fromStdString(brenlow::CsvField(text.toStdString()));
}

constexpr const char* kSettingsGroup = "mainWindow";

}  // namespace

void CBrenlowDlg::ExplainingMessenger::Inform(std::string_view text) {
  if (text == kOpenFailed && captureCause_) {
    target_.InformDetail(text, captureCause_());
    return;
  }
  target_.Inform(text);
}

void CBrenlowDlg::EveryAdapterMessenger::Inform(std::string_view text) {
  if (text != kOpenFailed) target_.Inform(text);
}

CBrenlowDlg::CBrenlowDlg(const MainWindowServices& services, QWidget* parent)
    : TemplateDialog(parent, 9, 619, 252, QString::fromUtf8("IP摄像机自动检测")),
      m_hIcon(AppIcon()),
      messenger_(services.messenger),
      opener_(services.opener),
      library_(services.library),
      gatewayCredentials_(services.gatewayCredentials),
      gatewayLookupOn_(services.gatewayLookupOn),
      settings_(services.settings),
      hasCaptureRight_(services.hasCaptureRight
                           ? services.hasCaptureRight
                           : [] { return ProcessCaptureRight() != CaptureRight::kMissing; }),
      chooseExportFile_(services.chooseExportFile),
      screenRoom_(services.screenRoom),
      doctor_(services.doctor),
      batchVerifyWait_(services.batchVerifyWait),
      explaining_(services.messenger,
                  [this] {
                    return CaptureFailureCause(
                        hasCaptureRight_(), QCoreApplication::applicationFilePath().toStdString());
                  }),
      model_(table_),
      view_(model_),
      checks_(model_, services.addressCheckWait),
      everyAdapterMessenger_(services.messenger),
      discovery_(library_, adapters_, explaining_,
                 [this](const DeviceEntry& entry, const ReplyDetails& details) {
                   Deliver(entry, mainAdapter_.load(), details);
                 }) {
  EnableLookups(discovery_);
  // Queued: the model reports from a call of its own, and the box's event
  // loop must not run inside a drain.
  connect(
      &model_, &DeviceListModel::DevicesDropped, this,
      [this] { messenger_.Inform(kTooManyDevices); }, Qt::QueuedConnection);
  connect(&checks_, &AddressChecks::Finished, this, [this] { UpdateStatus(); });
  model_.SetAdapterTable(&adapters_);
  connect(&model_, &DeviceListModel::StatesChanged, this, [this] {
    ShowStateColumn();
    UpdateStatus();
  });
  CreateControls();
  CreateDoctorEntry();
  InstallSystemMenu(*this, messenger_);
  CreateActions();
  OnInitDialog();
}

CBrenlowDlg::~CBrenlowDlg() {
  SaveLayout();
  // No frame may reach the list or the table once they start to go.
  CloseEveryCapture();
  if (m_list) m_list->setModel(nullptr);
}

bool CBrenlowDlg::eventFilter(QObject* watched, QEvent* event) {
  // The find box is the window's own edit, not the template's: Enter there
  // picks the first shown row instead of ending the window, and Esc empties
  // a box that holds text (an empty box leaves Esc to the window).
  if (watched == find_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      SelectFirstShownRow();
      return true;
    }
    if (key->key() == Qt::Key_Escape && !find_->text().isEmpty()) {
      find_->clear();
      return true;
    }
  }
  return TemplateDialog::eventFilter(watched, event);
}

void CBrenlowDlg::SelectFirstShownRow() {
  if (view_.rowCount() == 0) return;
  const QModelIndex first = view_.index(0, 0);
  m_list->selectionModel()->setCurrentIndex(
      first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  m_list->scrollTo(first);
}

void CBrenlowDlg::closeEvent(QCloseEvent* event) {
  SaveLayout();
  TemplateDialog::closeEvent(event);
}

void CBrenlowDlg::Deliver(const DeviceEntry& entry, int adapter, const ReplyDetails& details) {
  checks_.Observe(entry, details.kind == ReplyKind::kLegacy);
  model_.Push(entry, RowOrigin{adapter, details.kind == ReplyKind::kLegacy});
}

void CBrenlowDlg::EnableLookups(Discovery& discovery) {
  if (!gatewayCredentials_) return;
  LegacyLookupConfig config;
  config.credentials = gatewayCredentials_;
  config.enabled = gatewayLookupOn_;
  discovery.EnableLegacyLookups(std::move(config));
}

size_t CBrenlowDlg::PendingLookups() const {
  size_t pending = discovery_.PendingLookupCount();
  for (const auto& discovery : everyAdapter_) pending += discovery->PendingLookupCount();
  return pending;
}

void CBrenlowDlg::EndSearches() {
  discovery_.EndSearch();
  for (auto& discovery : everyAdapter_) discovery->EndSearch();
}

void CBrenlowDlg::CreateControls() {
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
  find_ = Place(new QLineEdit, 0, 27, 229, 110, 13);
  find_->setObjectName(QStringLiteral("find"));
  find_->setPlaceholderText(Text("IP / MAC / 设备名称"));
  find_->setClearButtonEnabled(true);
  findLabel->setBuddy(find_);
  find_->setToolTip(Text("回车：选中第一行；Esc：清空查找"));
  find_->installEventFilter(this);
  status_ = Place(new QLabel, 0, 142, 231, 349, 8);
  status_->setObjectName(QStringLiteral("status"));
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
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
  AnchorControl(find_, kFollowBottom);
  AnchorControl(status_, kFollowBottom | kGrowWidth);
  AnchorControl(batch_, kFollowBottom | kFollowRight);
  AnchorControl(batchInit_, kFollowBottom | kFollowRight);

  // Report view: bordered, several rows selectable, selection shown without focus.
  m_list->setFrameShape(QFrame::StyledPanel);
  m_list->setRootIsDecorated(false);
  m_list->setItemsExpandable(false);
  m_list->setUniformRowHeights(true);
  m_list->setAllColumnsShowFocus(true);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->setModel(&view_);
  QHeaderView* header = m_list->header();
  header->setStretchLastSection(false);
  header->setSectionsMovable(false);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setContextMenuPolicy(Qt::CustomContextMenu);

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
  connect(header, &QHeaderView::sectionClicked, this,
          [this](int section) { OnHeaderClicked(section); });
  connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int) {
    if (!fitting_ && section >= 0 && section < DeviceListModel::kAllColumns) {
      userSized_[static_cast<size_t>(section)] = true;
    }
  });
  connect(header, &QWidget::customContextMenuRequested, this, [this, header](const QPoint& where) {
    QMenu menu(this);
    for (int column = DeviceListModel::kColumnCount; column < DeviceListModel::kAllColumns;
         ++column) {
      QAction* action = menu.addAction(DeviceListModel::Heading(column));
      action->setCheckable(true);
      action->setChecked(!header->isSectionHidden(column));
      connect(action, &QAction::toggled, header,
              [header, column](bool shown) { header->setSectionHidden(column, !shown); });
    }
    menu.exec(header->mapToGlobal(where));
  });
  connect(find_, &QLineEdit::textChanged, this, [this](const QString& text) {
    view_.SetFind(text);
    UpdateStatus();
  });
  connect(&model_, &DeviceListModel::RowsShown, this, [this] { OnRowsShown(); });
  // An emptied list takes its selection with it.
  connect(&view_, &QAbstractItemModel::modelReset, this, [this] { OnItemchangedList(); });

  quiet_.setSingleShot(true);
  quiet_.setInterval(kQuietMs);
  connect(&quiet_, &QTimer::timeout, this, [this] {
    if (PendingLookups() > 0) {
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
  auto action = [this](const char* caption, const char* name) {
    auto* a = new QAction(Text(caption), m_list);
    a->setObjectName(QString::fromLatin1(name));
    m_list->addAction(a);
    return a;
  };
  copyIp_ = action("复制IP地址", "copyIp");
  copyMac_ = action("复制MAC地址", "copyMac");
  copyRow_ = action("复制整行", "copyRow");
  copyRow_->setShortcut(QKeySequence::Copy);
  copyRow_->setShortcutContext(Qt::WidgetShortcut);
  auto* separator = new QAction(m_list);
  separator->setSeparator(true);
  m_list->addAction(separator);
  export_ = action("导出CSV…", "exportCsv");
  auto* beforeBatch = new QAction(m_list);
  beforeBatch->setSeparator(true);
  m_list->addAction(beforeBatch);
  batchAction_ = action("批量设置…", "batchAddresses");
  batchAction_->setEnabled(false);
  batchInitAction_ = action("批量初始化…", "batchInit");
  batchInitAction_->setEnabled(false);
  m_list->setContextMenuPolicy(Qt::ActionsContextMenu);

  auto copy = [](const QString& text) {
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
  };
  connect(copyIp_, &QAction::triggered, this,
          [this, copy] { copy(SelectedText(DeviceListModel::kIpAddress)); });
  connect(copyMac_, &QAction::triggered, this,
          [this, copy] { copy(SelectedText(DeviceListModel::kMacAddress)); });
  connect(copyRow_, &QAction::triggered, this, [this, copy] { copy(SelectedText(-1)); });
  connect(export_, &QAction::triggered, this, [this] { ExportFromMenu(); });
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

  static constexpr int kColumnWidths[DeviceListModel::kAllColumns] = {120, 130, 130, 130, 190, 140,
                                                                      160, 130, 60,  120, 80};
  fitting_ = true;
  for (int column = 0; column < DeviceListModel::kAllColumns; ++column) {
    m_list->header()->resizeSection(column, kColumnWidths[column]);
    if (column >= DeviceListModel::kColumnCount) m_list->header()->setSectionHidden(column, true);
  }
  fitting_ = false;

  library_.ListAdapters(adapters_);
  FillAdapterCombo();

  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  auto* style = new OneClickActivation;
  style->setParent(m_list);
  m_list->setStyle(style);
  m_list->setMouseTracking(true);

  MakeResizable(screenRoom_.value_or(QSize()));
  RestoreLayout();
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

void CBrenlowDlg::RestoreLayout() {
  if (!settings_) return;
  settings_->beginGroup(QString::fromLatin1(kSettingsGroup));
  QByteArray geometry = settings_->value(QStringLiteral("geometry")).toByteArray();
  QByteArray header = settings_->value(QStringLiteral("header")).toByteArray();
  QVariantList sized = settings_->value(QStringLiteral("userSized")).toList();
  settings_->endGroup();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  fitting_ = true;
  if (!header.isEmpty()) m_list->header()->restoreState(header);
  fitting_ = false;
  for (int column = 0;
       column < static_cast<int>(sized.size()) && column < DeviceListModel::kAllColumns; ++column) {
    userSized_[static_cast<size_t>(column)] = sized[column].toBool();
  }
  // A new session lists in arrival order.
  m_list->header()->setSortIndicator(-1, Qt::AscendingOrder);
}

void CBrenlowDlg::SaveLayout() const {
  if (!settings_ || !m_list) return;
  QVariantList sized;
  for (bool user : userSized_) sized << user;
  settings_->beginGroup(QString::fromLatin1(kSettingsGroup));
  settings_->setValue(QStringLiteral("geometry"), saveGeometry());
  settings_->setValue(QStringLiteral("header"), m_list->header()->saveState());
  settings_->setValue(QStringLiteral("userSized"), sized);
  settings_->endGroup();
  settings_->sync();
}

int CBrenlowDlg::SelectedAdapter() const {
  int index = m_combo->currentIndex();
  QString shown = m_combo->currentText();
  if (index >= 0 && m_combo->itemText(index) == shown) return index;
  return m_combo->findText(shown, Qt::MatchFixedString);
}

void CBrenlowDlg::CloseEveryCapture() {
  for (auto& discovery : everyAdapter_) discovery->CloseCapture();
  everyAdapter_.clear();
  discovery_.CloseCapture();
}

void CBrenlowDlg::Search(Probe probe) {
  // The checks end with the list they update.
  checks_.CancelAll();
  // Lookups of the last search end first, so none of its rows reaches the
  // emptied list.
  EndSearches();
  model_.ClearDevices();
  stateColumnShown_ = false;
  // A new search lists in arrival order.
  m_list->header()->setSortIndicator(-1, Qt::AscendingOrder);
  view_.Sort(-1, Qt::AscendingOrder);
  note_.clear();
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
  if (index == AllAdapters()) {
    // Every adapter captures and probes at once; one message names the
    // adapters that would not open.
    discovery_.CloseCapture();
    if (everyAdapter_.empty()) {
      int failedOpens = 0;
      for (int i = 0; i < adapterCount_; ++i) {
        auto discovery = std::make_unique<Discovery>(
            library_, adapters_, everyAdapterMessenger_,
            [this, i](const DeviceEntry& entry, const ReplyDetails& details) {
              Deliver(entry, i, details);
            });
        EnableLookups(*discovery);
        if (!discovery->OpenCapture(i)) ++failedOpens;
        everyAdapter_.push_back(std::move(discovery));
      }
      if (failedOpens > 0) {
        messenger_.InformDetail(
            kOpenFailed,
            CaptureFailureCause(hasCaptureRight_(),
                                QCoreApplication::applicationFilePath().toStdString()));
      }
    }
    for (auto& discovery : everyAdapter_) send(*discovery);
  } else {
    for (auto& discovery : everyAdapter_) discovery->CloseCapture();
    everyAdapter_.clear();
    mainAdapter_.store(index);
    discovery_.OpenCapture(index);  // a failed open has told the operator; the probes go out anyway
    send(discovery_);
  }
  searched_ = true;
  searching_ = true;
  quiet_.start();
  statusTick_.start();
  UpdateStatus();
}

int CBrenlowDlg::SelectedSourceRow() const {
  const QModelIndexList selected = m_list->selectionModel()->selectedRows();
  int lowest = -1;
  for (const QModelIndex& index : selected) {
    if (lowest < 0 || index.row() < lowest) lowest = index.row();
  }
  return view_.SourceRow(lowest);
}

std::optional<DeviceEntry> CBrenlowDlg::SelectedEntry() const {
  return model_.Entry(SelectedSourceRow());
}

std::vector<int> CBrenlowDlg::SelectedSourceRows() const {
  std::vector<int> viewRows;
  for (const QModelIndex& index : m_list->selectionModel()->selectedRows())
    viewRows.push_back(index.row());
  std::sort(viewRows.begin(), viewRows.end());
  std::vector<int> rows;
  rows.reserve(viewRows.size());
  for (int row : viewRows) rows.push_back(view_.SourceRow(row));
  return rows;
}

Discovery& CBrenlowDlg::DiscoveryFor(int sourceRow) {
  if (sourceRow >= 0 && sourceRow < model_.rowCount()) {
    int adapter = model_.Keys(sourceRow).origin.adapter;
    if (adapter >= 0 && adapter < static_cast<int>(everyAdapter_.size()))
      return *everyAdapter_[static_cast<size_t>(adapter)];
  }
  return discovery_;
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
  int row = SelectedSourceRow();
  std::optional<DeviceEntry> entry = model_.Entry(row);
  if (!entry) return;
  if (ReadText(entry->deviceName) == kLegacyDeviceName) {
    opener_.OpenChangeIP(Context(row), ToLegacyDeviceInfo(*entry));
  } else {
    opener_.OpenNetSet(Context(row), *entry);
  }
}

void CBrenlowDlg::OnSetCurrent() {
  int row = SelectedSourceRow();
  std::optional<DeviceEntry> entry = model_.Entry(row);
  if (!entry) return;
  if (ReadText(entry->deviceName) == kLegacyDeviceName) {
    messenger_.Inform(kCurrentProtocolOnly);
    return;
  }
  opener_.OpenNetSet(Context(row), *entry);
}

void CBrenlowDlg::OnChangeIp() {
  int row = SelectedSourceRow();
  std::optional<DeviceEntry> entry = model_.Entry(row);
  if (entry) opener_.OpenChangeIP(Context(row), ToLegacyDeviceInfo(*entry));
}

void CBrenlowDlg::OnInitDevice() {
  int row = SelectedSourceRow();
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

void CBrenlowDlg::OnHeaderClicked(int section) {
  // Ascending, descending, then arrival order again.
  int column = section;
  Qt::SortOrder order = Qt::AscendingOrder;
  if (view_.SortColumn() == section) {
    if (view_.SortOrder() == Qt::AscendingOrder) {
      order = Qt::DescendingOrder;
    } else {
      column = -1;
    }
  }
  view_.Sort(column, order);
  m_list->header()->setSortIndicator(column, order);
}

void CBrenlowDlg::ShowStateColumn() {
  // Shown once per search when the first row has a state; hidden again by
  // the operator, it stays hidden until the next search.
  if (stateColumnShown_ || !model_.AnyState()) return;
  stateColumnShown_ = true;
  m_list->header()->setSectionHidden(DeviceListModel::kState, false);
}

void CBrenlowDlg::OnRowsShown() {
  ShowStateColumn();
  if (searching_) quiet_.start();
  FitColumns();
  UpdateStatus();
}

void CBrenlowDlg::FitColumns() {
  // Columns grow to their longest text (never shrink), unless the operator
  // has sized them.
  const QFontMetrics metrics(m_list->font());
  const int padding =
      2 * m_list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_list) + 12;
  QHeaderView* header = m_list->header();
  auto fit = [&](int column, const QString& text) {
    if (userSized_[static_cast<size_t>(column)] || text.isEmpty()) return;
    int needed = metrics.horizontalAdvance(text) + padding;
    if (header->sectionSize(column) < needed) {
      fitting_ = true;
      header->resizeSection(column, needed);
      fitting_ = false;
    }
  };
  for (int column :
       {DeviceListModel::kType, DeviceListModel::kVersion, DeviceListModel::kDeviceName}) {
    int row = model_.WidestRow(column);
    if (row >= 0) fit(column, model_.CellText(row, column));
  }
  if (model_.rowCount() > 0) {
    for (int column : {DeviceListModel::kIpAddress, DeviceListModel::kSubnetMask,
                       DeviceListModel::kGateway, DeviceListModel::kDnsServer}) {
      fit(column, QStringLiteral("255.255.255.255"));
    }
    fit(DeviceListModel::kMacAddress, QStringLiteral("00:00:00:00:00:00"));
  }
}

QString CBrenlowDlg::StatusText() const {
  QStringList parts;
  int rows = model_.rowCount();
  if (!searched_) {
    parts << Text("尚未搜索");
  } else {
    int legacy = model_.LegacyRows();
    parts << Text("已发现 %1 台（新版 %2，老版 %3）").arg(rows).arg(rows - legacy).arg(legacy);
    parts << Text(searching_ ? "搜索中…" : "搜索完成");
  }
  const size_t pending = PendingLookups();
  if (pending > 0) parts << Text("网关查询中 %1 台").arg(pending);
  if (checks_.Pending() > 0) parts << Text("确认新地址中 %1 台").arg(checks_.Pending());
  if (paused_) parts << Text("批量设置中，列表暂停接收");
  if (model_.UnconfirmedRows() > 0) parts << Text("未确认 %1 台").arg(model_.UnconfirmedRows());
  if (model_.IpConflictRows() > 0) parts << Text("IP冲突 %1 台").arg(model_.IpConflictRows());
  if (model_.MacConflictRows() > 0) parts << Text("MAC冲突 %1 台").arg(model_.MacConflictRows());
  if (!view_.Find().empty()) parts << Text("查找结果 %1 台").arg(view_.rowCount());
  if (!note_.isEmpty()) parts << note_;
  return parts.join(QStringLiteral("  ·  "));
}

void CBrenlowDlg::UpdateStatus() {
  status_->setText(StatusText());
  status_->setToolTip(DeviceListModel::Legend());
  if (doctorEntry_) doctorEntry_->setVisible(searched_ && !searching_ && model_.rowCount() == 0);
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
  EndSearches();
  CloseEveryCapture();
  QPointer<DoctorDialog> dialog = new DoctorDialog(library_, doctor_, adapter, this);
  const int result = dialog->exec();
  if (!dialog) return;  // the window went (and took it) meanwhile
  delete dialog.data();
  if (result == DoctorDialog::kSearchAgain) OnSearch();
}

QString CBrenlowDlg::SelectedText(int column) const {
  QStringList lines;
  for (int row : SelectedSourceRows()) {
    if (column >= 0) {
      lines << model_.CellText(row, column);
      continue;
    }
    QStringList cells;
    for (int c = 0; c < DeviceListModel::kAllColumns; ++c) {
      if (!m_list->header()->isSectionHidden(c)) cells << model_.CellText(row, c);
    }
    lines << cells.join('\t');
  }
  return lines.join('\n');
}

bool CBrenlowDlg::ExportCsv(const QString& path, QString* error) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  QString text;
  QStringList cells;
  for (int c = 0; c < DeviceListModel::kAllColumns; ++c)
    cells << CsvCell(DeviceListModel::Heading(c));
  text += cells.join(',') + QStringLiteral("\r\n");
  for (int row = 0; row < view_.rowCount(); ++row) {
    int source = view_.SourceRow(row);
    cells.clear();
    for (int c = 0; c < DeviceListModel::kAllColumns; ++c)
      cells << CsvCell(model_.CellText(source, c));
    text += cells.join(',') + QStringLiteral("\r\n");
  }
  // The byte order mark tells spreadsheet programs the file is UTF-8.
  file.write("\xEF\xBB\xBF");
  file.write(text.toUtf8());
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

void CBrenlowDlg::ExportFromMenu() {
  QString path = chooseExportFile_
                     ? chooseExportFile_(this)
                     : QFileDialog::getSaveFileName(this, Text("导出设备列表"),
                                                    Text("设备列表.csv"), Text("CSV 文件 (*.csv)"));
  if (path.isEmpty()) return;
  QString error;
  if (!ExportCsv(path, &error)) {
    messenger_.InformDetail("导出失败", error.toStdString());
    return;
  }
  note_ = Text("已导出 %1 台到 %2").arg(view_.rowCount()).arg(path);
  UpdateStatus();
}

void CBrenlowDlg::RefreshAdapters() {
  checks_.CancelAll();
  // Capture threads read the adapter table: all stop before it is read
  // anew. The rows name adapters by index, so they go too.
  CloseEveryCapture();
  mainAdapter_.store(-1);
  model_.ClearDevices();
  library_.ListAdapters(adapters_);
  FillAdapterCombo();
  searched_ = false;
  searching_ = false;
  note_ = Text("网卡列表已刷新：%1 个网卡").arg(adapterCount_);
  UpdateStatus();
}

}  // namespace brenlow

namespace brenlow {

void CBrenlowDlg::PauseCaptures() {
  if (paused_) return;
  checks_.CancelAll();  // they watch the captures that now close
  pausedMain_ = discovery_.CurrentAdapter();
  pausedEvery_.clear();
  for (size_t i = 0; i < everyAdapter_.size(); ++i) {
    if (everyAdapter_[i]->CurrentAdapter() == static_cast<int>(i))
      pausedEvery_.push_back(static_cast<int>(i));
    everyAdapter_[i]->CloseCapture();
  }
  discovery_.CloseCapture();
  paused_ = true;
  UpdateStatus();
}

void CBrenlowDlg::ResumeCaptures() {
  if (!paused_) return;
  paused_ = false;
  for (int i : pausedEvery_) everyAdapter_[static_cast<size_t>(i)]->OpenCapture(i);
  if (pausedMain_ >= 0) discovery_.OpenCapture(pausedMain_);
  pausedEvery_.clear();
  pausedMain_ = -1;
  UpdateStatus();
}

std::optional<LineDevice> CBrenlowDlg::RowDevice(int sourceRow) const {
  std::optional<DeviceEntry> entry = model_.Entry(sourceRow);
  if (!entry) return std::nullopt;
  LineDevice device;
  device.entry = *entry;
  device.legacy = model_.Keys(sourceRow).origin.legacy;
  device.adapter = model_.Keys(sourceRow).origin.adapter;
  if (device.adapter >= 0 && device.adapter < adapterCount_) {
    device.adapterName = AdapterName(adapters_.adapters[device.adapter]);
  }
  device.adapters.push_back(device.adapterName);
  return device;
}

void CBrenlowDlg::OnBatch() {
  const std::vector<int> rows = SelectedSourceRows();
  if (rows.empty()) return;
  BatchAddressServices services{library_};
  services.verifyWait = batchVerifyWait_;
  // Every listed device, so no address in use in the list is handed out.
  services.devices.reserve(static_cast<size_t>(model_.rowCount()));
  for (int row = 0; row < model_.rowCount(); ++row) {
    if (std::optional<LineDevice> device = RowDevice(row))
      services.devices.push_back(std::move(*device));
  }
  for (int row : rows) services.selected.push_back(model_.Keys(row).mac);
  for (const std::string& text : PcAddresses(adapters_)) {
    uint32_t value = 0;
    if (ParseIpv4(text, value)) services.pcAddresses.push_back(value);
  }
  services.chooseExportFile = chooseExportFile_;
  services.pauseCapture = [this] { PauseCaptures(); };
  services.resumeCapture = [this] { ResumeCaptures(); };
  services.deviceDone = [this](const PlannedDevice& device, const PlanResult& result) {
    if (result.step != PlanStep::kVerified && result.step != PlanStep::kNotVerified) return;
    ShowCheckedChange(model_, model_.RowOfMac(device.mac), result.verification,
                      result.step == PlanStep::kVerified);
  };
  CDlgBatchAddress dialog(std::move(services), this);
  opener_.RunBatchAddress(dialog);
  ResumeCaptures();  // also when the dialog went before its run ended
}

void CBrenlowDlg::OnBatchInit() {
  std::vector<LineDevice> devices;
  for (int row : SelectedSourceRows()) {
    if (std::optional<LineDevice> device = RowDevice(row)) devices.push_back(std::move(*device));
  }
  if (devices.empty()) return;
  BatchInitServices services = BatchInitFromWindow(
      library_, std::move(devices), gatewayCredentials_ ? gatewayCredentials_() : Credentials{},
      executableDirectory_);
  services.pauseCapture = [this] { PauseCaptures(); };
  services.resumeCapture = [this] { ResumeCaptures(); };
  CDlgBatchInit dialog(std::move(services), this);
  opener_.RunBatchInit(dialog);
  ResumeCaptures();
}

}  // namespace brenlow
