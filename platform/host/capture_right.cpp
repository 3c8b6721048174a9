/*
 * Decides whether the process may capture raw frames by testing one bit of its effective
 * capability mask. The status text goes through the parser, and the optional mask that results is
 * weighed together with the user id. An unreadable status file yields empty text and so no mask,
 * which leaves the decision to the user id.
 */
#include "platform/host/capture_right.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace brenlow {

std::optional<uint64_t> ParseEffectiveCapabilities(std::string_view status) {
  constexpr std::string_view kKey = "CapEff:";
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with(kKey)) {
      line.remove_prefix(kKey.size());
      size_t begin = line.find_first_not_of(" \t");
      if (begin == std::string_view::npos) return std::nullopt;
      line.remove_prefix(begin);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
      }
      // std::from_chars accepts no "0x" prefix in base 16; it would stop at the x.
      if (line.starts_with("0x") || line.starts_with("0X")) line.remove_prefix(2);
      uint64_t value = 0;
      auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
      // The whole remainder must be one hexadecimal number: "3g" stops at the g and is refused,
      // and more than 64 bits is a range error.
      if (line.empty() || error != std::errc() || stop != line.data() + line.size()) {
        return std::nullopt;
      }
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

CaptureRight CaptureRightFrom(std::optional<uint64_t> effective, unsigned effectiveUid) {
  if (effective) {
    // A known mask settles it and the user id is ignored: 0x2000 has bit 13 set, 0x1000 does not.
    return (*effective >> kCapNetRaw) & 1 ? CaptureRight::kCapability : CaptureRight::kMissing;
  }
  return effectiveUid == 0 ? CaptureRight::kRoot : CaptureRight::kMissing;
}

CaptureRight ProcessCaptureRight() {
  std::ifstream file("/proc/self/status");
  std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return CaptureRightFrom(ParseEffectiveCapabilities(status), geteuid());
}

std::string SetcapCommand(const std::string& executablePath) {
  return "setcap cap_net_raw,cap_net_admin+eip " + executablePath;
}

}  // namespace brenlow
