#include "app/device_list_model.h"

#include <QColor>
#include <QMetaObject>
#include <algorithm>
#include <cctype>
#include <chrono>

#include "line/line_search.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

// One column's text of an entry, without converting the others: the six
// list columns as every front end shows them, then the optional ones.
std::string ColumnText(const DeviceEntry& entry, int column) {
  switch (column) {
    case DeviceListModel::kDeviceName:
      return GbkTextForScreen(ReadText(entry.deviceName));
    case DeviceListModel::kDnsServer:
      return GbkTextForScreen(ReadText(entry.netParams.dnsServer));
    default:
      return DeviceColumnText(entry, column);
  }
}

uint64_t MacKey(const uint8_t* mac) {
  uint64_t key = 0;
  for (int i = 0; i < 6; ++i) key = (key << 8) | mac[i];
  return key;
}

// Screen width of a UTF-8 text in half-width cells: a character outside
// ASCII (Chinese in practice) takes two.
size_t Weight(const std::string& text) {
  size_t weight = 0;
  for (unsigned char c : text) {
    if (c < 0x80) {
      weight += 1;
    } else if ((c & 0xc0) != 0x80) {
      weight += 2;
    }
  }
  return weight;
}

QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr const char* kLegacyNote = "老版协议设备（老版搜索协议的回复）";
constexpr const char* kConflictNote = "IP地址冲突：%1 台设备使用 %2";
constexpr const char* kDuplicateMacNote = "MAC地址冲突：两台设备使用同一MAC地址（另一台报告 %1）";
constexpr const char* kLegacyGatewayNote =
    "网关为空：老版协议的回复不含网关，需登录设备（端口5198）读取；读取没有成功"
    "（设备不在本网卡的网段内、没有回答或登录失败）";
constexpr const char* kCurrentGatewayNote = "网关为空：设备的回复中没有网关";

}  // namespace

uint32_t Ipv4Key(std::string_view text) {
  uint32_t value = 0;
  int parts = 0;
  int digits = 0;
  uint32_t part = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<uint32_t>(c - '0');
      if (++digits > 3 || part > 255) return 0;
    } else if (c == '.' && digits > 0 && parts < 3) {
      value = (value << 8) | part;
      ++parts;
      part = 0;
      digits = 0;
    } else {
      return 0;
    }
  }
  if (parts != 3 || digits == 0) return 0;
  return (value << 8) | part;
}

DeviceListModel::DeviceListModel(DeviceTable& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table) {}

void DeviceListModel::Push(const DeviceEntry& entry, RowOrigin origin) {
  bool wasEmpty = false;
  bool firstDrop = false;
  {
    std::lock_guard lock(pendingMutex_);
    if (queued_ >= kMaxPending) {
      firstDrop = pendingDropped_++ == 0;
    } else {
      ++queued_;
      wasEmpty = pending_.empty();
      if (wasEmpty || pending_.back().size() == kChunk) {
        pending_.emplace_back();
        pending_.back().reserve(kChunk);
      }
      pending_.back().push_back({entry, origin});
    }
  }
  // Posted by name: the queued calls carry no data of ours, the entries
  // cross the threads only through pending_ and its mutex.
  if (wasEmpty) QMetaObject::invokeMethod(this, "DrainPending", Qt::QueuedConnection);
  if (firstDrop) QMetaObject::invokeMethod(this, "ReportDropped", Qt::QueuedConnection);
}

RowKeys DeviceListModel::MakeKeys(const DeviceEntry& entry, RowOrigin origin) const {
  RowKeys keys;
  keys.ipAddress = Ipv4Key(ReadText(entry.netParams.ipAddress));
  keys.subnetMask = Ipv4Key(ReadText(entry.netParams.subnetMask));
  keys.gateway = Ipv4Key(ReadText(entry.netParams.gateway));
  keys.dnsServer = Ipv4Key(ReadText(entry.netParams.dnsServer));
  keys.gatewayEmpty = ReadText(entry.netParams.gateway).empty();
  keys.mac = MacKey(entry.macAddress);
  keys.type = ColumnText(entry, kType);
  keys.version = ColumnText(entry, kVersion);
  keys.name = ColumnText(entry, kDeviceName);
  keys.find = ColumnText(entry, kIpAddress);
  keys.find += '\t';
  keys.find += FormatMac(entry.macAddress);
  keys.find += '\t';
  for (char c : keys.name)
    keys.find += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  keys.origin = origin;
  return keys;
}

void DeviceListModel::CountIp(uint32_t ip, int delta, bool& conflictAppeared) {
  if (ip == 0) return;
  int& count = ipCount_[ip];
  int before = count;
  count += delta;
  auto conflicting = [](int n) { return n > 1 ? n : 0; };
  conflictRows_ += conflicting(count) - conflicting(before);
  if (before <= 1 && count > 1) conflictAppeared = true;
  if (count == 0) ipCount_.erase(ip);
}

