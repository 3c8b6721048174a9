// The device table: every device that answered the current search, in
// arrival order, one entry per MAC address (the first reply wins). Row i of
// a list shows entry i.
//
// Threading contract: every member is safe to call from any thread; one
// mutex makes the duplicate check, the append and the observer's
// notification a single step, so a list fed by the observer stays paired
// with the table. The discovery doctor (and the discovery benchmarks and
// fuzz target) call AddDevice on the capture thread. (The line search and the
// main window list devices in a LineDeviceList, which keeps what a line
// needs beside each entry: line/line_device_list.h.)
// Observers are called with the table's mutex held: they must not call back
// into the table and must not wait on another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "devices/mac_index.h"
#include "devices/records.h"

namespace brenlow {

class DeviceTableObserver {
 public:
  virtual ~DeviceTableObserver() = default;
  // Row `row` was appended (row == previous count).
  virtual void OnDeviceAdded(size_t row, const DeviceEntry& entry) = 0;
  // Every row is gone.
  virtual void OnDevicesCleared() = 0;
};

// Devices one search lists at most: room for the 100,000 devices of the
// largest line the window is built for. A segment flooded with replies of
// made-up MACs then costs at most this many entries (about 62 MB); later
// replies are counted as dropped.
inline constexpr size_t kMaxDevicesPerSearch = 131072;

enum class AddResult {
  kAdded,
  kDuplicate,  // the MAC address is already listed (the first reply wins)
  kFull,       // the table holds its capacity; counted in Dropped()
};

class DeviceTable {
 public:
  explicit DeviceTable(size_t capacity = kMaxDevicesPerSearch) : capacity_(capacity) {}

  // Adds the entry unless its MAC address is already in the table or the
  // table is full. The entry's storage is made first and its MAC entered in
  // the index last, so a failed allocation (std::bad_alloc) leaves the table
  // as it was and a later reply from that MAC is still taken.
  AddResult TryAdd(const DeviceEntry& entry);
  // TryAdd; whether the entry was added.
  bool AddDevice(const DeviceEntry& entry) { return TryAdd(entry) == AddResult::kAdded; }
  // Tells the observer first (the list deletes its rows), then empties the
  // table, keeping its storage, and zeroes the dropped count.
  void ClearDevices();

  size_t Count() const;
  size_t Capacity() const { return capacity_; }
  // Entries refused since the last clear because the table was full.
  size_t Dropped() const;
  // A copy of entry `row`; nothing when the row does not exist.
  std::optional<DeviceEntry> Entry(size_t row) const;
  std::vector<DeviceEntry> Snapshot() const;

  // At most one observer; nullptr removes it.
  void SetObserver(DeviceTableObserver* observer);

 private:
  DeviceEntry& At(size_t row) const { return chunks_[row / kChunkEntries][row % kChunkEntries]; }

  // Entries live in fixed chunks, so growing never copies the entries
  // already listed (a burst of replies appends at a steady cost) and a
  // search reuses the chunks of the previous one.
  static constexpr size_t kChunkBytes = size_t{2} << 20;  // one huge page
  static constexpr size_t kChunkEntries = kChunkBytes / sizeof(DeviceEntry);

  // One chunk of entries on a 2 MiB boundary, offered to the kernel as a
  // huge page: a burst of replies then costs one page fault per chunk
  // instead of one per few entries.
  struct ChunkDeleter {
    void operator()(DeviceEntry* chunk) const;
  };
  using Chunk = std::unique_ptr<DeviceEntry[], ChunkDeleter>;
  static Chunk NewChunk();

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  size_t dropped_ = 0;
  MacIndex macs_;  // the MACs listed (rows unused: the first reply wins)
  DeviceTableObserver* observer_ = nullptr;
};

}  // namespace brenlow
