// INI files standing in for the Windows private-profile functions, on the
// byte-preserving line model of ini_text.h: the bytes of a file are kept as
// they are (files written on the production PCs are in the ANSI code page),
// section and key names ignore ASCII case, and keys may contain spaces
// ("hard decorder").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// Files larger than this are not read as INI files.
inline constexpr size_t kIniFileMaxBytes = 1 << 20;

// The private-profile text read: the value of `key` in `section`; nothing
// when the file, section or key is missing or the file cannot be read.
std::optional<std::string> ReadProfileString(const std::filesystem::path& path,
                                             std::string_view section, std::string_view key);

// The private-profile text write: reads the file (a missing one is created),
// sets the value with SetIniValue, so that only the bytes of that value
// change or the missing key or section is added, and replaces the file
// atomically. False when the file could not be read or written; the file is
// then as it was.
bool WriteProfileString(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, std::string_view value);

}  // namespace brenlow
