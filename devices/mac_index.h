// The MAC addresses of one device list, each with its row: open addressing
// over a flat array, so a look-up costs one hash and usually one cache
// line, and adding allocates nothing until the array doubles.
//
// The slot of a key comes from SipHash-1-3 under a key drawn at random once
// per process: MACs arrive in frames anyone on the segment can send, and a
// fixed hash would let a sender pick MACs that all land in one run of slots
// and make every insert walk it.
//
// Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brenlow {

class MacIndex {
 public:
  // The row entered with `key`; nothing when `key` is not in the index.
  std::optional<uint32_t> Find(uint64_t key) const;
  bool Contains(uint64_t key) const { return Find(key).has_value(); }
  // Enters `key` (a MAC in the low 48 bits) with `row`, unless it is there
  // already (its row then stays). True when it was entered now. May throw
  // std::bad_alloc when the array grows; the index is then as it was.
  bool Insert(uint64_t key, uint32_t row = 0);
  // Room for `count` keys, so that as many inserts allocate nothing. Throws
  // std::bad_alloc, leaving the index as it was, when the array cannot grow.
  void Reserve(size_t count);
  // Forgets every key, keeping the array.
  void Clear();
  size_t Size() const { return count_; }

  // The slot hash of `key` under this process's random key.
  static uint64_t Hash(uint64_t key);

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // never a 48-bit MAC
  struct Slot {
    uint64_t key = kEmpty;
    uint32_t row = 0;
  };
  size_t SlotOf(uint64_t key) const;  // the key's slot, or the empty slot that would take it
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace brenlow
