// Dotted-decimal addresses as the two address dialogs read and write them,
// and the packing of four numbers into an IP address control's 32-bit value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenlow {

// The four fields of an IP address control, field 0 first.
using AddressFields = std::array<uint8_t, 4>;

// Reads a dotted-decimal text into four integers. The text ends at its
// first NUL or at the end of the view. Each part is converted as atoi does
// (leading white space and one sign allowed, digits up to the first
// non-digit, no digits give 0, out-of-range values saturate to the int
// range). Fails when fewer than three dots lead to three parts; on failure
// `parts` is left untouched. The fourth part is the text after the third
// dot, so "1.2.3.4.5" gives 1, 2, 3, 4 and "10.0.0" fails.
bool ParseDottedQuad(std::string_view text, int (&parts)[4]);

// The 32-bit value of an IP address control: part 0 in bits 24 to 31, part
// 3 in bits 0 to 7, each part cut to its low 8 bits (300 becomes 44).
uint32_t PackAddress(const int (&parts)[4]);

// The control's value for a stored text: ParseDottedQuad from four zeros, so
// a text that does not parse gives 0.0.0.0.
uint32_t AddressValueOf(std::string_view text);

// The fields of a 32-bit control value, field 0 from the top byte.
AddressFields UnpackAddress(uint32_t value);

// "%d.%d.%d.%d" of four fields.
std::string FormatAddress(const AddressFields& fields);

}  // namespace brenlow
