/*
 * Takes device entries from capture threads and shows them as table rows. Push puts an entry in a
 * bounded queue under a mutex and posts DrainPending, which moves entries in short turns into
 * list_ and announces the new ones in one step. list_ and keys_ run in parallel, one element per
 * device, and rows_ says how many of them the view has been told about; lookups check against
 * rows_. The queue and its counters are what the mutex guards; everything else belongs to the
 * model's own thread. New rows, changed addresses and changed adapters lead to a new count of
 * conflicts, at once or through a timer.
 */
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
  // The device name and the DNS server are decoded here from their fixed fields, with GBK turned
  // into text for the screen; the other columns are left to DeviceColumnText.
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
  // Counts by UTF-8 lead bytes and skips continuation bytes. "AB设备" gives 1 + 1 + 2 + 2 = 6,
  // although it is 8 bytes long.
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

constexpr const char* kLegacyGatewayNote =
    "网关为空：老版协议的回复不含网关，需登录设备（端口5198）读取；读取没有成功"
    "（设备不在本网卡的网段内、没有回答或登录失败）";
constexpr const char* kCurrentGatewayNote = "网关为空：设备的回复中没有网关";

}  // namespace

// Text that is no IPv4 address, the empty text included, gives 0. MakeKeys therefore records an
// empty gateway separately, as the key alone cannot tell it from an unreadable one.
uint32_t Ipv4Key(std::string_view text) {
  const std::optional<Ipv4Address> address = Ipv4Address::Parse(text);
  return address ? address->Value() : 0;
}

DeviceListModel::DeviceListModel(QObject* parent) : QAbstractTableModel(parent) {
  // One start of the timer gives one recount, not a repeated one.
  conflictTimer_.setSingleShot(true);
  conflictTimer_.setInterval(kConflictInterval);
  connect(&conflictTimer_, &QTimer::timeout, this, [this] { RecomputeConflicts(); });
}

