// The device table: every device that answered the current search, in
// arrival order, one entry per MAC address (the first reply wins). Row i of
// a list shows entry i.
//
// Threading contract: every member is safe to call from any thread; one
// mutex makes the duplicate check, the append and the observer's
// notification a single step, so a list fed by the observer stays paired
// with the table. The GUI calls AddDevice on its UI thread (the capture
// thread hands entries over by a queued call); the CLI calls it straight from
// the capture thread. Observers are called with the table's mutex held: they
// must not call back into the table and must not wait on another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

// The set of MAC addresses in the table: open addressing over a flat
// array, so a check costs one hash and usually one cache line, and adding
// allocates nothing until the array doubles.
class MacIndex {
 public:
  // True when `key` (a MAC in the low 48 bits) was not there and is now.
  bool Insert(uint64_t key);
  // Forgets every key, keeping the array.
  void Clear();

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // never a 48-bit MAC
  void Grow();
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

class DeviceTable {
 public:
  // Adds the entry unless its MAC address is already in the table. Returns
  // whether it was added.
  bool AddDevice(const DeviceEntry& entry);
  // Tells the observer first (the list deletes its rows), then empties the
  // table, keeping its storage.
  void ClearDevices();

  size_t Count() const;
  // A copy of entry `row`; nothing when the row does not exist.
  std::optional<DeviceEntry> Entry(size_t row) const;
  std::vector<DeviceEntry> Snapshot() const;

  // At most one observer; nullptr removes it.
  void SetObserver(DeviceTableObserver* observer);

 private:
  static uint64_t MacKey(const uint8_t* mac);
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

  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  size_t count_ = 0;
  MacIndex macs_;
  DeviceTableObserver* observer_ = nullptr;
};

}  // namespace brenlow
