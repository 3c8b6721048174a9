/*
 * Reads an interface's link from the small text files of its sysfs directory and reduces it to one
 * verdict on carrying frames. InterfaceLinkState checks the name and builds the path,
 * ReadLinkState fills the fields file by file, and LinkUseOf judges the result without touching
 * the file system. One file that fails leaves its field at the default while the others still
 * count.
 */
#include "platform/host/link_state.h"

#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>

namespace brenlow {

namespace {

// The file's first line without surrounding blanks; nothing when unreadable.
// sysfs files are small; a read the kernel refuses (EINVAL) fails the stream.
std::optional<std::string> ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  size_t begin = line.find_first_not_of(" \t\r");
  size_t end = line.find_last_not_of(" \t\r");
  // A blank line counts as read but empty. It must return here, since substr throws when its start
  // is npos.
  if (begin == std::string::npos) return std::string();
  return line.substr(begin, end - begin + 1);
}

template <typename Integer>
std::optional<Integer> ParseInteger(std::string_view text, int base) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  Integer value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An interface name as one path component of /sys/class/net.
bool SafeInterfaceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

LinkState ReadLinkState(const std::filesystem::path& directory) {
  LinkState link;
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) {
    link.present = true;
  } else if (std::filesystem::is_directory(directory.parent_path(), error)) {
    // Absence is claimed only when the parent directory can be seen; with neither visible,
    // `present` stays unknown.
    link.present = false;
  }
  if (auto text = ReadFirstLine(directory / "operstate"); text && !text->empty())
    link.operState = *text;
  if (auto text = ReadFirstLine(directory / "flags")) {
    // "0x1003" loses its prefix and parses as hexadecimal; its lowest bit is 1, so the interface
    // is switched on.
    if (auto flags = ParseInteger<uint32_t>(*text, 16))
      link.adminUp = (*flags & 0x1) != 0;  // IFF_UP
  }
  if (auto text = ReadFirstLine(directory / "carrier")) {
    if (*text == "1") link.carrier = true;
    if (*text == "0") link.carrier = false;
  }
  if (auto text = ReadFirstLine(directory / "speed")) {
    if (auto speed = ParseInteger<int64_t>(*text, 10); speed && *speed >= 0)
      link.speedMbps = *speed;
  }
  return link;
}

LinkState InterfaceLinkState(const std::string& name) {
  if (!SafeInterfaceName(name)) {
    LinkState none;
    none.present = false;
    return none;
  }
  return ReadLinkState(std::filesystem::path("/sys/class/net") / name);
}

LinkUse LinkUseOf(const LinkState& link) {
  // An unknown `present` does not compare equal to false, so it passes on to the flags and only a
  // confirmed absence counts as down.
  if (link.present == false) return LinkUse::kDown;
  if (!link.adminUp) return LinkUse::kUnknown;
  if (!*link.adminUp) return LinkUse::kDown;
  // The kernel sets IFF_RUNNING for operstate "up" and "unknown" alike.
  if (link.operState == "up" || link.operState == "unknown") return LinkUse::kUp;
  return LinkUse::kNoCarrier;
}

}  // namespace brenlow
