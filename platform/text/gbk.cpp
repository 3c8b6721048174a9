#include "platform/text/gbk.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace brenlow {

namespace {

// One iconv descriptor per call: conversions are rare (display and typed
// input), and a descriptor is not safe to share between threads.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much as it can. On an invalid or incomplete sequence it stops
  // and returns false with `in` pointing at the bad byte.
  bool Run(const char*& in, size_t& inLeft, std::string& out) {
    char buffer[256];
    while (inLeft > 0) {
      char* outPtr = buffer;
      size_t outLeft = sizeof buffer;
      size_t rc = iconv(cd_, const_cast<char**>(&in), &inLeft, &outPtr, &outLeft);
      out.append(buffer, sizeof buffer - outLeft);
      if (rc == static_cast<size_t>(-1)) {
        if (errno == E2BIG) continue;
        return false;
      }
    }
    return true;
  }

 private:
  iconv_t cd_;
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  // Bytes below 0x80 are ASCII in both encodings: most texts of a reply
  // (addresses, versions) are, and need no converter.
  if (std::all_of(gbk.begin(), gbk.end(), [](char c) { return (c & 0x80) == 0; }))
    return std::string(gbk);
  std::string out;
  Converter converter("UTF-8", "GBK");
  if (!converter.ok()) {
    for (unsigned char c : gbk)
      out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string(kReplacement);
    return out;
  }
  const char* in = gbk.data();
  size_t left = gbk.size();
  while (!converter.Run(in, left, out)) {
    // Skip the offending byte; a lead byte whose trail is missing or invalid
    // costs one replacement character, and the next byte is tried afresh.
    out += kReplacement;
    ++in;
    --left;
  }
  return out;
}

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
  Converter converter("GBK", "UTF-8");
  if (!converter.ok()) return std::nullopt;
  std::string out;
  const char* in = utf8.data();
  size_t left = utf8.size();
  if (!converter.Run(in, left, out)) return std::nullopt;
  // glibc's converter skips some characters without an error (the Unicode
  // tag characters U+E0000..U+E007F): a text that does not come back the
  // same has lost a character and is refused like any other GBK cannot hold.
  if (GbkToUtf8(out) != utf8) return std::nullopt;
  return out;
}

}  // namespace brenlow
