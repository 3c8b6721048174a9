// The address and MAC texts that reach the parsers from records and from
// the operator: ParseDottedQuad (both address dialogs), ScanMacText (the MAC
// texts of records) and the strict parses of Ipv4Address and MacAddress
// (command lines, configuration, device texts). A parse that succeeds must
// survive formatting and parsing again unchanged, and a text the strict
// parse takes must read the same through the lenient one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "devices/addresses.h"
#include "devices/records.h"
#include "netdialogs/dotted_quad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow;
  // An exact-size copy, so a read past the text's end is caught.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view view(text.data(), text.size());

  int parts[4] = {7, 7, 7, 7};
  if (ParseDottedQuad(view, parts)) {
    const std::string again = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                              std::to_string(parts[2]) + "." + std::to_string(parts[3]);
    int reparsed[4];
    if (!ParseDottedQuad(again, reparsed) || std::memcmp(parts, reparsed, sizeof parts) != 0) {
      __builtin_trap();
    }
    (void)PackAddress(parts);
  } else if (parts[0] != 7 || parts[1] != 7 || parts[2] != 7 || parts[3] != 7) {
    __builtin_trap();  // a failed parse leaves the parts untouched
  }

  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  if (ScanMacText(view, mac)) {
    uint8_t reparsed[6] = {};
    if (!ScanMacText(FormatMac(mac), reparsed) || std::memcmp(mac, reparsed, sizeof mac) != 0) {
      __builtin_trap();
    }
  } else {
    const uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
    if (std::memcmp(mac, untouched, sizeof mac) != 0) __builtin_trap();
  }

  if (const std::optional<Ipv4Address> address = Ipv4Address::Parse(view)) {
    if (Ipv4Address::Parse(address->ToString()) != address) __builtin_trap();
    int lenient[4];
    if (!ParseDottedQuad(view, lenient) || PackAddress(lenient) != address->Value()) {
      __builtin_trap();
    }
  }

  if (const std::optional<MacAddress> strict = MacAddress::Parse(view)) {
    if (MacAddress::Parse(strict->ToString()) != strict ||
        MacAddress::Parse(strict->ToString('-')) != strict ||
        MacAddress::FromKey(strict->Key()) != *strict) {
      __builtin_trap();
    }
    uint8_t scanned[6];
    if (view[2] == ':' &&
        (!ScanMacText(view, scanned) || std::memcmp(scanned, strict->data(), 6) != 0)) {
      __builtin_trap();
    }
  }
  return 0;
}
