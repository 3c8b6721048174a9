// How many listed devices use each address text. The texts come from
// replies, which anyone on the segment can send, so they are never keyed
// with a fixed hash: a canonical dotted quad is counted under its value in
// the keyed MAC index, any other text under the text in an ordered map.
// Two texts count as one address only when they are the same text.
//
// Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/mac_index.h"

namespace brenlow {

class AddressCounts {
 public:
  // Room for `count` addresses. May throw std::bad_alloc.
  void Reserve(size_t count);
  // Counts one more device on `ip`; returns the address's id, by which
  // CountOf reads its count.
  uint32_t Add(const std::string& ip);
  size_t CountOf(uint32_t id) const { return counts_[id]; }
  // Devices counted on `ip` (0: none).
  size_t Count(const std::string& ip) const;
  void Clear();

 private:
  MacIndex byValue_;                        // canonical address value -> id
  std::map<std::string, uint32_t> byText_;  // any other text -> id
  std::vector<size_t> counts_;              // by id
};

}  // namespace brenlow
