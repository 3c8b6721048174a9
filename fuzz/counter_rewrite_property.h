// The property of a counter write, shared by the rewrite fuzzer and the unit
// tests: after writing one counter, every other key of the file reads as
// before, the written key reads the new value, and the file's bytes are all
// still there (the value's bytes replaced, or new lines inserted in one
// place).
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ini/ini_text.h"
#include "provisioning/mac_counter.h"

namespace brenlow::property {

inline std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What every key of the text reads: the first value per section and key.
inline std::map<std::pair<std::string, std::string>, std::string> Reads(std::string_view text) {
  std::map<std::pair<std::string, std::string>, std::string> reads;
  for (const IniEntry& entry : IniEntries(text)) {
    if (!entry.inSection) continue;
    reads.emplace(std::make_pair(Folded(entry.section), Folded(entry.key)),
                  std::string(entry.value));
  }
  return reads;
}

// Empty when the property holds for writing `value` under `key` in section
// "number" of `text`, else what broke.
inline std::string CheckCounterWrite(std::string_view text, std::string_view key, uint32_t value) {
  std::string after = WriteCounter(text, key, value);
  auto before = Reads(text);
  auto now = Reads(after);
  auto written = std::make_pair(Folded(kMacCounterSection), Folded(key));
  if (now[written] != std::to_string(value)) return "the written key reads " + now[written];
  CounterRead read = ReadCounter(after, key);
  if (read.status != CounterRead::Status::kValue || read.value != value) {
    return "ReadCounter does not see the written value";
  }
  now.erase(written);
  before.erase(written);
  if (now != before) return "another key reads differently";

  // Every byte kept: one contiguous span of `after` replaced or inserted.
  size_t prefix = 0;
  while (prefix < text.size() && prefix < after.size() && text[prefix] == after[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < text.size() - prefix && suffix < after.size() - prefix &&
         text[text.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  std::optional<std::string_view> old = FindIniValue(text, kMacCounterSection, key);
  size_t removed = text.size() - prefix - suffix;
  if (removed > (old ? old->size() : 0)) return "bytes outside the value changed";
  return {};
}

}  // namespace brenlow::property
