/*
 * Gives the device list, its header, the find box and the status line their behaviour. Find text
 * and header clicks go to the view model, which filters and sorts. Signals from the list model
 * about new rows or changed states come back to reveal the state column, widen columns and rewrite
 * the status line. Rows on screen are view rows while cell texts are read by list model row, so
 * copying and exporting map each row through SourceRow first. The fitting_ flag separates the
 * program's own column sizing from the operator's. InsertColumns has to run before RestoreLayout,
 * because it sets every width and hides the optional columns again.
 */
#include "app/device_list_chrome.h"

#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSaveFile>
#include <QSettings>
#include <QStringList>
#include <QTreeView>
#include <algorithm>

#include "platform/messenger/messenger.h"
#include "platform/text/csv.h"

namespace brenlow {

namespace {

QString Text(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// One CSV field as every export of the project writes it (formulas
// neutralised, quoted when it holds a separator, quote or line break).
QString CsvCell(const QString& text) {
  return QString::fromStdString(brenlow::CsvField(text.toStdString()));
}

// Shared by RestoreLayout and SaveLayout; with different groups a saved layout would not be found
// again.
constexpr const char* kSettingsGroup = "mainWindow";

}  // namespace

// The widgets, the view model, its source model, the messenger and the settings are held by
// pointer or reference and not deleted here, so they must outlive this object.
DeviceListChrome::DeviceListChrome(const Widgets& widgets, DeviceViewModel& view, Services services,
                                   QObject* parent)
    : QObject(parent),
      list_(widgets.list),
      find_(widgets.find),
      status_(widgets.status),
      view_(view),
      model_(view.Source()),
      services_(std::move(services)) {
  SetUpView();
  CreateActions();
}

void DeviceListChrome::SetUpView() {
  // Report view: bordered, several rows selectable, selection shown without focus.
  list_->setFrameShape(QFrame::StyledPanel);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  // Lets the view take one row's height for all of them instead of measuring each, which matters
  // for long lists; it holds only while no row needs a different height.
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QHeaderView* header = list_->header();
  header->setStretchLastSection(false);
  // With sections fixed in place the screen order equals the column numbers, so a row copied by
  // SelectedText has its cells in the order the operator sees.
  header->setSectionsMovable(false);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setContextMenuPolicy(Qt::CustomContextMenu);

  // Sorting is driven from here and not by the view's built-in sorting, because a third click has
  // to lead back to arrival order.
  connect(header, &QHeaderView::sectionClicked, this,
          [this](int section) { OnHeaderClicked(section); });
  // The header sends this signal for resizes by code as well as by mouse. Those made while
  // fitting_ is set are the program's and do not count; any other marks the column as sized by the
  // operator, and FitColumns then leaves it alone.
  connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int) {
    if (!fitting_ && section >= 0 && section < DeviceListModel::kAllColumns) {
      userSized_[static_cast<size_t>(section)] = true;
    }
  });
  connect(header, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& where) { ShowHeaderMenu(where); });

  find_->setObjectName(QStringLiteral("find"));
  find_->setPlaceholderText(Text("IP / MAC / 设备名称"));
  find_->setClearButtonEnabled(true);
  find_->setToolTip(Text("回车：选中第一行；Esc：清空查找"));
  find_->installEventFilter(this);
  // The filter is applied before the status line is written, since the line counts the rows left
  // in the view.
  connect(find_, &QLineEdit::textChanged, this, [this](const QString& text) {
    view_.SetFind(text);
    UpdateStatus();
  });

  status_->setObjectName(QStringLiteral("status"));
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  connect(&model_, &DeviceListModel::RowsShown, this, [this] { OnRowsShown(); });
  // Changed states bring no new rows, so the columns are not fitted here, unlike in OnRowsShown.
  connect(&model_, &DeviceListModel::StatesChanged, this, [this] {
    ShowStateColumn();
    UpdateStatus();
  });
}

