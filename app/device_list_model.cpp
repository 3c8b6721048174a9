#include "app/device_list_model.h"

#include <QMetaObject>


namespace brenlow {

DeviceListModel::DeviceListModel(DeviceTable& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table) {}

void DeviceListModel::Push(const DeviceEntry& entry) {
  bool wasEmpty;
  {
    std::lock_guard lock(pendingMutex_);
    wasEmpty = pending_.empty();
    pending_.push_back(entry);
  }
  // Posted by name: the queued call carries no data of ours, the entries
  // cross the threads only through pending_ and its mutex.
  if (wasEmpty) QMetaObject::invokeMethod(this, "DrainPending", Qt::QueuedConnection);
}

void DeviceListModel::DrainPending() {
  {
    std::lock_guard lock(pendingMutex_);
    for (DeviceEntry& entry : pending_) backlog_.push_back(entry);
    pending_.clear();
  }
  size_t accepted = 0;
  size_t taken = 0;
  for (; taken < kMaxBatch && !backlog_.empty(); ++taken) {
    if (table_.AddDevice(backlog_.front())) ++accepted;
    backlog_.pop_front();
  }
  if (!backlog_.empty()) QMetaObject::invokeMethod(this, "DrainPending", Qt::QueuedConnection);
  if (accepted == 0) return;
  // The table already holds the new entries behind the shown rows; the rows
  // follow in one step (Qt's last row is inclusive).
  int first = rows_;
  int last = rows_ + static_cast<int>(accepted) - 1;
  beginInsertRows(QModelIndex(), first, last);
  rows_ = last + 1;
  endInsertRows();
  emit RowsShown(rows_);
}

void DeviceListModel::ClearDevices() {
  {
    std::lock_guard lock(pendingMutex_);
    pending_.clear();
  }
  backlog_.clear();
  beginResetModel();
  rows_ = 0;
  table_.ClearDevices();
  endResetModel();
}

std::optional<DeviceEntry> DeviceListModel::Entry(int row) const {
  if (row < 0 || row >= rows_) return std::nullopt;
  return table_.Entry(static_cast<size_t>(row));
}

int DeviceListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int DeviceListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  if (role != Qt::DisplayRole) return {};
  std::optional<DeviceEntry> entry = Entry(index.row());
  if (!entry) return {};
  return QString::fromStdString(DeviceColumnText(*entry, index.column()));
}

QVariant DeviceListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  if (role != Qt::DisplayRole) return {};
  static const char* const kHeadings[kColumnCount] = {"设备类型", "IP地址", "子网掩码", "网关", "MAC地址", "版本"};
  return QString::fromUtf8(kHeadings[section]);
}

}  // namespace brenlow
