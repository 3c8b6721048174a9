// DeviceListModel's row states: the conflicts, kept up as rows arrive,
// and each row's state, tint and detail (the 状态 column and its tooltip).
#include <QColor>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <memory>

#include "app/device_list_model.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

constexpr const char* kLegacyNote = "老版协议设备（老版搜索协议的回复）";
constexpr const char* kConflictNote = "IP地址冲突：%1 台设备使用 %2";
constexpr const char* kPcAddressNote = "使用本机网卡的地址 %1";
constexpr const char* kMultipleAdaptersNote = "在多个网卡上应答：%1";
constexpr const char* kDuplicateMacNote = "MAC地址冲突：两台设备使用同一MAC地址（另一台报告 %1）";

constexpr const char* kStateConflict = "冲突";
constexpr const char* kStateUnconfirmed = "未确认";
constexpr const char* kStateConfirmed = "已确认";
constexpr const char* kStateLegacy = "老版";

}  // namespace

void DeviceListModel::ScheduleConflicts() {
  // At most one search for conflicts per interval while replies arrive.
  if (!conflictTimer_.isActive()) conflictTimer_.start();
}

void DeviceListModel::RecomputeConflicts() {
  conflictTimer_.stop();
  static const AdapterTable kNoAdapters{};
  const auto started = std::chrono::steady_clock::now();
  // Only the rows whose conflicts may have changed are looked at (the new
  // ones, the touched ones and those a new one joins on an address), so a
  // long list costs no more than its new rows; a pass over every row (the
  // first, or after an address changed) waits four times its own duration
  // before the next one, so it never takes more than a fifth of the
  // window's time.
  // Under the list's lock: the tracker writes the conflicts it finds into
  // the list's devices, and the tally reads them.
  std::vector<std::vector<std::string>> after;
  const std::vector<ConflictTracker::Change> changes = devices_.Write([&](LineDeviceList& list) {
    std::vector<ConflictTracker::Change> found = conflictTracker_.Update(
        list.devices(), adapterTable_ ? *adapterTable_ : kNoAdapters, static_cast<size_t>(rows_));
    after.reserve(found.size());
    for (const ConflictTracker::Change& change : found) after.push_back(list[change.row].conflicts);
    return found;
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  conflictTimer_.setInterval(std::max(kConflictInterval, 4 * took));
  if (changes.empty()) return;
  auto tally = [this](const std::vector<std::string>& names, int delta) {
    if (names.empty()) return;
    auto has = [&names](const char* name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    conflictRows_ += delta;
    ipConflictRows_ += delta * (has(kConflictDuplicateIp) || has(kConflictPcAddress));
    macConflictRows_ += delta * (has(kConflictDuplicateMac) || has(kConflictMultipleAdapters));
    duplicateMacRows_ += delta * has(kConflictDuplicateMac);
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    tally(changes[i].before, -1);
    tally(after[i], +1);
  }
  const int first = static_cast<int>(changes.front().row);
  const int last = std::min(static_cast<int>(changes.back().row), rows_ - 1);
  if (first <= last) emit dataChanged(index(first, 0), index(last, kColumnCount - 1));
  emit StatesChanged();
}

bool DeviceListModel::IsDuplicateMac(int row) const {
  return ReadRow(row, false, [](const LineDevice& device) { return device.DuplicateMac(); });
}

void DeviceListModel::NoteChangeSent(const uint8_t* mac) {
  devices_.NoteChangeSent(mac);
}

void DeviceListModel::NoteDuplicateMac(int row, const DeviceEntry& other) {
  if (row < 0 || row >= rows_) return;
  auto answer = std::make_shared<const DeviceEntry>(other);
  devices_.Write([&](LineDeviceList& list) {
    if (static_cast<size_t>(row) >= list.size()) return;
    LineDevice& device = list[static_cast<size_t>(row)];
    if (!device.DuplicateMac()) device.otherAnswer = std::move(answer);
  });
  conflictTracker_.Touch(static_cast<size_t>(row));
  RecomputeConflicts();
}

bool DeviceListModel::IsConflict(int row) const {
  return ReadRow(row, false, [](const LineDevice& device) { return !device.conflicts.empty(); });
}

std::vector<std::string> DeviceListModel::Conflicts(int row) const {
  return ReadRow(row, std::vector<std::string>(),
                 [](const LineDevice& device) { return device.conflicts; });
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
  const std::optional<LineDevice> device = Device(row);
  if (!device) return {};
  QStringList lines;
  for (const std::string& conflict : device->conflicts) {
    if (conflict == kConflictDuplicateIp) {
      lines << QString::fromUtf8(kConflictNote)
                   .arg(conflictTracker_.DevicesOnAddressOf(static_cast<size_t>(row)))
                   .arg(CellText(row, kIpAddress));
    } else if (conflict == kConflictPcAddress) {
      lines << QString::fromUtf8(kPcAddressNote).arg(CellText(row, kIpAddress));
    } else if (conflict == kConflictMultipleAdapters) {
      QStringList names;
      for (const std::string& name : device->adapters) names << QString::fromStdString(name);
      lines << QString::fromUtf8(kMultipleAdaptersNote).arg(names.join(QString::fromUtf8("、")));
    } else if (conflict == kConflictDuplicateMac) {
      // The conflict is there only with the second answer.
      const DeviceEntry& other = *device->otherAnswer;
      lines << QString::fromUtf8(kDuplicateMacNote)
                   .arg(QString::fromStdString(GbkToUtf8(ReadText(other.netParams.ipAddress))));
    } else {
      lines << QString::fromStdString(conflict);
    }
  }
  if (auto it = notes_.find(row); it != notes_.end()) lines << it->second;
  if (keys.origin.legacy) lines << QString::fromUtf8(kLegacyNote);
  return lines.join('\n');
}

}  // namespace brenlow
