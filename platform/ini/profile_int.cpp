/*
 * Turns a stored INI value into a 32-bit number in two steps: ProfileStringValue strips quotes and
 * limits the length, then ParseProfileInteger reads the leading digits of what is left.
 */
#include "platform/ini/profile_int.h"

namespace brenlow {

std::string ProfileStringValue(std::string_view stored) {
  char quote = '\0';
  if (stored.size() >= 2 && (stored.front() == '\'' || stored.front() == '"') &&
      stored.back() == stored.front()) {
    quote = stored.front();
    stored.remove_prefix(1);
  }
  // The opening quote is already gone but the closing one still counts. Quoted text of 29
  // characters leaves 30 here, so the cut itself takes the closing quote, and popping again would
  // lose a real character.
  bool cut = stored.size() > kProfileValueMaxChars;
  std::string value(stored.substr(0, kProfileValueMaxChars));
  // The closing quote is dropped only when the whole value fitted.
  if (quote != '\0' && !cut && !value.empty()) value.pop_back();
  return value;
}

uint32_t ParseProfileInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t base = 10;
  // Prefix letters count in lower case only: "0X1F" stays decimal, stops at the X and gives 0.
  if (text.size() - i >= 2 && text[i] == '0') {
    switch (text[i + 1]) {
      case 'x':
        base = 16;
        i += 2;
        break;
      case 'o':
        base = 8;
        i += 2;
        break;
      case 'b':
        base = 2;
        i += 2;
        break;
      default:
        break;
    }
  }
  uint32_t total = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      break;
    }
    // Letters map to 10 up to 35, so this one check serves each base: decimal "12a" stops at digit
    // 10 and gives 12.
    if (digit >= base) break;
    total = total * base + digit;  // unsigned: wraps modulo 2^32
  }
  return negative ? 0u - total : total;
}

uint32_t ProfileInteger(const std::optional<std::string>& stored, int32_t defaultValue) {
  if (!stored) return static_cast<uint32_t>(defaultValue);
  std::string value = ProfileStringValue(*stored);
  // An empty pair of quotes ends up here as well, while text without digits, such as "abc", parses
  // to 0.
  if (value.empty()) return static_cast<uint32_t>(defaultValue);
  return ParseProfileInteger(value);
}

}  // namespace brenlow
