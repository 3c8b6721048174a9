// The two address types every layer keys, reads and prints: a MAC address
// and an IPv4 address. Each has one integer key, one strict parse of the
// text an operator types, and one text form.
//
// The dialogs keep their own lenient reader of stored address texts
// (ParseDottedQuad, atoi per part), and a legacy record's MAC text is read as
// scanf would (ScanMacText); both stay beside their dialogs and records.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// Six bytes in wire order, first byte first. An aggregate over the bytes, so
// it copies in and out of frames and records like the array it is.
struct MacAddress : std::array<uint8_t, 6> {
  static MacAddress FromBytes(const uint8_t* bytes);
  // The address whose Key() is the low 48 bits of `key`.
  static MacAddress FromKey(uint64_t key);
  // "xx:xx:xx:xx:xx:xx" or "xx-xx-xx-xx-xx-xx": exactly two hex digits of
  // either case per byte, one separator throughout, nothing else.
  static std::optional<MacAddress> Parse(std::string_view text);

  // The 48-bit key, first byte most significant: keys order as the texts do.
  uint64_t Key() const;
  // Lower-case hex, ':' or another separator between the bytes.
  std::string ToString(char separator = ':') const;
};
static_assert(sizeof(MacAddress) == 6);

// An IPv4 address; its key is the host-order 32-bit value.
class Ipv4Address {
 public:
  constexpr Ipv4Address() = default;
  constexpr explicit Ipv4Address(uint32_t hostOrder) : value_(hostOrder) {}

  // Strict dotted decimal: four parts of one to three decimal digits, each
  // at most 255 ("010" reads as 10), three dots, nothing before, between or
  // after (no white space, signs, shorthand forms or name lookup).
  static std::optional<Ipv4Address> Parse(std::string_view text);
  // Parse, and only the text ToString writes ("010.0.0.1" is refused): the
  // form devices report and peers are named in.
  static std::optional<Ipv4Address> ParseCanonical(std::string_view text);

  constexpr uint32_t Value() const { return value_; }
  // In 127.0.0.0/8.
  constexpr bool IsLoopback() const { return (value_ >> 24) == 127; }
  // "%u.%u.%u.%u", top byte first.
  std::string ToString() const;

  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;

 private:
  uint32_t value_ = 0;
};

// The same key, parse and text for a MAC held as a record's 6-byte field
// and an address held as its bare host-order value.
uint64_t MacKeyOf(const uint8_t* mac);
void MacOfKey(uint64_t key, uint8_t (&mac)[6]);
std::string FormatMac(const uint8_t* mac, char separator = ':');
// Ipv4Address::Parse; `address` is left untouched when the text does not parse.
bool ParseIpv4(std::string_view text, uint32_t& address);
// Ipv4Address::ParseCanonical, the same way.
bool ParseCanonicalIpv4(std::string_view text, uint32_t& address);
std::string FormatIpv4(uint32_t address);

}  // namespace brenlow
