/*
 * Reads and writes one decimal counter inside INI text held in memory: ReadCounter looks the value
 * up and passes it through the strict digit parser, and WriteCounter returns the new text for the
 * caller to store.
 */
#include "provisioning/mac_counter.h"

#include "platform/ini/ini_text.h"

namespace brenlow {

std::optional<uint32_t> ParseCounterValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Leading zeros pass, so "007" reads as 7; "2147483648" is refused at its last digit.
    if (value > kMacCounterMax) return std::nullopt;  // also stops any overflow
  }
  return static_cast<uint32_t>(value);
}

CounterRead ReadCounter(std::string_view fileText, std::string_view key) {
  std::optional<std::string_view> stored = FindIniValue(fileText, kMacCounterSection, key);
  // The defaults are kValue and 0, so a missing key starts the count at 0.
  if (!stored) return {};
  std::optional<uint32_t> value = ParseCounterValue(*stored);
  if (!value) return {CounterRead::Status::kInvalid, 0, *stored};
  return {CounterRead::Status::kValue, *value, {}};
}

std::string WriteCounter(std::string_view fileText, std::string_view key, uint32_t value) {
  return SetIniValue(fileText, kMacCounterSection, key, std::to_string(value));
}

}  // namespace brenlow
