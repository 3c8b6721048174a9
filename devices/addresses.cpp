/*
 * Converts MAC and IPv4 addresses between raw bytes, integer keys and text. The two address types
 * do the conversions, and the free functions at the end wrap them for callers that hold a bare
 * 6-byte field or a host-order integer. A MAC goes through the same 48-bit key in both directions,
 * so Key and FromKey undo each other. The parsers report bad text as an empty optional, and no
 * state is kept between calls.
 */
#include "devices/addresses.h"

#include <cstdio>
#include <cstring>

#include "platform/sockets/socket_layer.h"

namespace brenlow {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

MacAddress MacAddress::FromBytes(const uint8_t* bytes) {
  MacAddress mac;
  std::memcpy(mac.data(), bytes, mac.size());
  return mac;
}

MacAddress MacAddress::FromKey(uint64_t key) {
  MacAddress mac;
  // Fills from the last byte back, because the low 8 bits of the key are the last byte: key 0x0102
  // gives 00:00:00:00:01:02. Testing `i-- > 0` lets the unsigned index stop after 0 without
  // wrapping.
  for (size_t i = mac.size(); i-- > 0;) {
    mac[i] = static_cast<uint8_t>(key & 0xff);
    key >>= 8;
  }
  return mac;
}

std::optional<MacAddress> MacAddress::Parse(std::string_view text) {
  // The length is settled first because the indexing below relies on it: the last byte reads
  // text[15] and text[16].
  if (text.size() != 17) return std::nullopt;
  const char separator = text[2];
  if (separator != ':' && separator != '-') return std::nullopt;
  MacAddress mac;
  for (size_t i = 0; i < mac.size(); ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != separator) return std::nullopt;
    const int high = HexDigitValue(text[at]);
    const int low = HexDigitValue(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    mac[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return mac;
}

uint64_t MacAddress::Key() const {
  uint64_t key = 0;
  for (uint8_t byte : *this) key = (key << 8) | byte;
  return key;
}

std::string MacAddress::ToString(char separator) const {
  // Twelve digits, five separators and the terminating zero make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x%c%02x%c%02x%c%02x%c%02x%c%02x", (*this)[0], separator,
                (*this)[1], separator, (*this)[2], separator, (*this)[3], separator, (*this)[4],
                separator, (*this)[5]);
  return text;
}

std::optional<Ipv4Address> Ipv4Address::Parse(std::string_view text) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned number = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // A fourth digit is refused before it is added, so `number` stays at or below 999 and cannot
      // overflow.
      if (++digits > 3) return std::nullopt;
      number = number * 10 + static_cast<unsigned>(text[digits - 1] - '0');
    }
    if (digits == 0 || number > 255) return std::nullopt;
    value = (value << 8) | number;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return Ipv4Address(value);
}

std::optional<Ipv4Address> Ipv4Address::ParseCanonical(std::string_view text) {
  std::optional<Ipv4Address> address = Parse(text);
  // The value has lost any leading zeros, so writing it out again and comparing reveals them.
  if (address && address->ToString() != text) return std::nullopt;
  return address;
}

std::string Ipv4Address::ToString() const {
  // The platform's text, which its adapter list below this layer shows too.
  return sockets::FormatIpv4(value_);
}

uint64_t MacKeyOf(const uint8_t* mac) {
  return MacAddress::FromBytes(mac).Key();
}

void MacOfKey(uint64_t key, uint8_t (&mac)[6]) {
  const MacAddress address = MacAddress::FromKey(key);
  std::memcpy(mac, address.data(), sizeof mac);
}

std::string FormatMac(const uint8_t* mac, char separator) {
  return MacAddress::FromBytes(mac).ToString(separator);
}

bool ParseIpv4(std::string_view text, uint32_t& address) {
  const std::optional<Ipv4Address> parsed = Ipv4Address::Parse(text);
  if (!parsed) return false;
  address = parsed->Value();
  return true;
}

bool ParseCanonicalIpv4(std::string_view text, uint32_t& address) {
  const std::optional<Ipv4Address> parsed = Ipv4Address::ParseCanonical(text);
  if (!parsed) return false;
  address = parsed->Value();
  return true;
}

std::string FormatIpv4(uint32_t address) {
  return Ipv4Address(address).ToString();
}

}  // namespace brenlow
