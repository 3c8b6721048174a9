#include "devices/device_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

namespace brenlow {

namespace {

// SipHash-1-3 of one 64-bit word under a 128-bit key.
struct SipKey {
  uint64_t k0, k1;
};

constexpr uint64_t Rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = Rotl(v1, 13);
  v1 ^= v0;
  v0 = Rotl(v0, 32);
  v2 += v3;
  v3 = Rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = Rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = Rotl(v1, 17);
  v1 ^= v2;
  v2 = Rotl(v2, 32);
}

uint64_t SipHash13(const SipKey& key, uint64_t word) {
  uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  v3 ^= word;
  SipRound(v0, v1, v2, v3);
  v0 ^= word;
  const uint64_t last = uint64_t{8} << 56;  // message length 8, no tail bytes
  v3 ^= last;
  SipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Drawn once, from the kernel's random source.
const SipKey& ProcessKey() {
  static const SipKey key = [] {
    SipKey drawn{};
    std::random_device source;
    drawn.k0 = (uint64_t{source()} << 32) ^ source();
    drawn.k1 = (uint64_t{source()} << 32) ^ source();
    return drawn;
  }();
  return key;
}

}  // namespace

uint64_t MacIndex::Hash(uint64_t key) {
  return SipHash13(ProcessKey(), key);
}

size_t MacIndex::Find(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = Hash(key) & mask;
  while (slots_[i] != key && slots_[i] != kEmpty) i = (i + 1) & mask;
  return i;
}

bool MacIndex::Contains(uint64_t key) const {
  return !slots_.empty() && slots_[Find(key)] == key;
}

bool MacIndex::Insert(uint64_t key) {
  Reserve(count_ + 1);
  size_t i = Find(key);
  if (slots_[i] == key) return false;
  slots_[i] = key;
  ++count_;
  return true;
}

void MacIndex::Reserve(size_t count) {
  if (count * 2 <= slots_.size()) return;
  size_t size = slots_.empty() ? 1024 : slots_.size();
  while (count * 2 > size) size *= 2;
  // The new array is filled before it replaces the old one: a throw leaves
  // the index untouched.
  std::vector<uint64_t> grown(size, kEmpty);
  const size_t mask = size - 1;
  for (uint64_t key : slots_) {
    if (key == kEmpty) continue;
    size_t i = Hash(key) & mask;
    while (grown[i] != kEmpty) i = (i + 1) & mask;
    grown[i] = key;
  }
  slots_.swap(grown);
}

void MacIndex::Clear() {
  std::fill(slots_.begin(), slots_.end(), kEmpty);
  count_ = 0;
}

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
