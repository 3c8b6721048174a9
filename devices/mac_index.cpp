/*
 * Maps 64-bit keys to rows in a flat array probed linearly from a keyed hash. Insert makes room
 * first and then takes the slot the probe ends on, while Find runs the same probe and checks what
 * it landed on. The array size is a power of two and at most half the slots are used, which the
 * masking and the end of each probe depend on.
 */
#include "devices/mac_index.h"

#include <algorithm>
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
  // A function-local static is initialised once even when threads race here, so hashes stay
  // consistent for the life of the process.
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

size_t MacIndex::SlotOf(uint64_t key) const {
  // Needs a non-empty array, since size 0 would turn the mask into all ones. The probe ends
  // because at least half the slots are empty.
  const size_t mask = slots_.size() - 1;
  size_t i = Hash(key) & mask;
  while (slots_[i].key != key && slots_[i].key != kEmpty) i = (i + 1) & mask;
  return i;
}

std::optional<uint32_t> MacIndex::Find(uint64_t key) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[SlotOf(key)];
  if (slot.key != key) return std::nullopt;
  return slot.row;
}

bool MacIndex::Insert(uint64_t key, uint32_t row) {
  // Must precede SlotOf, as growing moves every key and would invalidate the slot reference.
  Reserve(count_ + 1);
  Slot& slot = slots_[SlotOf(key)];
  if (slot.key == key) return false;
  slot = Slot{key, row};
  ++count_;
  return true;
}

void MacIndex::Reserve(size_t count) {
  if (count * 2 <= slots_.size()) return;
  // Doubling from 1024 keeps the size a power of two: 512 keys fit in 1024 slots, while 513 need
  // 2048.
  size_t size = slots_.empty() ? 1024 : slots_.size();
  while (count * 2 > size) size *= 2;
  // The new array is filled before it replaces the old one: a throw leaves
  // the index untouched.
  std::vector<Slot> grown(size);
  const size_t mask = size - 1;
  for (const Slot& slot : slots_) {
    if (slot.key == kEmpty) continue;
    size_t i = Hash(slot.key) & mask;
    while (grown[i].key != kEmpty) i = (i + 1) & mask;
    grown[i] = slot;
  }
  slots_.swap(grown);
}

void MacIndex::Clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  count_ = 0;
}

}  // namespace brenlow
