#include "app/brenlow_dlg.h"

#include <algorithm>

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QTreeView>

#include "app/app_icon.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

constexpr std::string_view kSelectAdapter = "请选择网络设备";
constexpr std::string_view kCurrentProtocolOnly = "当前只支持最新协议的ipc";
constexpr std::string_view kLegacyDeviceName = "unknown";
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

QPushButton* Button(const char* caption) { return new QPushButton(QString::fromUtf8(caption)); }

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
      model_(table_),
      discovery_(library_, adapters_, messenger_,
                 [this](const DeviceEntry& entry, const ReplyDetails&) { model_.Push(entry); }) {
  if (services.gatewayCredentials) {
    LegacyLookupConfig config;
    config.credentials = services.gatewayCredentials;
    config.enabled = services.gatewayLookupOn;
    discovery_.EnableLegacyLookups(std::move(config));
  }
  // Queued: the model reports from a call of its own, and the box's event
  // loop must not run inside a drain.
  connect(&model_, &DeviceListModel::DevicesDropped, this, [this] { messenger_.Inform(kTooManyDevices); },
          Qt::QueuedConnection);
  CreateControls();
  OnInitDialog();
}

CBrenlowDlg::~CBrenlowDlg() {
  // No frame may reach the list or the table once they start to go.
  discovery_.CloseCapture();
  if (m_list) m_list->setModel(nullptr);
}

