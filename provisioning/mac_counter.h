// The MAC counters as text: the strict read of a counter value and the
// byte-preserving write, on the bytes of a counter file. No files here, so
// the same functions serve the allocator, the tests and the fuzzers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

inline constexpr std::string_view kMacCounterSection = "number";

// Counter values are what "%d" writes: 0 to this.
inline constexpr uint32_t kMacCounterMax = 0x7FFFFFFF;

// A counter file over this size is not a counter file.
inline constexpr size_t kMacCounterFileMaxBytes = 1 << 20;

// A stored value: one or more ASCII decimal digits and nothing else,
// 0 to kMacCounterMax. Nothing for anything else: empty, a sign, hex, a
// larger number, trailing text or a NUL.
std::optional<uint32_t> ParseCounterValue(std::string_view text);

struct CounterRead {
  enum class Status { kValue, kInvalid };
  Status status = Status::kValue;
  uint32_t value = 0;       // 0 when the section or key is missing
  std::string_view stored;  // the refused text when kInvalid
};

// The counter under `key` in section "number" of the file's text.
CounterRead ReadCounter(std::string_view fileText, std::string_view key);

// The file's text with `value` ("%d") under `key` in section "number"; only
// the bytes of that value change, or a missing key or section is added
// (see SetIniValue).
std::string WriteCounter(std::string_view fileText, std::string_view key, uint32_t value);

}  // namespace brenlow
