/*
 * Gives each distinct address a small id, the position of its count in counts_, finding canonical
 * IPv4 texts by value and other texts by spelling.
 */
#include "line/address_counts.h"

#include <optional>

#include "devices/addresses.h"

namespace brenlow {

void AddressCounts::Reserve(size_t count) {
  byValue_.Reserve(count);
  counts_.reserve(count);
}

uint32_t AddressCounts::Add(const std::string& ip) {
  const auto next = static_cast<uint32_t>(counts_.size());
  uint32_t id = next;
  uint32_t value = 0;
  if (ParseCanonicalIpv4(ip, value)) {
    if (const std::optional<uint32_t> found = byValue_.Find(value)) {
      id = *found;
    } else {
      counts_.push_back(0);
      byValue_.Insert(value, next);
    }
  } else {
    // emplace leaves the entry of a known text alone and returns it, so id equals next only for a
    // new text, which then needs a count of its own.
    id = byText_.emplace(ip, next).first->second;
    if (id == next) counts_.push_back(0);
  }
  ++counts_[id];
  return id;
}

size_t AddressCounts::Count(const std::string& ip) const {
  uint32_t value = 0;
  std::optional<uint32_t> id;
  if (ParseCanonicalIpv4(ip, value)) {
    id = byValue_.Find(value);
  } else if (auto found = byText_.find(ip); found != byText_.end()) {
    id = found->second;
  }
  return id ? counts_[*id] : 0;
}

void AddressCounts::Clear() {
  byValue_.Clear();
  byText_.clear();
  counts_.clear();
}

}  // namespace brenlow