// Adds the copy and export entries as actions of the list itself. The list owns them, and with the
// ActionsContextMenu policy set below their order here, separator included, is the order in the
// right-click menu.
void DeviceListChrome::CreateActions() {
  auto action = [this](const char* caption, const char* name) {
    auto* a = new QAction(Text(caption), list_);
    a->setObjectName(QString::fromLatin1(name));
    list_->addAction(a);
    return a;
  };
  QAction* copyIp = action("复制IP地址", "copyIp");
  QAction* copyMac = action("复制MAC地址", "copyMac");
  QAction* copyRow = action("复制整行", "copyRow");
  copyRow->setShortcut(QKeySequence::Copy);
  // Limits the copy keys to the moments when the list has the focus, so that in the find box or
  // the selectable status line they still copy that widget's own text.
  copyRow->setShortcutContext(Qt::WidgetShortcut);
  auto* separator = new QAction(list_);
  separator->setSeparator(true);
  list_->addAction(separator);
  QAction* exportCsv = action("导出CSV…", "exportCsv");
  list_->setContextMenuPolicy(Qt::ActionsContextMenu);

  // An empty text, as when no row is selected, leaves the clipboard's present content in place.
  auto copy = [](const QString& text) {
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
  };
  connect(copyIp, &QAction::triggered, this,
          [this, copy] { copy(SelectedText(DeviceListModel::kIpAddress)); });
  connect(copyMac, &QAction::triggered, this,
          [this, copy] { copy(SelectedText(DeviceListModel::kMacAddress)); });
  // Column -1 asks SelectedText for whole rows.
  connect(copyRow, &QAction::triggered, this, [this, copy] { copy(SelectedText(-1)); });
  connect(exportCsv, &QAction::triggered, this, [this] { ExportFromMenu(); });
}

void DeviceListChrome::InsertColumns() {
  // In column order, one width for each column, the optional ones included; a new column needs its
  // width at its own position.
  static constexpr int kColumnWidths[DeviceListModel::kAllColumns] = {120, 130, 130, 130, 190, 140,
                                                                      160, 130, 60,  120, 80};
  // Without the flag these first widths would be recorded as the operator's, and FitColumns would
  // not widen a column again.
  fitting_ = true;
  for (int column = 0; column < DeviceListModel::kAllColumns; ++column) {
    list_->header()->resizeSection(column, kColumnWidths[column]);
    if (column >= DeviceListModel::kColumnCount) list_->header()->setSectionHidden(column, true);
  }
  fitting_ = false;
}

// Does nothing without settings. A value not stored yet reads as empty, and the window or header
// then keeps what it has, so a first start shows the widths from InsertColumns.
void DeviceListChrome::RestoreLayout(QWidget& window) {
  QSettings* settings = services_.settings;
  if (!settings) return;
  settings->beginGroup(QString::fromLatin1(kSettingsGroup));
  QByteArray geometry = settings->value(QStringLiteral("geometry")).toByteArray();
  QByteArray header = settings->value(QStringLiteral("header")).toByteArray();
  QVariantList sized = settings->value(QStringLiteral("userSized")).toList();
  settings->endGroup();
  if (!geometry.isEmpty()) window.restoreGeometry(geometry);
  fitting_ = true;
  // The saved state holds the sort arrow along with widths and hidden columns. The view's rows are
  // not sorted by it, which is why the arrow is taken away again below.
  if (!header.isEmpty()) list_->header()->restoreState(header);
  fitting_ = false;
  // The stored list may have another length than the present columns. With 9 stored values and 11
  // columns, columns 9 and 10 keep their current flag; surplus values are ignored.
  for (int column = 0;
       column < static_cast<int>(sized.size()) && column < DeviceListModel::kAllColumns; ++column) {
    userSized_[static_cast<size_t>(column)] = sized[column].toBool();
  }
  // A new session lists in arrival order.
  list_->header()->setSortIndicator(-1, Qt::AscendingOrder);
}

void DeviceListChrome::SaveLayout(const QWidget& window) const {
  QSettings* settings = services_.settings;
  if (!settings) return;
  QVariantList sized;
  // One flag per column in column order, the order RestoreLayout reads them back in.
  for (bool user : userSized_) sized << user;
  settings->beginGroup(QString::fromLatin1(kSettingsGroup));
  settings->setValue(QStringLiteral("geometry"), window.saveGeometry());
  settings->setValue(QStringLiteral("header"), list_->header()->saveState());
  settings->setValue(QStringLiteral("userSized"), sized);
  settings->endGroup();
  // Writes the values out now instead of leaving it to a later moment chosen by QSettings.
  settings->sync();
}

// Changes only what this class remembers and the order of the rows: the find text stays in force,
// a state column already visible stays visible, and the status line loses the old note only at the
// next UpdateStatus.
void DeviceListChrome::NewSearch() {
  stateColumnShown_ = false;
  list_->header()->setSortIndicator(-1, Qt::AscendingOrder);
  // The arrow and the view's order are not linked, so both are reset.
  view_.Sort(-1, Qt::AscendingOrder);
  note_.clear();
}

