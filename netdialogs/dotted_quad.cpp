/*
 * Converts between dotted text, four numbers and a control's 32-bit value. Parsing is as loose as
 * atoi and leaves range checks out; packing then cuts each part to a byte, so odd input gives some
 * address instead of an error.
 */
#include "netdialogs/dotted_quad.h"

#include <climits>

#include "devices/addresses.h"

namespace brenlow {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi on text[begin, end): white space, one sign, decimal digits. The
// result saturates instead of overflowing.
int ConvertPart(std::string_view text, size_t begin, size_t end) {
  size_t pos = begin;
  while (pos < end && IsSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  long long value = 0;
  for (; pos < end && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    // Digits are dropped once the value exceeds 2147483648, which keeps it far inside long long:
    // "99999999999" stops growing at 9999999999 and is clamped to INT_MAX below. The extra 1
    // leaves room for INT_MIN.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[pos] - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

bool ParseDottedQuad(std::string_view text, int (&parts)[4]) {
  // The text is NUL-terminated in its field; nothing after a NUL counts.
  text = text.substr(0, text.find('\0'));
  int taken[3];
  int count = 0;
  size_t start = 0;
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  while (true) {
    // Parts collect in `taken` so that a failure leaves the caller's array alone. An empty part
    // gives 0: "1..3.4" reads as 1, 0, 3, 4.
    taken[count++] = ConvertPart(text, start, dot);
    start = dot + 1;
    if (count == 3) break;
    dot = text.find('.', start);
    if (dot == std::string_view::npos) break;
  }
  if (count < 3) return false;
  parts[0] = taken[0];
  parts[1] = taken[1];
  parts[2] = taken[2];
  parts[3] = ConvertPart(text, start, text.size());
  return true;
}

uint32_t PackAddress(const int (&parts)[4]) {
  // The mask also makes negative parts usable: -1 becomes 255. The cast comes before the shift so
  // that a top byte of 128 or more does not reach an int's sign bit.
  return (static_cast<uint32_t>(parts[0] & 0xff) << 24) |
         (static_cast<uint32_t>(parts[1] & 0xff) << 16) |
         (static_cast<uint32_t>(parts[2] & 0xff) << 8) | static_cast<uint32_t>(parts[3] & 0xff);
}

uint32_t AddressValueOf(std::string_view text) {
  int parts[4] = {0, 0, 0, 0};
  // The result can be ignored because a failed parse keeps the zeros.
  ParseDottedQuad(text, parts);
  return PackAddress(parts);
}

AddressFields UnpackAddress(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::string FormatAddress(const AddressFields& fields) {
  const uint32_t address = (uint32_t{fields[0]} << 24) | (uint32_t{fields[1]} << 16) |
                           (uint32_t{fields[2]} << 8) | uint32_t{fields[3]};
  return FormatIpv4(address);
}

}  // namespace brenlow
