// Fixed-width text fields of wire records. A field holds 8-bit (GBK) text
// that ends at the first NUL byte or at the field's end, whichever comes
// first; devices may fill a field completely and leave out the NUL.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace brenlow {

// Reads up to the first NUL or the end of the field.
template <size_t N>
std::string ReadText(const char (&field)[N]) {
  const void* nul = std::memchr(field, 0, N);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : N;
  return std::string(field, length);
}

// Zeroes the field, then copies the text with its NUL, cut to N - 1 bytes.
template <size_t N>
void WriteText(char (&field)[N], std::string_view text) {
  static_assert(N > 0);
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

// Copies the text with its NUL over the start of the field, cut to N - 1
// bytes, and keeps the bytes after the new NUL as they were.
template <size_t N>
void OverwriteText(char (&field)[N], std::string_view text) {
  static_assert(N > 0);
  size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace brenlow