// Returning true ends the key press here; every other event goes on to the find box as usual.
bool DeviceListChrome::eventFilter(QObject* watched, QEvent* event) {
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
      // Clearing sends textChanged, which lifts the filter and updates the status line.
      find_->clear();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// Replaces the selection with the whole first row of the filtered, sorted view and makes it
// current, so arrow keys in the list start from there. When the filter leaves no row, the
// selection is not touched. The focus is not moved.
void DeviceListChrome::SelectFirstShownRow() {
  if (view_.rowCount() == 0) return;
  const QModelIndex first = view_.index(0, 0);
  list_->selectionModel()->setCurrentIndex(
      first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  list_->scrollTo(first);
}

// Clicking column 1 three times sorts by (1, ascending), (1, descending) and (-1, ascending),
// where -1 stands for arrival order. Clicking a different column starts at ascending whatever the
// last order was.
void DeviceListChrome::OnHeaderClicked(int section) {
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
  // The arrow gets the same pair as the view, or it could point to an order the rows are not in.
  list_->header()->setSortIndicator(column, order);
}

void DeviceListChrome::ShowHeaderMenu(const QPoint& where) {
  QHeaderView* header = list_->header();
  // The menu lives on the stack and exec returns only once it is closed, so its actions and their
  // connections end with this call.
  QMenu menu(list_);
  for (int column = DeviceListModel::kColumnCount; column < DeviceListModel::kAllColumns;
       ++column) {
    QAction* action = menu.addAction(DeviceListModel::Heading(column));
    action->setCheckable(true);
    // Set before the connection is made, so that ticking the initial state does not fire the
    // handler.
    action->setChecked(!header->isSectionHidden(column));
    connect(action, &QAction::toggled, header,
            [header, column](bool shown) { header->setSectionHidden(column, !shown); });
  }
  menu.exec(header->mapToGlobal(where));
}

void DeviceListChrome::ShowStateColumn() {
  // Shown once per search when the first row has a state; hidden again by
  // the operator, it stays hidden until the next search.
  if (stateColumnShown_ || !model_.AnyState()) return;
  stateColumnShown_ = true;
  list_->header()->setSectionHidden(DeviceListModel::kState, false);
}

void DeviceListChrome::OnRowsShown() {
  ShowStateColumn();
  FitColumns();
  UpdateStatus();
}

void DeviceListChrome::FitColumns() {
  // Columns grow to their longest text (never shrink), unless the operator
  // has sized them.
  const QFontMetrics metrics(list_->font());
  // The style's margin on both sides of the text, plus 12 pixels of room.
  const int padding =
      2 * list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 12;
  QHeaderView* header = list_->header();
  auto fit = [&](int column, const QString& text) {
    if (userSized_[static_cast<size_t>(column)] || text.isEmpty()) return;
    // With 16 pixels of padding a text 150 wide needs 166: a column of 160 grows to 166, one of
    // 190 stays as it is.
    int needed = metrics.horizontalAdvance(text) + padding;
    if (header->sectionSize(column) < needed) {
      fitting_ = true;
      header->resizeSection(column, needed);
      fitting_ = false;
    }
  };
  // These texts vary freely, so the model keeps track of the widest row of each and a single text
  // is measured here instead of every row's. A negative row means there is none yet.
  for (int column :
       {DeviceListModel::kType, DeviceListModel::kVersion, DeviceListModel::kDeviceName}) {
    int row = model_.WidestRow(column);
    if (row >= 0) fit(column, model_.CellText(row, column));
  }
  // Addresses have a known longest form, so a sample of full length is measured instead of the
  // rows; an empty list keeps its first widths.
  if (model_.rowCount() > 0) {
    for (int column : {DeviceListModel::kIpAddress, DeviceListModel::kSubnetMask,
                       DeviceListModel::kGateway, DeviceListModel::kDnsServer}) {
      fit(column, QStringLiteral("255.255.255.255"));
    }
    fit(DeviceListModel::kMacAddress, QStringLiteral("00:00:00:00:00:00"));
  }
}

// Builds the line from the window's facts and the model's counts, leaving out counts that are
// zero. Without a facts callback the default facts apply, and the line says that nothing has been
// searched yet.
QString DeviceListChrome::StatusText() const {
  const StatusFacts facts = services_.facts ? services_.facts() : StatusFacts{};
  QStringList parts;
  int rows = model_.rowCount();
  if (!facts.searched) {
    parts << Text("尚未搜索");
  } else {
    int legacy = model_.LegacyRows();
    // With 10 rows of which 3 are legacy this reads 10 found, 7 new, 3 old.
    parts << Text("已发现 %1 台（新版 %2，老版 %3）").arg(rows).arg(rows - legacy).arg(legacy);
    parts << Text(facts.searching ? "搜索中…" : "搜索完成");
  }
  if (facts.pendingLookups > 0) parts << Text("网关查询中 %1 台").arg(facts.pendingLookups);
  if (facts.pendingChecks > 0) parts << Text("确认新地址中 %1 台").arg(facts.pendingChecks);
  if (facts.batchRunning) parts << Text("批量设置中");
  if (facts.droppedFrames > 0) {
    parts << Text("网卡丢弃 %1 帧，可能有设备未列出")
                 .arg(static_cast<qulonglong>(facts.droppedFrames));
  }
  if (model_.UnconfirmedRows() > 0) parts << Text("未确认 %1 台").arg(model_.UnconfirmedRows());
  if (model_.IpConflictRows() > 0) parts << Text("IP冲突 %1 台").arg(model_.IpConflictRows());
  if (model_.MacConflictRows() > 0) parts << Text("MAC冲突 %1 台").arg(model_.MacConflictRows());
  // While a filter is set, the count of matching rows stands beside the total above, which ignores
  // the filter.
  if (!view_.Find().empty()) parts << Text("查找结果 %1 台").arg(view_.rowCount());
  if (!note_.isEmpty()) parts << note_;
  return parts.join(QStringLiteral("  ·  "));
}

void DeviceListChrome::UpdateStatus() {
  status_->setText(StatusText());
  status_->setToolTip(DeviceListModel::Legend());
  // Sent last, so a receiver already finds the new text in the label.
  emit StatusUpdated();
}

int DeviceListChrome::SelectedSourceRow() const {
  const QModelIndexList selected = list_->selectionModel()->selectedRows();
  int lowest = -1;
  // The selection model lists rows in no promised order, so the smallest view row is searched for
  // and only then mapped: with view rows 5 and 2 selected, row 2 is the one mapped.
  for (const QModelIndex& index : selected) {
    if (lowest < 0 || index.row() < lowest) lowest = index.row();
  }
  return view_.SourceRow(lowest);
}

std::vector<int> DeviceListChrome::SelectedSourceRows() const {
  std::vector<int> viewRows;
  for (const QModelIndex& index : list_->selectionModel()->selectedRows())
    viewRows.push_back(index.row());
  // Sorted while they are still view rows. After the mapping the numbers are list model rows, and
  // sorting those would lose the order on screen.
  std::sort(viewRows.begin(), viewRows.end());
  std::vector<int> rows;
  rows.reserve(viewRows.size());
  for (int row : viewRows) rows.push_back(view_.SourceRow(row));
  return rows;
}

// Rows are joined by line breaks without one at the end, so a single cell is copied as its bare
// text. For whole rows, tabs let a spreadsheet put each cell in its own column.
QString DeviceListChrome::SelectedText(int column) const {
  QStringList lines;
  for (int row : SelectedSourceRows()) {
    if (column >= 0) {
      lines << model_.CellText(row, column);
      continue;
    }
    QStringList cells;
    for (int c = 0; c < DeviceListModel::kAllColumns; ++c) {
      if (!list_->header()->isSectionHidden(c)) cells << model_.CellText(row, c);
    }
    lines << cells.join('\t');
  }
  return lines.join('\n');
}

// Writes the rows that pass the filter, in view order, but every column even if hidden, unlike
// copying a row.
bool DeviceListChrome::ExportCsv(const QString& path, QString* error) const {
  // QSaveFile collects the output aside and replaces the target only in commit, so a failed export
  // leaves an existing file as it was.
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
  // The results of the writes are not looked at here: QSaveFile remembers a failed write and
  // commit then returns false.
  file.write(text.toUtf8());
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

void DeviceListChrome::ExportFromMenu() {
  QWidget* window = list_->window();
  QString path = services_.chooseExportFile
                     ? services_.chooseExportFile(window)
                     : QFileDialog::getSaveFileName(window, Text("导出设备列表"),
                                                    Text("设备列表.csv"), Text("CSV 文件 (*.csv)"));
  // An empty name means the operator cancelled; no message and no note follow.
  if (path.isEmpty()) return;
  QString error;
  if (!ExportCsv(path, &error)) {
    services_.messenger.InformDetail("导出失败", error.toStdString());
    return;
  }
  // The path is filled in last, because a later arg would also replace a %1 or %2 that happens to
  // be in the file name.
  note_ = Text("已导出 %1 台到 %2").arg(view_.rowCount()).arg(path);
  UpdateStatus();
}

}  // namespace brenlow