// May be called from the capture threads. It touches only the queue and its counters and leaves
// the table to DrainPending. Once kMaxPending entries wait, further ones are counted and
// discarded, so a flood cannot use up memory.
void DeviceListModel::Push(const DeviceEntry& entry, RowOrigin origin) {
  bool wasEmpty = false;
  bool firstDrop = false;
  {
    std::lock_guard lock(pendingMutex_);
    if (queued_ >= kMaxPending) {
      // Only the first discarded entry since the last clear posts a report; later ones just raise
      // the count.
      firstDrop = pendingDropped_++ == 0;
    } else {
      ++queued_;
      wasEmpty = pending_.empty();
      // Entries are stored in chunks with their room reserved in advance, so adding to a chunk
      // does not move the entries already in it while the mutex is held.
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

// Prepares once what sorting, finding and display need, so the entry is not decoded again for
// each. The check state is left at its default; UpdateEntry sets it afterwards.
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
  // The find text is the address, the MAC and the name, parted by tabs so that a search cannot
  // match across the end of one and the start of the next. The name is lowered byte by byte, so
  // the text searched for has to be lowered in the same way.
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
  // On a tie the earlier row stays. A row of -1 marks a column without any row yet, so even an
  // empty first text is taken.
  if (widest.row < 0 || weight > widest.weight) widest = {row, weight};
}

void DeviceListModel::DrainPending() {
  // New entries are fetched only when the old backlog is used up, which keeps the order of
  // arrival. The mutex is held just for the swap, so capture threads hardly wait.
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
    // The clock is read once per 64 entries, first when 63 are done, so a turn handles at least 63
    // entries, or all there are, before the time can end it.
    if (taken % 64 == 63 && std::chrono::steady_clock::now() > deadline) break;
    const Pending& pending = backlog_[backlogChunk_][backlogNext_];
    const std::string name = AdapterLabel(pending.origin.adapter);
    const GrowingLineDeviceList::Added added =
        list_.AddDevice(pending.entry, pending.origin.legacy, pending.origin.adapter, name);
    full = full || added.outcome == GrowingLineDeviceList::Outcome::kFull;
    if (added.outcome == GrowingLineDeviceList::Outcome::kChanged) {
      // Another adapter, or a second unit answering as the MAC: the row's
      // conflicts may have changed.
      conflictTracker_.Touch(added.row);
      ScheduleConflicts();
    }
    if (added.outcome == GrowingLineDeviceList::Outcome::kListed) {
      // The row the device will have once announced: with 10 rows shown and 2 accepted in this
      // turn, the next one is row 12. keys_ must grow exactly when the list takes a new device, or
      // keys and entries would drift apart.
      int row = rows_ + static_cast<int>(accepted);
      RowKeys keys = MakeKeys(pending.entry, pending.origin);
      if (keys.origin.legacy) ++legacyRows_;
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
    // Entries count as queued until they are processed, not merely swapped out, so kMaxPending
    // limits queue and backlog together. The clamp keeps the unsigned count from wrapping below
    // zero.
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
  // Nothing new to announce; an insertion of zero rows would have its last row before its first.
  if (accepted == 0) return;
  // The table already holds the new entries behind the shown rows; the rows
  // follow in one step (Qt's last row is inclusive).
  int first = rows_;
  // With 10 rows shown and 3 accepted, rows 10 to 12 are inserted and rows_ becomes 13.
  int last = rows_ + static_cast<int>(accepted) - 1;
  beginInsertRows(QModelIndex(), first, last);
  rows_ = last + 1;
  endInsertRows();
  ScheduleConflicts();
  emit RowsShown(rows_);
}

// An adapter without a known name is labelled by its number, for example "#3".
std::string DeviceListModel::AdapterLabel(int adapter) const {
  const QString name = adapterNames_.value(adapter);
  return name.isEmpty() ? "#" + std::to_string(adapter) : name.toStdString();
}

// Other check states are not counted. UpdateEntry calls this with -1 for the old state and +1 for
// the new one, which keeps the totals in step with the rows.
void DeviceListModel::CountCheck(RowCheck check, int delta) {
  if (check == RowCheck::kConfirmed) confirmedRows_ += delta;
  if (check == RowCheck::kUnconfirmed) unconfirmedRows_ += delta;
}

void DeviceListModel::ReportDropped() {
  // A report posted before ClearDevices may arrive after it; the count is zero by then and nothing
  // is said.
  if (droppedReported_ || Dropped() == 0) return;
  // Set before the signal, because a receiver may run an event loop in which this is called again.
  // The report is thus made once until the next clear.
  droppedReported_ = true;
  emit DevicesDropped();
}

// Adds entries refused by the full queue to devices refused by the full list. The mutex covers
// only the first number; list_ is changed without it, so this belongs on the model's thread.
size_t DeviceListModel::Dropped() const {
  std::lock_guard lock(pendingMutex_);
  return pendingDropped_ + list_.Dropped();
}

// Empties the queue, the backlog and the table together. A turn already posted finds nothing to
// do, while an entry pushed after the mutex is released joins the new list. Adapter names are
// kept.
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
  list_.ClearDevices();
  keys_.clear();
  notes_.clear();
  conflictTracker_.Reset();
  conflictTimer_.stop();
  legacyRows_ = 0;
  conflictRows_ = 0;
  ipConflictRows_ = macConflictRows_ = duplicateMacRows_ = 0;
  unconfirmedRows_ = 0;
  confirmedRows_ = 0;
  widest_.assign(kAllColumns, Widest{});
  endResetModel();
}

// Returns a copy, which stays valid when the list grows or is cleared. The limit is rows_ and not
// the list's size, so a device not yet announced is not given out.
std::optional<DeviceEntry> DeviceListModel::Entry(int row) const {
  if (row < 0 || row >= rows_) return std::nullopt;
  return list_[static_cast<size_t>(row)].entry;
}

std::optional<LineDevice> DeviceListModel::Device(int row) const {
  if (row < 0 || row >= rows_) return std::nullopt;
  return list_[static_cast<size_t>(row)];
}

int DeviceListModel::RowOfMac(const uint8_t* mac) const {
  const std::optional<size_t> row = list_.RowOf(MacKeyOf(mac));
  // A device already in the list but not yet announced to the view counts as not found.
  return row && *row < static_cast<size_t>(rows_) ? static_cast<int>(*row) : -1;
}

// Replaces a row's entry, for instance after its address changed, together with its check state
// and note. The origin is kept, so the count of legacy rows does not change. A row out of range is
// ignored.
void DeviceListModel::UpdateEntry(int row, const DeviceEntry& entry, RowCheck check,
                                  const QString& note) {
  if (row < 0 || row >= rows_) return;
  RowKeys& keys = keys_[static_cast<size_t>(row)];
  CountCheck(keys.check, -1);
  RowKeys updated = MakeKeys(entry, keys.origin);
  updated.check = check;
  CountCheck(check, +1);
  keys = std::move(updated);
  DeviceEntry& shown = list_[static_cast<size_t>(row)].entry;
  // Another address: every row's count of devices on its address is found
  // again; the same one: only this row's conflicts.
  if (ReadText(shown.netParams.ipAddress) != ReadText(entry.netParams.ipAddress)) {
    conflictTracker_.Reset();
  } else {
    conflictTracker_.Touch(static_cast<size_t>(row));
  }
  shown = entry;
  if (note.isEmpty()) {
    // An empty note removes the earlier one.
    notes_.erase(row);
  } else {
    notes_[row] = note;
  }
  // Conflicts elsewhere may have come or gone with the address.
  RecomputeConflicts();
  // All rows are repainted, since a conflict that came or went can change the state and tint of
  // other rows.
  emit dataChanged(index(0, 0), index(rows_ - 1, kColumnCount - 1));
  emit StatesChanged();
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int DeviceListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

// Also serves the optional columns, which data() does not reach. Type, version and name come ready
// from the keys; columns without a case of their own are converted from the entry on each call.
// The row must be a shown one: CellData checks that before calling.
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
    // The tint follows the state of the row and not the column, so the whole row is coloured. A
    // state without a tint gives an empty value, which leaves the normal background.
    case Qt::BackgroundRole: {
      const QColor tint = StateTint(StateText(row));
      if (!tint.isValid()) return {};
      return tint;
    }
    case Qt::ToolTipRole: {
      QStringList lines;
      // The reason for a missing gateway appears only over the gateway cell, the state's detail
      // over every cell of the row; when both apply they stand on separate lines.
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
  // Turns away invalid indexes and those of another model. As columnCount is kColumnCount, the
  // optional columns cannot be asked for here; CellData takes them directly.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  return CellData(index.row(), index.column(), role);
}

QString DeviceListModel::Heading(int column) {
  // Indexed by column number, so a new column needs its heading at the same position as its
  // number.
  static const char* const kHeadings[kAllColumns] = {"设备类型", "IP地址", "子网掩码", "网关",
                                                     "MAC地址",  "版本",   "设备名称", "DNS",
                                                     "协议",     "网卡",   "状态"};
  if (column < 0 || column >= kAllColumns) return {};
  return QString::fromUtf8(kHeadings[column]);
}

// Answers only for the regular columns; headings of the optional ones come from Heading.
QVariant DeviceListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
  if (role == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  if (role != Qt::DisplayRole) return {};
  return Heading(section);
}

}  // namespace brenlow
