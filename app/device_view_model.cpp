/*
 * Presents the rows of a DeviceListModel filtered by a find text and sorted by one column, keeping
 * row numbers instead of cells: data() turns a view row into a source row and asks the source for
 * the text. rows_ lists the source rows on view; while a column is sorted, order_ holds the source
 * rows, matching or not, in sorted order, and rows_ is the matching part of it. Signals of the
 * source drive the updates: a reset empties both lists, and inserted rows are merged into them. A
 * new find text only filters again, while sorting goes through Relayout, which keeps persistent
 * indexes on their devices.
 */
#include "app/device_view_model.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace brenlow {

DeviceViewModel::DeviceViewModel(DeviceListModel& source, QObject* parent)
    : QAbstractTableModel(parent), source_(source) {
  connect(&source_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
  connect(&source_, &QAbstractItemModel::modelReset, this, [this] {
    // FilterRows walks order_ while a column is sorted, so row numbers from before the reset must
    // go first.
    order_.clear();
    FilterRows();
    endResetModel();
  });
  connect(&source_, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex&, int first, int last) { OnSourceInserted(first, last); });
  // Neighbouring source rows may be scattered in a sorted view, so the whole table is announced,
  // including the optional columns that RecomputeConflicts leaves out of its range. With no rows
  // the last index would be row -1, hence the check.
  connect(&source_, &QAbstractItemModel::dataChanged, this, [this] {
    if (!rows_.empty())
      emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, columnCount() - 1));
  });
}

int DeviceViewModel::SourceRow(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return -1;
  return rows_[static_cast<size_t>(row)];
}

// Gives -1 for a source row that the find text hides.
int DeviceViewModel::ViewRow(int sourceRow) const {
  if (sortColumn_ < 0) {
    // Arrival order: rows_ ascends.
    auto it = std::lower_bound(rows_.begin(), rows_.end(), sourceRow);
    return it != rows_.end() && *it == sourceRow ? static_cast<int>(it - rows_.begin()) : -1;
  }
  // Sorted by a column, rows_ no longer ascends by row number, so only a linear search finds the
  // row.
  auto it = std::find(rows_.begin(), rows_.end(), sourceRow);
  return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
}

// A plain substring test on the lower-case find text of the row; SetFind brings find_ into the
// same form.
bool DeviceViewModel::Matches(int sourceRow) const {
  return find_.empty() || source_.Keys(sourceRow).find.find(find_) != std::string::npos;
}

