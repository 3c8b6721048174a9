#include "app/device_list_model.h"

#include <QColor>
#include <QMetaObject>
#include <algorithm>
#include <cctype>
#include <chrono>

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
constexpr const char* kPcAddressNote = "使用本机网卡的地址 %1";
constexpr const char* kMultipleAdaptersNote = "在多个网卡上应答：%1";
constexpr const char* kDuplicateMacNote = "MAC地址冲突：两台设备使用同一MAC地址（另一台报告 %1）";

constexpr const char* kStateConflict = "冲突";
constexpr const char* kStateUnconfirmed = "未确认";
constexpr const char* kStateConfirmed = "已确认";
constexpr const char* kStateLegacy = "老版";
constexpr const char* kLegacyGatewayNote =
    "网关为空：老版协议的回复不含网关，需登录设备（端口5198）读取；读取没有成功"
    "（设备不在本网卡的网段内、没有回答或登录失败）";
constexpr const char* kCurrentGatewayNote = "网关为空：设备的回复中没有网关";

}  // namespace

uint32_t Ipv4Key(std::string_view text) {
  const std::optional<Ipv4Address> address = Ipv4Address::Parse(text);
  return address ? address->Value() : 0;
}

DeviceListModel::DeviceListModel(DeviceTable& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table) {
  conflictTimer_.setSingleShot(true);
  conflictTimer_.setInterval(kConflictInterval);
  connect(&conflictTimer_, &QTimer::timeout, this, [this] { RecomputeConflicts(); });
}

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
  keys.mac = MacKeyOf(entry.macAddress);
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
  // A turn ends after kMaxBatch entries or kTurnBudget, whichever comes
  // first, so the window answers the operator even while the capture
  // threads compete for the processor.
  const auto deadline = std::chrono::steady_clock::now() + kTurnBudget;
  for (; taken < kMaxBatch && backlogChunk_ < backlog_.size(); ++taken) {
    if (taken % 64 == 63 && std::chrono::steady_clock::now() > deadline) break;
    const Pending& pending = backlog_[backlogChunk_][backlogNext_];
    size_t tableRow = 0;
    const AddResult added = table_.TryAdd(pending.entry, &tableRow);
    full = full || added == AddResult::kFull;
    if (added == AddResult::kDuplicate) {
      const uint64_t mac = MacKeyOf(pending.entry.macAddress);
      // The table's rows are the list's: the row its MAC was first listed in.
      if (tableRow < lineDevices_.size()) {
        LineDevice& device = lineDevices_[tableRow];
        // A MAC already listed, answering on another adapter too.
        const std::string name = AdapterLabel(pending.origin.adapter);
        if (std::find(device.adapters.begin(), device.adapters.end(), name) ==
            device.adapters.end()) {
          device.adapters.push_back(name);
          ScheduleConflicts();
        }
        // A repeat with other settings is a second unit answering as the MAC.
        if (!device.duplicateMac && !changedMacs_.count(mac) &&
            AnswersDiffer(device.entry, device.legacy, pending.entry, pending.origin.legacy)) {
          device.duplicateMac = true;
          device.otherAnswer = pending.entry;
          ScheduleConflicts();
        }
      }
    }
    if (added == AddResult::kAdded) {
      int row = rows_ + static_cast<int>(accepted);
      RowKeys keys = MakeKeys(pending.entry, pending.origin);
      if (keys.origin.legacy) ++legacyRows_;
      LineDevice device;
      device.entry = pending.entry;
      device.legacy = pending.origin.legacy;
      device.adapter = pending.origin.adapter;
      device.adapterName = AdapterLabel(pending.origin.adapter);
      device.adapters.push_back(device.adapterName);
      lineDevices_.push_back(std::move(device));
      NoteWidth(row, kType, keys.type);
      NoteWidth(row, kVersion, keys.version);
      NoteWidth(row, kDeviceName, keys.name);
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
  if (accepted == 0) return;
  // The table already holds the new entries behind the shown rows; the rows
  // follow in one step (Qt's last row is inclusive).
  int first = rows_;
  int last = rows_ + static_cast<int>(accepted) - 1;
  beginInsertRows(QModelIndex(), first, last);
  rows_ = last + 1;
  endInsertRows();
  ScheduleConflicts();
  emit RowsShown(rows_);
}

std::string DeviceListModel::AdapterLabel(int adapter) const {
  const QString name = adapterNames_.value(adapter);
  return name.isEmpty() ? "#" + std::to_string(adapter) : name.toStdString();
}

void DeviceListModel::ScheduleConflicts() {
  // At most one search for conflicts per interval while replies arrive.
  if (!conflictTimer_.isActive()) conflictTimer_.start();
}

void DeviceListModel::RecomputeConflicts() {
  conflictTimer_.stop();
  static const AdapterTable kNoAdapters{};
  const auto started = std::chrono::steady_clock::now();
  FindConflicts(lineDevices_, adapterTable_ ? *adapterTable_ : kNoAdapters);
  // The search for conflicts goes over every row; on a long list during a
  // flood it waits four times its own duration before the next one, so it
  // never takes more than a fifth of the window's time.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  conflictTimer_.setInterval(std::max(kConflictInterval, 4 * took));
  std::unordered_map<int, std::vector<std::string>> found;
  for (size_t row = 0; row < lineDevices_.size(); ++row) {
    if (!lineDevices_[row].conflicts.empty())
      found.emplace(static_cast<int>(row), lineDevices_[row].conflicts);
  }
  if (found == conflicts_) return;
  conflicts_ = std::move(found);
  conflictRows_ = static_cast<int>(conflicts_.size());
  ipConflictRows_ = macConflictRows_ = duplicateMacRows_ = 0;
  for (const auto& [row, names] : conflicts_) {
    auto has = [&names](const char* name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    ipConflictRows_ += has(kConflictDuplicateIp) || has(kConflictPcAddress);
    macConflictRows_ += has(kConflictDuplicateMac) || has(kConflictMultipleAdapters);
    duplicateMacRows_ += has(kConflictDuplicateMac);
  }
  if (rows_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, kColumnCount - 1));
  emit StatesChanged();
}

bool DeviceListModel::IsDuplicateMac(int row) const {
  return row >= 0 && row < static_cast<int>(lineDevices_.size()) &&
         lineDevices_[static_cast<size_t>(row)].duplicateMac;
}

void DeviceListModel::NoteChangeSent(const uint8_t* mac) {
  changedMacs_.insert(MacKeyOf(mac));
}

void DeviceListModel::NoteDuplicateMac(int row, const DeviceEntry& other) {
  if (row < 0 || row >= rows_) return;
  LineDevice& device = lineDevices_[static_cast<size_t>(row)];
  if (!device.duplicateMac) {
    device.duplicateMac = true;
    device.otherAnswer = other;
  }
  RecomputeConflicts();
}

void DeviceListModel::CountCheck(RowCheck check, int delta) {
  if (check == RowCheck::kConfirmed) confirmedRows_ += delta;
  if (check == RowCheck::kUnconfirmed) unconfirmedRows_ += delta;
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
  notes_.clear();
  lineDevices_.clear();
  conflicts_.clear();
  changedMacs_.clear();
  conflictTimer_.stop();
  legacyRows_ = 0;
  conflictRows_ = 0;
  ipConflictRows_ = macConflictRows_ = duplicateMacRows_ = 0;
  unconfirmedRows_ = 0;
  confirmedRows_ = 0;
  widest_.assign(kAllColumns, Widest{});
  endResetModel();
}

std::optional<DeviceEntry> DeviceListModel::Entry(int row) const {
  if (row < 0 || row >= rows_) return std::nullopt;
  return lineDevices_[static_cast<size_t>(row)].entry;
}

std::optional<LineDevice> DeviceListModel::Device(int row) const {
  if (row < 0 || row >= rows_) return std::nullopt;
  return lineDevices_[static_cast<size_t>(row)];
}

int DeviceListModel::RowOfMac(const uint8_t* mac) const {
  const std::optional<size_t> row = table_.RowOf(mac);
  return row && *row < static_cast<size_t>(rows_) ? static_cast<int>(*row) : -1;
}

void DeviceListModel::UpdateEntry(int row, const DeviceEntry& entry, RowCheck check,
                                  const QString& note) {
  if (row < 0 || row >= rows_) return;
  RowKeys& keys = keys_[static_cast<size_t>(row)];
  CountCheck(keys.check, -1);
  RowKeys updated = MakeKeys(entry, keys.origin);
  updated.check = check;
  CountCheck(check, +1);
  keys = std::move(updated);
  lineDevices_[static_cast<size_t>(row)].entry = entry;
  if (note.isEmpty()) {
    notes_.erase(row);
  } else {
    notes_[row] = note;
  }
  // Conflicts elsewhere may have come or gone with the address.
  RecomputeConflicts();
  emit dataChanged(index(0, 0), index(rows_ - 1, kColumnCount - 1));
  emit StatesChanged();
}

bool DeviceListModel::IsConflict(int row) const {
  return conflicts_.count(row) > 0;
}

std::vector<std::string> DeviceListModel::Conflicts(int row) const {
  auto it = conflicts_.find(row);
  return it == conflicts_.end() ? std::vector<std::string>{} : it->second;
}

QString DeviceListModel::StateText(int row) const {
  const RowKeys& keys = Keys(row);
  if (IsConflict(row)) return QString::fromUtf8(kStateConflict);
  if (keys.check == RowCheck::kUnconfirmed) return QString::fromUtf8(kStateUnconfirmed);
  if (keys.check == RowCheck::kConfirmed) return QString::fromUtf8(kStateConfirmed);
  if (keys.origin.legacy) return QString::fromUtf8(kStateLegacy);
  return {};
}

QColor DeviceListModel::StateTint(const QString& state) {
  // Hues apart, so that no two states read alike: red, orange, green, blue.
  if (state == QString::fromUtf8(kStateConflict)) return QColor(0xFF, 0xB3, 0xB3);
  if (state == QString::fromUtf8(kStateUnconfirmed)) return QColor(0xFF, 0xCC, 0x80);
  if (state == QString::fromUtf8(kStateConfirmed)) return QColor(0xC8, 0xEE, 0xC8);
  if (state == QString::fromUtf8(kStateLegacy)) return QColor(0xD6, 0xE4, 0xFF);
  return {};
}

QString DeviceListModel::Legend() {
  return QString::fromUtf8(
      "红色：冲突（IP冲突：IP地址重复或使用本机地址；MAC冲突：MAC地址重复或在多个网卡上应答）\n"
      "橙色：未确认（修改后设备没有报告新地址）\n"
      "绿色：已确认（设备已报告新地址）\n"
      "蓝色：老版协议设备");
}

QString DeviceListModel::StateDetail(int row) const {
  const RowKeys& keys = Keys(row);
  QStringList lines;
  for (const std::string& conflict : Conflicts(row)) {
    if (conflict == kConflictDuplicateIp) {
      int count = 0;
      for (const auto& [other, names] : conflicts_) {
        if (Keys(other).ipAddress == keys.ipAddress &&
            std::find(names.begin(), names.end(), kConflictDuplicateIp) != names.end())
          ++count;
      }
      lines << QString::fromUtf8(kConflictNote).arg(count).arg(CellText(row, kIpAddress));
    } else if (conflict == kConflictPcAddress) {
      lines << QString::fromUtf8(kPcAddressNote).arg(CellText(row, kIpAddress));
    } else if (conflict == kConflictMultipleAdapters) {
      QStringList names;
      for (const std::string& name : lineDevices_[static_cast<size_t>(row)].adapters)
        names << Utf8(name);
      lines << QString::fromUtf8(kMultipleAdaptersNote).arg(names.join(QString::fromUtf8("、")));
    } else if (conflict == kConflictDuplicateMac) {
      const DeviceEntry& other = lineDevices_[static_cast<size_t>(row)].otherAnswer;
      lines << QString::fromUtf8(kDuplicateMacNote)
                   .arg(Utf8(GbkToUtf8(ReadText(other.netParams.ipAddress))));
    } else {
      lines << Utf8(conflict);
    }
  }
  if (auto it = notes_.find(row); it != notes_.end()) lines << it->second;
  if (keys.origin.legacy) lines << QString::fromUtf8(kLegacyNote);
  return lines.join('\n');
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
    case kState:
      return StateText(row);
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
    case Qt::BackgroundRole: {
      const QColor tint = StateTint(StateText(row));
      if (!tint.isValid()) return {};
      return tint;
    }
    case Qt::ToolTipRole: {
      QStringList lines;
      if (column == kGateway && keys.gatewayEmpty) {
        lines << QString::fromUtf8(keys.origin.legacy ? kLegacyGatewayNote : kCurrentGatewayNote);
      }
      const QString detail = StateDetail(row);
      if (!detail.isEmpty()) lines << detail;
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
                                                     "协议",     "网卡",   "状态"};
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