void CBrenlowDlg::CreateControls() {
  // Template 102, in template (tab) order. The group boxes are siblings of
  // the buttons they frame, as in the template, kept below them.
  QPushButton* searchLegacy = Place(Button("搜索"), IDC_SEARCH_LEGACY, 494, 215, 112, 15);
  QPushButton* changeIp = Place(Button("设置"), IDC_CHANGE_IP, 495, 200, 111, 15);
  QPushButton* initDevice = Place(Button("初始化设备"), IDC_INIT_DEVICE, 495, 72, 111, 15);
  QPushButton* setCurrent = Place(Button("设置"), IDC_SET_CURRENT, 495, 130, 111, 15);
  m_list = Place(new QTreeView, IDC_LIST, 7, 7, 484, 218);
  Place(new QLabel(QString::fromUtf8("网卡")), 0, 495, 7, 15, 8);
  m_combo = Place(new QComboBox, IDC_ADAPTERS, 495, 19, 111, 160);
  QPushButton* searchCurrent = Place(Button("搜索"), IDC_SEARCH_CURRENT, 494, 110, 112, 15);
  QGroupBox* currentGroup = Place(new QGroupBox(QString::fromUtf8("新版搜索协议")), 0, 492, 93, 114, 63);
  QGroupBox* legacyGroup = Place(new QGroupBox(QString::fromUtf8("老版搜索协议")), 0, 492, 167, 114, 63);
  QPushButton* search = Place(Button("搜索"), IDC_SEARCH, 494, 36, 112, 15);
  QPushButton* set = Place(Button("设置"), IDC_SET, 495, 53, 111, 15);

  for (QWidget* hidden : std::initializer_list<QWidget*>{searchLegacy, changeIp, initDevice, setCurrent,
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

  // Report view: bordered, several rows selectable, selection shown without focus.
  m_list->setFrameShape(QFrame::StyledPanel);
  m_list->setRootIsDecorated(false);
  m_list->setItemsExpandable(false);
  m_list->setUniformRowHeights(true);
  m_list->setAllColumnsShowFocus(true);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_list->header()->setStretchLastSection(false);
  m_list->header()->setSectionsMovable(false);
  m_list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_list->setModel(&model_);

  connect(search, &QPushButton::clicked, this, [this] { OnSearch(); });
  connect(set, &QPushButton::clicked, this, [this] { OnSet(); });
  connect(searchCurrent, &QPushButton::clicked, this, [this] { OnSearchCurrent(); });
  connect(searchLegacy, &QPushButton::clicked, this, [this] { OnSearchLegacy(); });
  connect(setCurrent, &QPushButton::clicked, this, [this] { OnSetCurrent(); });
  connect(changeIp, &QPushButton::clicked, this, [this] { OnChangeIp(); });
  connect(initDevice, &QPushButton::clicked, this, [this] { OnInitDevice(); });
  connect(m_list, &QTreeView::doubleClicked, this, [this] { OnDblclkList(); });
  connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { OnItemchangedList(); });
}

bool CBrenlowDlg::OnInitDialog() {
  setWindowIcon(m_hIcon);  // big and small icon alike

  executableDirectory_ = ExecutableDirectoryOf(QCoreApplication::applicationFilePath());

  m_listFont.setFamilies(QStringList() << QString::fromUtf8("新宋体") << QStringLiteral("NSimSun")
                                       << QStringLiteral("SimSun") << QStringLiteral("WenQuanYi Micro Hei"));
  m_listFont.setPointSize(13);
  m_list->setFont(m_listFont);

  static constexpr int kColumnWidths[DeviceListModel::kColumnCount] = {120, 130, 130, 130, 190, 140};
  for (int column = 0; column < DeviceListModel::kColumnCount; ++column) {
    m_list->header()->resizeSection(column, kColumnWidths[column]);
  }

  library_.ListAdapters(adapters_);
  const int count = AdapterCount(adapters_);
  for (int i = 0; i < count; ++i) {
    const AdapterInfo& adapter = adapters_.adapters[i];
    m_combo->addItem(QString::fromStdString(GbkToUtf8(ReadText(adapter.caption))) + '(' +
                     QString::fromStdString(GbkToUtf8(ReadText(adapter.detail))) + ')');
  }
  if (count > 0) m_combo->setCurrentIndex(0);

  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  auto* style = new OneClickActivation;
  style->setParent(m_list);
  m_list->setStyle(style);
  m_list->setMouseTracking(true);
  return true;
}

int CBrenlowDlg::SelectedAdapter() const {
  int index = m_combo->currentIndex();
  QString shown = m_combo->currentText();
  if (index >= 0 && m_combo->itemText(index) == shown) return index;
  return m_combo->findText(shown, Qt::MatchFixedString);
}

bool CBrenlowDlg::PrepareSearch() {
  // Lookups of the last search end first, so none of its rows reaches the
  // emptied list.
  discovery_.EndSearch();
  model_.ClearDevices();
  int index = SelectedAdapter();
  if (index < 0) {
    messenger_.Inform(kSelectAdapter);
    return false;
  }
  discovery_.OpenCapture(index);  // a failed open has told the operator; the probes go out anyway
  return true;
}

std::optional<DeviceEntry> CBrenlowDlg::SelectedEntry() const {
  const QModelIndexList selected = m_list->selectionModel()->selectedIndexes();
  int lowest = -1;
  for (const QModelIndex& index : selected) {
    if (lowest < 0 || index.row() < lowest) lowest = index.row();
  }
  if (lowest < 0) return std::nullopt;
  return model_.Entry(lowest);
}

DialogContext CBrenlowDlg::Context() { return {this, discovery_, messenger_, executableDirectory_}; }

void CBrenlowDlg::OnSearch() {
  if (PrepareSearch()) discovery_.SendCombinedSearch();
}

void CBrenlowDlg::OnSearchCurrent() {
  if (PrepareSearch()) discovery_.SendSearchProbe();
}

void CBrenlowDlg::OnSearchLegacy() {
  if (PrepareSearch()) discovery_.SendLegacyProbe();
}

void CBrenlowDlg::OnSet() {
  std::optional<DeviceEntry> entry = SelectedEntry();
  if (!entry) return;
  if (ReadText(entry->deviceName) == kLegacyDeviceName) {
    opener_.OpenChangeIP(Context(), ToLegacyDeviceInfo(*entry));
  } else {
    opener_.OpenNetSet(Context(), *entry);
  }
}

void CBrenlowDlg::OnSetCurrent() {
  std::optional<DeviceEntry> entry = SelectedEntry();
  if (!entry) return;
  if (ReadText(entry->deviceName) == kLegacyDeviceName) {
    messenger_.Inform(kCurrentProtocolOnly);
    return;
  }
  opener_.OpenNetSet(Context(), *entry);
}

void CBrenlowDlg::OnChangeIp() {
  std::optional<DeviceEntry> entry = SelectedEntry();
  if (entry) opener_.OpenChangeIP(Context(), ToLegacyDeviceInfo(*entry));
}

void CBrenlowDlg::OnInitDevice() {
  std::optional<DeviceEntry> entry = SelectedEntry();
  if (entry) opener_.OpenInit(Context(), ToLegacyDeviceInfo(*entry));
}

void CBrenlowDlg::OnDblclkList() { OnSet(); }

void CBrenlowDlg::OnItemchangedList() {}

}  // namespace brenlow