namespace {
template <class T>
int Compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

// Orders two source rows by the sorted column. Distinct rows never compare equal, so the unstable
// std::sort still gives one definite result: with equal types, row 3 precedes row 7 in descending
// order too.
bool DeviceViewModel::Less(int a, int b) const {
  const RowKeys& x = source_.Keys(a);
  const RowKeys& y = source_.Keys(b);
  int order = 0;
  switch (sortColumn_) {
    case DeviceListModel::kType:
      order = Compare(x.type, y.type);
      break;
    case DeviceListModel::kIpAddress:
      order = Compare(x.ipAddress, y.ipAddress);
      break;
    case DeviceListModel::kSubnetMask:
      order = Compare(x.subnetMask, y.subnetMask);
      break;
    case DeviceListModel::kGateway:
      order = Compare(x.gateway, y.gateway);
      break;
    case DeviceListModel::kMacAddress:
      order = Compare(x.mac, y.mac);
      break;
    case DeviceListModel::kVersion:
      order = Compare(x.version, y.version);
      break;
    case DeviceListModel::kDeviceName:
      order = Compare(x.name, y.name);
      break;
    case DeviceListModel::kDnsServer:
      order = Compare(x.dnsServer, y.dnsServer);
      break;
    case DeviceListModel::kProtocol:
      order = Compare(x.origin.legacy, y.origin.legacy);
      break;
    case DeviceListModel::kAdapter:
      order = Compare(x.origin.adapter, y.origin.adapter);
      break;
    case DeviceListModel::kState:
      order = QString::compare(source_.StateText(a), source_.StateText(b));
      break;
    default:
      break;
  }
  if (order != 0) return sortOrder_ == Qt::AscendingOrder ? order < 0 : order > 0;
  return a < b;  // ties keep arrival order
}

template <class Reorder>
void DeviceViewModel::Relayout(Reorder reorder) {
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Read only after the signal above, since views may create persistent indexes in answer to it.
  // Their source rows must be noted before reorder() changes rows_.
  const QModelIndexList before = persistentIndexList();
  std::vector<int> sourceOf;
  sourceOf.reserve(static_cast<size_t>(before.size()));
  for (const QModelIndex& index : before) sourceOf.push_back(SourceRow(index.row()));

  reorder();

  if (!before.isEmpty()) {
    // The inverse of rows_: with rows_ changed from {5, 2, 9} to {2, 5, 9}, an index on view row 1
    // (source 2) finds viewOf[2] = 0 and moves to row 0. A row no longer on view keeps -1, for
    // which index() gives an invalid index.
    std::vector<int> viewOf(static_cast<size_t>(source_.rowCount()), -1);
    for (size_t row = 0; row < rows_.size(); ++row)
      viewOf[static_cast<size_t>(rows_[row])] = static_cast<int>(row);
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
      int source = sourceOf[static_cast<size_t>(i)];
      after << (source < 0 ? QModelIndex()
                           : index(viewOf[static_cast<size_t>(source)], before[i].column()));
    }
    changePersistentIndexList(before, after);
  }
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// The result depends on the sorted column alone, not on the row. The keys must order rows exactly
// as Less does, because OnSourceInserted merges with Less what SortRange sorted by key.
bool DeviceViewModel::NumericKey(int row, uint64_t& key) const {
  const RowKeys& k = source_.Keys(row);
  switch (sortColumn_) {
    case DeviceListModel::kIpAddress:
      key = k.ipAddress;
      return true;
    case DeviceListModel::kSubnetMask:
      key = k.subnetMask;
      return true;
    case DeviceListModel::kGateway:
      key = k.gateway;
      return true;
    case DeviceListModel::kMacAddress:
      key = k.mac;
      return true;
    case DeviceListModel::kDnsServer:
      key = k.dnsServer;
      return true;
    case DeviceListModel::kProtocol:
      key = k.origin.legacy ? 1 : 0;
      return true;
    case DeviceListModel::kAdapter:
      // Adding one turns the unknown adapter -1 into 0, so it sorts before adapter 0 as in Less;
      // converted directly, -1 would become the largest key.
      key = static_cast<uint64_t>(k.origin.adapter + 1);
      return true;
    default:
      return false;
  }
}

void DeviceViewModel::SortRange(std::vector<int>::iterator first,
                                std::vector<int>::iterator last) const {
  if (sortColumn_ < 0) {
    std::sort(first, last);
    return;
  }
  uint64_t probe = 0;
  // The empty range is tested first because the probe dereferences its first row. One probe
  // settles the method for the whole range.
  if (first == last || !NumericKey(*first, probe)) {
    std::sort(first, last, [this](int a, int b) { return Less(a, b); });
    return;
  }
  // Numbers: sort (key, row) pairs held side by side, which keeps the
  // comparisons in cache; descending order inverts the key so ties still
  // keep arrival order.
  std::vector<std::pair<uint64_t, int>> keyed;
  keyed.reserve(static_cast<size_t>(last - first));
  for (auto it = first; it != last; ++it) {
    uint64_t key = 0;
    NumericKey(*it, key);
    // Inverting reverses the keys but not the rows: for keys 1 and 2, ~2 is less than ~1, so key 2
    // comes first, while equal keys still fall back to the ascending row number.
    keyed.emplace_back(sortOrder_ == Qt::AscendingOrder ? key : ~key, *it);
  }
  std::sort(keyed.begin(), keyed.end());
  for (const auto& [key, row] : keyed) *first++ = row;
}

// Requires order_ to be complete when a column is sorted. Either way matching rows keep their
// relative order, so no sort is needed here.
void DeviceViewModel::FilterRows() {
  rows_.clear();
  const int count = source_.rowCount();
  rows_.reserve(static_cast<size_t>(count));
  if (sortColumn_ >= 0) {
    for (int row : order_) {
      if (Matches(row)) rows_.push_back(row);
    }
    return;
  }
  for (int row = 0; row < count; ++row) {
    if (Matches(row)) rows_.push_back(row);
  }
}

void DeviceViewModel::Sort(int column, Qt::SortOrder order) {
  // Column -1 stands for arrival order, and an unknown column falls back to it.
  if (column < -1 || column >= DeviceListModel::kAllColumns) column = -1;
  sortColumn_ = column;
  sortOrder_ = order;
  Relayout([this] {
    order_.clear();
    if (sortColumn_ >= 0) {
      // Every row in order once; finding then only filters it.
      order_.resize(static_cast<size_t>(source_.rowCount()));
      std::iota(order_.begin(), order_.end(), 0);
      SortRange(order_.begin(), order_.end());
    }
    FilterRows();
  });
}

void DeviceViewModel::SetFind(const QString& text) {
  std::string find;
  for (char c : text.trimmed().toStdString()) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // MAC addresses are stored in the ':' form, so "AA-BB" is looked up as "aa:bb".
    find += lower == '-' ? ':' : lower;
  }
  // An unchanged text returns before the reset, which would invalidate the views' persistent
  // indexes.
  if (find == find_) return;
  find_ = std::move(find);
  Rebuild();
}

