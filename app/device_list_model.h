// The main window's device list: a table model over the device table, row i
// showing entry i, with the six columns type, IP address, subnet mask,
// gateway, MAC address and version.
//
// Threading contract
// - Push runs on the capture thread (the Discovery sink). It appends the
//   entry to a pending vector under pendingMutex_ and, when the vector was
//   empty, posts one queued call of DrainPending to the model's thread.
// - Everything else runs on the UI thread (the model's thread): DrainPending
//   adds the pending entries to the device table (AddDevice, which drops
//   duplicate MACs) and inserts the accepted ones as rows with one
//   beginInsertRows/endInsertRows per batch; ClearDevices, the reads of
//   entries and the Qt model interface run there too. The UI thread never
//   waits on the capture thread: pendingMutex_ is held only to move entries.
// - ClearDevices drops the entries still pending: they were captured before
//   the clear and belong with the rows it deletes (as if the capture thread
//   had added them to the table just before). Only entries pushed after the
//   clear reach the new list. The clear is the boundary of a search
//   generation; no entry crosses it.
//
// Row count never exceeds the table's count and both only grow in the same
// order, so a row index is always a valid table index.
//
// Memory stays bounded under a flood of replies: at most kMaxPending entries
// wait for the UI thread, and the table takes at most its capacity. Beyond
// either, entries are counted as dropped, and DevicesDropped is emitted once
// per search (between two ClearDevices).
#pragma once

#include <QAbstractTableModel>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/device_table.h"
#include "devices/records.h"

namespace brenlow {

class DeviceListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // The columns of DeviceColumnText, in the same order.
  enum Column {
    kType = kColumnType,
    kIpAddress = kColumnIp,
    kSubnetMask = kColumnMask,
    kGateway = kColumnGateway,
    kMacAddress = kColumnMac,
    kVersion = kColumnVersion,
    kColumnCount = kDeviceColumnCount
  };
  // Largest number of entries one DrainPending adds, so that a burst of
  // thousands of replies is shown in steps and the UI stays responsive.
  static constexpr size_t kMaxBatch = 2048;
  // Entries that may wait for the UI thread (pending plus backlog).
  static constexpr size_t kMaxPending = kMaxDevicesPerSearch;

  explicit DeviceListModel(DeviceTable& table, QObject* parent = nullptr);

  // Capture thread: hands one accepted entry to the UI thread.
  void Push(const DeviceEntry& entry);

  // UI thread: deletes every row, then empties the table; drops pending entries.
  void ClearDevices();
  // UI thread: the entry shown in `row`.
  std::optional<DeviceEntry> Entry(int row) const;
  // UI thread: entries dropped in this search (queue or table full).
  size_t Dropped() const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // UI thread: adds the pending entries now (normally run by the queued call).
  Q_INVOKABLE void DrainPending();
  // UI thread: emits DevicesDropped if this search has not yet.
  Q_INVOKABLE void ReportDropped();

 signals:
  // Rows were appended by DrainPending.
  void RowsShown(int count);
  // The first entry of this search was dropped for want of room.
  void DevicesDropped();

 private:
  DeviceTable& table_;
  int rows_ = 0;  // rows shown; UI thread only

  mutable std::mutex pendingMutex_;
  std::vector<DeviceEntry> pending_;  // guarded by pendingMutex_
  // Guarded by pendingMutex_: backlog_.size() as the UI thread last set it,
  // so Push bounds pending and backlog together.
  size_t backlogSize_ = 0;
  size_t pendingDropped_ = 0;         // guarded by pendingMutex_
  std::deque<DeviceEntry> backlog_;   // taken from pending_, not yet added; UI thread only
  bool droppedReported_ = false;      // UI thread only
};

}  // namespace brenlow
