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

DeviceListModel::DeviceListModel(SessionDevices& devices, QObject* parent)
    : QAbstractTableModel(parent), devices_(devices) {
  conflictTimer_.setSingleShot(true);
  conflictTimer_.setInterval(kConflictInterval);
  connect(&conflictTimer_, &QTimer::timeout, this, [this] { RecomputeConflicts(); });
  generation_ = devices_.Generation();
  observation_ =
      devices_.Observe([this](const SessionDevices::Event& event) { OnListEvent(event); });
}

DeviceListModel::~DeviceListModel() {
  devices_.Unobserve(observation_);
}

void DeviceListModel::OnListEvent(const SessionDevices::Event& event) {
  using Outcome = LineDeviceList::Outcome;
  if (event.outcome == Outcome::kRepeat) return;
  bool drain = false;
  bool report = false;
  {
    std::lock_guard lock(pendingMutex_);
    if (event.outcome == Outcome::kFull) {
      report = !std::exchange(dropPosted_, true);
    } else {
      if (event.outcome == Outcome::kChanged)
        changedRows_.emplace_back(event.generation, event.row);
      drain = !std::exchange(drainPosted_, true);
    }
  }
  // Posted by name: the queued calls carry no data of ours; the rows are
  // read from the list, the changed rows cross only through changedRows_.
  if (drain) QMetaObject::invokeMethod(this, "DrainPending", Qt::QueuedConnection);
  if (report) QMetaObject::invokeMethod(this, "ReportDropped", Qt::QueuedConnection);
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
  std::vector<std::pair<uint64_t, size_t>> changed;
  {
    std::lock_guard lock(pendingMutex_);
    drainPosted_ = false;
    changed.swap(changedRows_);
  }
  for (const auto& [generation, row] : changed) {
    // Another adapter, or a second unit answering as the MAC: the row's
    // conflicts may have changed.
    if (generation != generation_) continue;  // a row of an earlier search
    conflictTracker_.Touch(row);
    ScheduleConflicts();
  }

  // The devices listed since the last turn become rows, read from the list
  // a few at a time so that a capture thread never waits long for it. A
  // turn ends after kMaxBatch rows or kTurnBudget, whichever comes first,
  // so the window answers the operator even while the capture threads
  // compete for the processor.
  struct Listed {
    DeviceEntry entry;
    RowOrigin origin;
  };
  constexpr size_t kStep = 64;
  std::vector<Listed> step;
  step.reserve(kStep);
  size_t accepted = 0;
  bool more = false;
  const auto deadline = std::chrono::steady_clock::now() + kTurnBudget;
  while (accepted < kMaxBatch) {
    step.clear();
    const size_t from = static_cast<size_t>(rows_) + accepted;
    more = devices_.Read([&](const LineDeviceList& list) {
      const size_t to = std::min({list.size(), from + kStep, from + (kMaxBatch - accepted)});
      for (size_t row = from; row < to; ++row) {
        const LineDevice& device = list[row];
        step.push_back({device.entry, RowOrigin{device.adapter, device.legacy}});
      }
      return list.size() > std::max(from, to);
    });
    for (const Listed& listed : step) {
      const int row = rows_ + static_cast<int>(accepted);
      RowKeys keys = MakeKeys(listed.entry, listed.origin);
      if (keys.origin.legacy) ++legacyRows_;
      NoteWidth(row, kType, keys.type);
      NoteWidth(row, kVersion, keys.version);
      NoteWidth(row, kDeviceName, keys.name);
      keys_.push_back(std::move(keys));
      ++accepted;
    }
    if (!more || std::chrono::steady_clock::now() > deadline) break;
  }
  // What is left needs a turn of its own; devices listed after the last
  // read posted one themselves.
  if (more) {
    bool post = false;
    {
      std::lock_guard lock(pendingMutex_);
      post = !std::exchange(drainPosted_, true);
    }
    if (post) QMetaObject::invokeMethod(this, "DrainPending", Qt::QueuedConnection);
  }
  if (accepted == 0) return;
  // The keys of the new rows are made; the rows follow in one step (Qt's
  // last row is inclusive).
  int first = rows_;
  int last = rows_ + static_cast<int>(accepted) - 1;
  beginInsertRows(QModelIndex(), first, last);
  rows_ = last + 1;
  endInsertRows();
  ScheduleConflicts();
  emit RowsShown(rows_);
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

void DeviceListModel::ClearDevices() {
  {
    // A report or a turn posted for the last search finds nothing of it.
    std::lock_guard lock(pendingMutex_);
    changedRows_.clear();
    dropPosted_ = false;
  }
  droppedReported_ = false;
  beginResetModel();
  rows_ = 0;
  generation_ = devices_.Clear();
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

std::optional<DeviceEntry> DeviceListModel::Entry(int row) const {
  if (row < 0 || row >= rows_) return std::nullopt;
  return ReadRow(row, std::optional<DeviceEntry>(),
                 [](const LineDevice& device) { return std::optional(device.entry); });
}

std::optional<LineDevice> DeviceListModel::Device(int row) const {
  if (row < 0 || row >= rows_) return std::nullopt;
  return devices_.Device(static_cast<size_t>(row));
}

int DeviceListModel::RowOfMac(const uint8_t* mac) const {
  const std::optional<size_t> row =
      devices_.Read([mac](const LineDeviceList& list) { return list.RowOf(MacKeyOf(mac)); });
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
  const bool moved = devices_.Write([&](LineDeviceList& list) {
    if (static_cast<size_t>(row) >= list.size()) return false;
    DeviceEntry& shown = list[static_cast<size_t>(row)].entry;
    const bool other = ReadText(shown.netParams.ipAddress) != ReadText(entry.netParams.ipAddress);
    shown = entry;
    return other;
  });
  // Another address: every row's count of devices on its address is found
  // again; the same one: only this row's conflicts.
  if (moved) {
    conflictTracker_.Reset();
  } else {
    conflictTracker_.Touch(static_cast<size_t>(row));
  }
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