void DeviceListModel::NoteWidth(int row, int column, const std::string& text) {
  Widest& widest = widest_[static_cast<size_t>(column)];
  size_t weight = Weight(text);
  if (widest.row < 0 || weight > widest.weight) widest = {row, weight};
}

void DeviceListModel::DrainPending() {
  if (backlogChunk_ >= backlog_.size()) {
    backlog_.clear();
    backlogChunk_ = backlogNext_ = 0;
    std::lock_guard lock(pendingMutex_);
    backlog_.swap(pending_);
  }
  size_t accepted = 0;
  size_t taken = 0;
  bool full = false;
  bool conflictAppeared = false;
  // A turn ends after kMaxBatch entries or kTurnBudget, whichever comes
  // first, so the window answers the operator even while the capture
  // threads compete for the processor.
  const auto deadline = std::chrono::steady_clock::now() + kTurnBudget;
  for (; taken < kMaxBatch && backlogChunk_ < backlog_.size(); ++taken) {
    if (taken % 64 == 63 && std::chrono::steady_clock::now() > deadline) break;
    const Pending& pending = backlog_[backlogChunk_][backlogNext_];
    const AddResult added = table_.TryAdd(pending.entry);
    full = full || added == AddResult::kFull;
    if (added == AddResult::kDuplicate) {
      // A repeat with other settings is a second unit answering as the MAC.
      const uint64_t mac = MacKey(pending.entry.macAddress);
      auto shown = rowOfMac_.find(mac);
      if (shown != rowOfMac_.end() && !changedMacs_.count(mac) &&
          !otherAnswer_.count(shown->second)) {
        const int row = shown->second;
        std::optional<DeviceEntry> first = table_.Entry(static_cast<size_t>(row));
        if (first && AnswersDiffer(*first, keys_[static_cast<size_t>(row)].origin.legacy,
                                   pending.entry, pending.origin.legacy)) {
          otherAnswer_[row] = pending.entry;
          if (row < rows_) conflictAppeared = true;
        }
      }
    }
    if (added == AddResult::kAdded) {
      int row = rows_ + static_cast<int>(accepted);
      RowKeys keys = MakeKeys(pending.entry, pending.origin);
      CountIp(keys.ipAddress, +1, conflictAppeared);
      if (keys.origin.legacy) ++legacyRows_;
      NoteWidth(row, kType, keys.type);
      NoteWidth(row, kVersion, keys.version);
      NoteWidth(row, kDeviceName, keys.name);
      rowOfMac_.emplace(keys.mac, row);
      keys_.push_back(std::move(keys));
      ++accepted;
    }
    if (++backlogNext_ == backlog_[backlogChunk_].size()) {
      ++backlogChunk_;
      backlogNext_ = 0;
    }
  }
  {
    std::lock_guard lock(pendingMutex_);
    queued_ -= std::min(queued_, taken);
  }
  // Reported from a call of its own: the message may open a modal box,
  // whose event loop may run DrainPending again.
  if (full && !droppedReported_)
    QMetaObject::invokeMethod(this, "ReportDropped", Qt::QueuedConnection);
  // Entries pushed after the swap found pending_ empty and posted a turn of
  // their own; what is left of the backlog needs one.
  if (backlogChunk_ < backlog_.size())
    QMetaObject::invokeMethod(this, "DrainPending", Qt::QueuedConnection);
  if (accepted == 0) {
    // A shown row may have become a duplicate-MAC conflict.
    if (conflictAppeared && rows_ > 0)
      emit dataChanged(index(0, 0), index(rows_ - 1, kColumnCount - 1));
    return;
  }
  // The table already holds the new entries behind the shown rows; the rows
  // follow in one step (Qt's last row is inclusive).
  int first = rows_;
  int last = rows_ + static_cast<int>(accepted) - 1;
  beginInsertRows(QModelIndex(), first, last);
  rows_ = last + 1;
  endInsertRows();
  // An older row may have become a conflict: repaint what is visible.
  if (conflictAppeared && first > 0)
    emit dataChanged(index(0, 0), index(first - 1, kColumnCount - 1));
  emit RowsShown(rows_);
}

void DeviceListModel::NoteChangeSent(const uint8_t* mac) {
  changedMacs_.insert(MacKey(mac));
}

void DeviceListModel::ReportDropped() {
  if (droppedReported_ || Dropped() == 0) return;
  droppedReported_ = true;
  emit DevicesDropped();
}

size_t DeviceListModel::Dropped() const {
  std::lock_guard lock(pendingMutex_);
  return pendingDropped_ + table_.Dropped();
}

void DeviceListModel::ClearDevices() {
  {
    std::lock_guard lock(pendingMutex_);
    pending_.clear();
    queued_ = 0;
    pendingDropped_ = 0;
  }
  droppedReported_ = false;
  backlog_.clear();
  backlogChunk_ = backlogNext_ = 0;
  beginResetModel();
  rows_ = 0;
  table_.ClearDevices();
  keys_.clear();
  updated_.clear();
  notes_.clear();
  ipCount_.clear();
  rowOfMac_.clear();
  otherAnswer_.clear();
  changedMacs_.clear();
  legacyRows_ = 0;
  conflictRows_ = 0;
  widest_.assign(kAllColumns, Widest{});
  endResetModel();
}

