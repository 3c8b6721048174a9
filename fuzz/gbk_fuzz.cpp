// The GBK conversions on arbitrary bytes, in both directions: GbkToUtf8
// always yields valid UTF-8; Utf8ToGbk of that, when it succeeds, converts
// back to the same UTF-8; valid UTF-8 input that converts to GBK comes back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/gbk.h"

namespace {

bool ValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    if (lead < 0x80) {
      extra = 0;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3;
    } else {
      return false;
    }
    if (extra > text.size() - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string utf8 = GbkToUtf8(bytes);
  if (!ValidUtf8(utf8)) __builtin_trap();
  if (std::optional<std::string> gbk = Utf8ToGbk(utf8)) {
    if (GbkToUtf8(*gbk) != utf8) __builtin_trap();
  }

  if (std::optional<std::string> gbk = Utf8ToGbk(bytes)) {
    if (GbkToUtf8(*gbk) != bytes) __builtin_trap();
  }
  return 0;
}
