/*
 * Stores the devices of a search in arrival order and refuses repeated MACs through a hash index.
 * A new entry passes the duplicate check, then the capacity check, then gets its storage, and only
 * then becomes visible through the count and the observer. The rows, the index and the counters
 * change together under one mutex, so readers copy entries out instead of keeping references.
 */
#include "devices/device_table.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace brenlow {

void DeviceTable::ChunkDeleter::operator()(DeviceEntry* chunk) const {
  std::free(chunk);
}

DeviceTable::Chunk DeviceTable::NewChunk() {
  void* memory = std::aligned_alloc(kChunkBytes, kChunkBytes);
  if (memory == nullptr) throw std::bad_alloc();
  madvise(memory, kChunkBytes, MADV_HUGEPAGE);  // a hint; without it the chunk still works
  return Chunk(static_cast<DeviceEntry*>(memory));
}

AddResult DeviceTable::TryAdd(const DeviceEntry& entry) {
  std::lock_guard lock(mutex_);
  const uint64_t key = MacKeyOf(entry.macAddress);
  // Checked before capacity, so a repeat arriving at a full table is not counted as dropped.
  if (macs_.Contains(key)) return AddResult::kDuplicate;  // first reply wins
  if (count_ >= capacity_) {
    ++dropped_;
    return AddResult::kFull;
  }
  // Every allocation comes before the MAC enters the index.
  if (count_ == chunks_.size() * kChunkEntries) {
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(NewChunk());
  }
  // If this throws, a chunk just added stays as a spare, and the next add finds it and allocates
  // no other.
  macs_.Reserve(count_ + 1);
  macs_.Insert(key);
  DeviceEntry& slot = At(count_);
  slot = entry;
  ++count_;
  if (observer_) observer_->OnDeviceAdded(count_ - 1, slot);
  return AddResult::kAdded;
}

void DeviceTable::ClearDevices() {
  std::lock_guard lock(mutex_);
  if (observer_) observer_->OnDevicesCleared();
  count_ = 0;
  dropped_ = 0;
  macs_.Clear();
}

size_t DeviceTable::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

size_t DeviceTable::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<DeviceEntry> DeviceTable::Entry(size_t row) const {
  std::lock_guard lock(mutex_);
  if (row >= count_) return std::nullopt;
  return At(row);
}

std::vector<DeviceEntry> DeviceTable::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> copy;
  copy.reserve(count_);
  for (size_t row = 0; row < count_; ++row) copy.push_back(At(row));
  return copy;
}

void DeviceTable::SetObserver(DeviceTableObserver* observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer;
}

}  // namespace brenlow