std::optional<DeviceEntry> DeviceListModel::Entry(int row) const {
  if (row < 0 || row >= rows_) return std::nullopt;
  if (auto it = updated_.find(row); it != updated_.end()) return it->second;
  return table_.Entry(static_cast<size_t>(row));
}

int DeviceListModel::RowOfMac(const uint8_t* mac) const {
  // Called once per checked change: a scan is cheaper than an index kept
  // up to date for every reply.
  const uint64_t key = MacKey(mac);
  for (size_t row = 0; row < keys_.size(); ++row) {
    if (keys_[row].mac == key) return static_cast<int>(row);
  }
  return -1;
}

void DeviceListModel::UpdateEntry(int row, const DeviceEntry& entry, RowCheck check,
                                  const QString& note) {
  if (row < 0 || row >= rows_) return;
  RowKeys& keys = keys_[static_cast<size_t>(row)];
  bool conflictAppeared = false;
  CountIp(keys.ipAddress, -1, conflictAppeared);
  RowKeys updated = MakeKeys(entry, keys.origin);
  updated.check = check;
  CountIp(updated.ipAddress, +1, conflictAppeared);
  keys = std::move(updated);
  updated_[row] = entry;
  if (note.isEmpty()) {
    notes_.erase(row);
  } else {
    notes_[row] = note;
  }
  // Conflicts elsewhere may have come or gone with the address.
  emit dataChanged(index(0, 0), index(rows_ - 1, kColumnCount - 1));
}

bool DeviceListModel::IsConflict(int row) const {
  if (IsDuplicateMac(row)) return true;
  uint32_t ip = Keys(row).ipAddress;
  if (ip == 0) return false;
  auto it = ipCount_.find(ip);
  return it != ipCount_.end() && it->second > 1;
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int DeviceListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QString DeviceListModel::CellText(int row, int column) const {
  const RowKeys& keys = Keys(row);
  switch (column) {
    case kType:
      return Utf8(keys.type);
    case kVersion:
      return Utf8(keys.version);
    case kDeviceName:
      return Utf8(keys.name);
    case kProtocol:
      return QString::fromUtf8(keys.origin.legacy ? "老版" : "新版");
    case kAdapter:
      return adapterNames_.value(keys.origin.adapter);
    default:
      break;
  }
  std::optional<DeviceEntry> entry = Entry(row);
  if (!entry) return {};
  return Utf8(ColumnText(*entry, column));
}

QVariant DeviceListModel::CellData(int row, int column, int role) const {
  if (row < 0 || row >= rows_) return {};
  const RowKeys& keys = Keys(row);
  switch (role) {
    case Qt::DisplayRole:
      return CellText(row, column);
    case Qt::BackgroundRole:
      if (IsConflict(row)) return QColor(255, 214, 214);
      if (keys.check == RowCheck::kUnconfirmed) return QColor(255, 232, 186);
      if (keys.origin.legacy) return QColor(255, 249, 222);
      return {};
    case Qt::ToolTipRole: {
      QStringList lines;
      if (column == kGateway && keys.gatewayEmpty) {
        lines << QString::fromUtf8(keys.origin.legacy ? kLegacyGatewayNote : kCurrentGatewayNote);
      }
      if (auto other = otherAnswer_.find(row); other != otherAnswer_.end()) {
        lines << QString::fromUtf8(kDuplicateMacNote)
                     .arg(Utf8(GbkToUtf8(ReadText(other->second.netParams.ipAddress))));
      }
      if (IsConflict(row) && ipCount_.count(keys.ipAddress) && ipCount_.at(keys.ipAddress) > 1) {
        lines << QString::fromUtf8(kConflictNote)
                     .arg(ipCount_.at(keys.ipAddress))
                     .arg(CellText(row, kIpAddress));
      }
      if (auto it = notes_.find(row); it != notes_.end()) lines << it->second;
      if (keys.origin.legacy) lines << QString::fromUtf8(kLegacyNote);
      if (lines.isEmpty()) return {};
      return lines.join('\n');
    }
    default:
      return {};
  }
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  return CellData(index.row(), index.column(), role);
}

QString DeviceListModel::Heading(int column) {
  static const char* const kHeadings[kAllColumns] = {"设备类型", "IP地址", "子网掩码", "网关",
                                                     "MAC地址",  "版本",   "设备名称", "DNS",
                                                     "协议",     "网卡"};
  if (column < 0 || column >= kAllColumns) return {};
  return QString::fromUtf8(kHeadings[column]);
}

QVariant DeviceListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  if (role != Qt::DisplayRole) return {};
  return Heading(section);
}

}  // namespace brenlow