void DeviceViewModel::Rebuild() {
  beginResetModel();
  FilterRows();
  endResetModel();
}

void DeviceViewModel::OnSourceInserted(int first, int last) {
  auto less = [this](int a, int b) { return Less(a, b); };
  if (sortColumn_ >= 0) {
    std::vector<int> all(static_cast<size_t>(last - first + 1));
    std::iota(all.begin(), all.end(), first);
    SortRange(all.begin(), all.end());
    // Kept as a position, since the insert may reallocate order_ and invalidate iterators. Both
    // halves must already be sorted for the merge.
    size_t middle = order_.size();
    order_.insert(order_.end(), all.begin(), all.end());
    std::inplace_merge(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(middle),
                       order_.end(), less);
  }
  std::vector<int> added;
  added.reserve(static_cast<size_t>(last - first + 1));
  for (int row = first; row <= last; ++row) {
    if (Matches(row)) added.push_back(row);
  }
  // Comes after the update of order_, so that rows hidden now are in place when the find text
  // changes later.
  if (added.empty()) return;
  int at = static_cast<int>(rows_.size());
  // One insert signal covers one contiguous range, but sorted rows may belong in several places.
  // They are therefore announced at the end, as rows 3 and 4 when two join three, and then moved
  // by a layout change.
  beginInsertRows(QModelIndex(), at, at + static_cast<int>(added.size()) - 1);
  rows_.insert(rows_.end(), added.begin(), added.end());
  endInsertRows();
  if (sortColumn_ >= 0) {
    // The new rows in order among themselves, then one merge.
    Relayout([this, at, less] {
      auto middle = rows_.begin() + at;
      SortRange(middle, rows_.end());
      std::inplace_merge(rows_.begin(), middle, rows_.end(), less);
    });
  }
}

int DeviceViewModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DeviceViewModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : DeviceListModel::kAllColumns;
}

QVariant DeviceViewModel::data(const QModelIndex& index, int role) const {
  // Past this check the row lies within rows_, so SourceRow cannot give CellData a -1.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  return source_.CellData(SourceRow(index.row()), index.column(), role);
}

QVariant DeviceViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= DeviceListModel::kAllColumns)
    return {};
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  if (role != Qt::DisplayRole) return {};
  return DeviceListModel::Heading(section);
}

}  // namespace brenlow
