// The integer read of INI values as the Windows private-profile functions do
// it, so that counter files written by hand or by older tools read the same
// here as on the production PCs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// Characters the private-profile string read hands back for a value: at most
// this many, the rest of a longer value is cut off.
inline constexpr size_t kProfileValueMaxChars = 29;

// The value text as the private-profile string read returns it: a value
// enclosed in a matching pair of ' or " loses the pair, and the text is cut
// to kProfileValueMaxChars characters (a cut-off value keeps its closing
// quote, as there). `stored` is the value as it stands after the '=', with
// surrounding white space already removed.
std::string ProfileStringValue(std::string_view stored);

// Parses text like the NT run-time integer parse with base 0: leading
// characters up to and including the space are skipped, then one optional
// '+' or '-', then "0x" (hex), "0o" (octal), "0b" (binary) or decimal
// digits; parsing stops at the first character that is no digit of the base
// and yields 0 when there is none. The value wraps modulo 2^32 and a minus
// sign negates it modulo 2^32, so "-1" reads as 0xFFFFFFFF.
uint32_t ParseProfileInteger(std::string_view text);

// The private-profile integer read: `defaultValue` (as an unsigned 32-bit
// value) when the key is missing or its value reads as empty, else the
// parsed value.
uint32_t ProfileInteger(const std::optional<std::string>& stored, int32_t defaultValue);

}  // namespace brenlow
