#include "devices/device_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace brenlow {

namespace {
// A 64-bit mix (splitmix64's finaliser): spreads the vendor-prefixed MACs of
// one production run over the whole array.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
}  // namespace

bool MacIndex::Insert(uint64_t key) {
  if ((count_ + 1) * 2 > slots_.size()) Grow();
  size_t mask = slots_.size() - 1;
  for (size_t i = Mix(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return false;
    if (slots_[i] == kEmpty) {
      slots_[i] = key;
      ++count_;
      return true;
    }
  }
}

void MacIndex::Clear() {
  std::fill(slots_.begin(), slots_.end(), kEmpty);
  count_ = 0;
}

void MacIndex::Grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, kEmpty);
  count_ = 0;
  for (uint64_t key : old) {
    if (key != kEmpty) Insert(key);
  }
}

uint64_t DeviceTable::MacKey(const uint8_t* mac) {
  uint64_t key = 0;
  std::memcpy(&key, mac, 6);
  return key;
}

void DeviceTable::ChunkDeleter::operator()(DeviceEntry* chunk) const { std::free(chunk); }

DeviceTable::Chunk DeviceTable::NewChunk() {
  void* memory = std::aligned_alloc(kChunkBytes, kChunkBytes);
  if (memory == nullptr) throw std::bad_alloc();
  madvise(memory, kChunkBytes, MADV_HUGEPAGE);  // a hint; without it the chunk still works
  return Chunk(static_cast<DeviceEntry*>(memory));
}

bool DeviceTable::AddDevice(const DeviceEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!macs_.Insert(MacKey(entry.macAddress))) return false;  // first reply wins
  if (count_ == chunks_.size() * kChunkEntries) {
    chunks_.push_back(NewChunk());
  }
  DeviceEntry& slot = At(count_);
  slot = entry;
  ++count_;
  if (observer_) observer_->OnDeviceAdded(count_ - 1, slot);
  return true;
}

void DeviceTable::ClearDevices() {
  std::lock_guard lock(mutex_);
  if (observer_) observer_->OnDevicesCleared();
  count_ = 0;
  macs_.Clear();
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
