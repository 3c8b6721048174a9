// The main window's device list: a table model over the search session's
// device list, row i showing device i, with the six columns type, IP address, subnet mask,
// gateway, MAC address and version. Four more texts of a row (device name,
// DNS server, protocol, adapter) are offered for the optional columns of
// the view (device_view_model.h), which sorts and filters these rows.
//
// Beside each row the model keeps what the view needs fast for 100,000
// rows: the addresses as numbers, the texts to sort by, a lower-case text
// to find in, where the reply came from (adapter, legacy or current
// protocol) and whether a later check confirmed an address change.
//
// Each row has a state, shown in the optional column 状态 and as the row's
// tint: 冲突 (a conflict, as `brenlow-cli search` names them, by the same
// rules: ConflictTracker), 未确认 and 已确认 (the check of an address
// change), 老版 (a legacy reply); the detail is the column's tooltip.
// Conflicts are found again shortly after rows arrive (at most every
// kConflictInterval, so a burst of replies is not held up by them, and only
// where they may have changed) and at once when a checked change lands in a
// row. A MAC answering again with other settings is a
// second unit answering as it (duplicate-mac), unless the window sent that
// MAC a change; the check of a change reports the units it sees itself
// (NoteDuplicateMac).
//
// The devices are the search session's (SessionDevices): the model shows
// the session's one list and keeps no copy of it. It observes the list and
// shows what each reply did there.
//
// Threading contract
// - The list lists every reply on a capture thread (or a gateway lookup's
//   worker) and tells the model (OnListEvent, under the list's lock): the
//   model notes a changed row under pendingMutex_ and posts one queued call
//   of DrainPending to its own thread when none is pending.
// - Everything else runs on the UI thread (the model's thread): DrainPending
//   makes the rows of the devices listed since the last turn, with one
//   beginInsertRows/endInsertRows per turn, reading the list under its
//   lock; ClearDevices, the reads of entries and the Qt model interface run
//   there too. The UI thread never waits on a capture thread for more than
//   one reply being listed.
// - ClearDevices empties the session's list: a new search. The list's
//   generation moves on with it, so the changed rows noted before the clear
//   are dropped; only replies listed after it reach the new rows.
//
// Row count never exceeds the list's count and both only grow in the same
// order, so a row index is always a valid index of the list: the list's MAC
// index gives each MAC's row (RowOfMac), and holds the per-search cap.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/records.h"
#include "line/conflict_tracker.h"
#include "line/line_device_list.h"
#include "line/line_search.h"
#include "line/session_devices.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

// Where a reply came from: the adapter it was captured on (-1: unknown)
// and whether it was a legacy reply.
struct RowOrigin {
  int adapter = -1;
  bool legacy = false;
};

// The outcome of checking an address change with a search.
enum class RowCheck { kNone, kConfirmed, kUnconfirmed };

// What the view sorts, finds and marks by; one per row, UI thread only.
struct RowKeys {
  uint32_t ipAddress = 0;  // host order; 0 when the text is no address
  uint32_t subnetMask = 0;
  uint32_t gateway = 0;
  uint32_t dnsServer = 0;
  uint64_t mac = 0;
  std::string type, version, name;  // UTF-8, as shown
  std::string find;                 // lower case: IP, MAC (':' form), name
  RowOrigin origin;
  bool gatewayEmpty = false;
  RowCheck check = RowCheck::kNone;
};

// A dotted-decimal IPv4 text as a number (host order); 0 for anything else.
uint32_t Ipv4Key(std::string_view text);

class DeviceListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // The six list columns (those of DeviceColumnText, in the same order),
  // then the optional columns of the view.
  enum Column {
    kType = kColumnType,
    kIpAddress = kColumnIp,
    kSubnetMask = kColumnMask,
    kGateway = kColumnGateway,
    kMacAddress = kColumnMac,
    kVersion = kColumnVersion,
    kColumnCount = kDeviceColumnCount,
    kDeviceName = kColumnCount,
    kDnsServer,
    kProtocol,
    kAdapter,
    kState,
    kAllColumns
  };
  // Largest number of rows one DrainPending adds, so that a burst of
  // thousands of replies is shown in steps and the UI stays responsive.
  static constexpr size_t kMaxBatch = 2048;
  static constexpr std::chrono::milliseconds kTurnBudget{8};

  // Shows `devices` (the window's search session's), which outlives the
  // model.
  explicit DeviceListModel(SessionDevices& devices, QObject* parent = nullptr);
  ~DeviceListModel() override;

  // UI thread: deletes every row, then empties the session's list (a new
  // search).
  void ClearDevices();
  // UI thread: the entry shown in `row` (after UpdateEntry, the updated one).
  std::optional<DeviceEntry> Entry(int row) const;
  // UI thread: the device shown in `row` as the line procedures know it
  // (its entry as Entry gives it, every adapter it answered on, a second
  // answer for its MAC); none for a row out of range.
  std::optional<LineDevice> Device(int row) const;
  // Replies of new devices dropped in this search (the list full).
  size_t Dropped() const { return devices_.Dropped(); }
  // The list behind the rows (it may hold devices not yet shown as rows).
  SessionDevices& Devices() { return devices_; }
  const SessionDevices& Devices() const { return devices_; }
  const RowKeys& Keys(int row) const { return keys_[static_cast<size_t>(row)]; }
  // UI thread: the row of the device with this MAC address, -1 when none.
  int RowOfMac(const uint8_t* mac) const;
  // UI thread: shows `entry` in `row` (a checked address change) with the
  // check's outcome and its explanation (tooltip).
  void UpdateEntry(int row, const DeviceEntry& entry, RowCheck check, const QString& note);

  // Names of the adapters, by index, for the adapter column.
  void SetAdapterNames(const QStringList& names) { adapterNames_ = names; }

  // The adapter table of the window (the PC's own addresses); must outlive
  // the model. None: no pc-address conflicts.
  void SetAdapterTable(const AdapterTable* adapters) { adapterTable_ = adapters; }

  // Counts for the status line.
  int LegacyRows() const { return legacyRows_; }
  // Rows with at least one conflict (as of the last RecomputeConflicts),
  // and of these the rows with an address conflict (duplicate-ip,
  // pc-address) and those with a MAC conflict (duplicate-mac,
  // multiple-adapters): the status line's IP冲突 and MAC冲突.
  int ConflictRows() const { return conflictRows_; }
  int IpConflictRows() const { return ipConflictRows_; }
  int MacConflictRows() const { return macConflictRows_; }
  // Rows with the duplicate-mac conflict.
  int DuplicateMacRows() const { return duplicateMacRows_; }
  // Whether the row's MAC answered again with other settings
  // (AnswersDiffer): two units share the MAC, and an address change cannot
  // tell them apart. Known at once; its conflict with the next
  // RecomputeConflicts.
  bool IsDuplicateMac(int row) const;
  // UI thread: a change went to this MAC; its replies with the new settings
  // are the change, not a second unit (until the next search).
  void NoteChangeSent(const uint8_t* mac);
  // UI thread: the check of a change saw the MAC of `row` answer with two
  // different settings (`other` one of them): a duplicate-mac conflict,
  // found again at once.
  void NoteDuplicateMac(int row, const DeviceEntry& other);
  int UnconfirmedRows() const { return unconfirmedRows_; }
  int ConfirmedRows() const { return confirmedRows_; }
  // Whether any row has a state (the 状态 column has something to say).
  bool AnyState() const {
    return conflictRows_ + unconfirmedRows_ + confirmedRows_ + legacyRows_ > 0;
  }
  bool IsConflict(int row) const;
  // The conflict names of a row (kConflict* of line_search.h).
  std::vector<std::string> Conflicts(int row) const;
  // Finds every row's conflicts now (FindConflicts over all rows).
  void RecomputeConflicts();

  // A row's state word (冲突, 未确认, 已确认, 老版; empty: none) and its tint.
  QString StateText(int row) const;
  static QColor StateTint(const QString& state);
  // The tints and what they mean, one line each.
  static QString Legend();
  static constexpr std::chrono::milliseconds kConflictInterval{200};

  // The text of any column (optional ones included) and its other roles
  // (tooltip, background marking legacy, conflicting or unconfirmed rows).
  QString CellText(int row, int column) const;
  QVariant CellData(int row, int column, int role) const;
  // The row whose text in `column` is the longest seen so far (CJK counted
  // twice), -1 before any row: what a column must be wide enough for.
  int WidestRow(int column) const { return widest_[static_cast<size_t>(column)].row; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  static QString Heading(int column);

  // UI thread: adds the pending entries now (normally run by the queued call).
  Q_INVOKABLE void DrainPending();
  // UI thread: emits DevicesDropped once per search when entries were dropped.
  Q_INVOKABLE void ReportDropped();

 signals:
  // Rows were appended by DrainPending.
  void RowsShown(int count);
  // States changed: conflicts found again, or a checked change landed.
  void StatesChanged();
  // The first entry of this search was dropped for want of room.
  void DevicesDropped();

 private:
  // Capture thread, under the list's lock: what one reply did to the list.
  void OnListEvent(const SessionDevices::Event& event);
  RowKeys MakeKeys(const DeviceEntry& entry, RowOrigin origin) const;
  // `read(const LineDevice&)` of the device in `row`, under the list's
  // lock; `none` for a row the list does not hold.
  template <typename T, typename Reader>
  T ReadRow(int row, T none, Reader&& read) const {
    if (row < 0) return none;
    return devices_.Read([&](const LineDeviceList& list) -> T {
      if (static_cast<size_t>(row) >= list.size()) return none;
      return read(list[static_cast<size_t>(row)]);
    });
  }
  void NoteWidth(int row, int column, const std::string& text);
  void ScheduleConflicts();
  QString StateDetail(int row) const;
  void CountCheck(RowCheck check, int delta);

  int rows_ = 0;  // rows shown; UI thread only

  SessionDevices& devices_;
  SessionDevices::Observation observation_ = 0;
  uint64_t generation_ = 0;  // the list's generation the rows show; UI thread only

  mutable std::mutex pendingMutex_;
  // Guarded by pendingMutex_: a DrainPending or a ReportDropped is posted
  // and has not run yet; the rows that changed (another adapter, a second
  // unit), with the list's generation they changed in.
  bool drainPosted_ = false;
  bool dropPosted_ = false;
  std::vector<std::pair<uint64_t, size_t>> changedRows_;
  bool droppedReported_ = false;  // UI thread only

  // UI thread only, one per row.
  std::deque<RowKeys> keys_;  // a deque: growing never moves the rows' keys
  std::unordered_map<int, QString> notes_;
  // The conflicts of the rows; it writes what it finds into the list's
  // devices, under the list's lock.
  ConflictTracker conflictTracker_;
  const AdapterTable* adapterTable_ = nullptr;
  QTimer conflictTimer_;
  int legacyRows_ = 0;
  int conflictRows_ = 0;
  int ipConflictRows_ = 0;
  int macConflictRows_ = 0;
  int duplicateMacRows_ = 0;
  int unconfirmedRows_ = 0;
  int confirmedRows_ = 0;
  struct Widest {
    int row = -1;
    size_t weight = 0;
  };
  std::vector<Widest> widest_ = std::vector<Widest>(kAllColumns);
  QStringList adapterNames_;
};

}  // namespace brenlow
