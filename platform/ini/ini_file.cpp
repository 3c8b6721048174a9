/*
 * Reads or changes one value by loading the whole file, letting the ini_text functions work on it
 * in memory and, for a write, handing the complete new text over for replacement.
 */
#include "platform/ini/ini_file.h"

#include "platform/ini/file_replace.h"
#include "platform/ini/ini_text.h"

namespace brenlow {

std::optional<std::string> ReadProfileString(const std::filesystem::path& path,
                                             std::string_view section, std::string_view key) {
  FileText file = ReadFileText(path, kIniFileMaxBytes);
  if (file.status != FileText::Status::kRead) return std::nullopt;
  std::optional<std::string_view> value = FindIniValue(file.text, section, key);
  if (!value) return std::nullopt;
  // The view points into file.text, which ends with this function, so the bytes are copied.
  return std::string(*value);
}

bool WriteProfileString(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, std::string_view value) {
  FileText file = ReadFileText(path, kIniFileMaxBytes);
  if (file.status == FileText::Status::kFailed) return false;
  return ReplaceFileAtomically(path, SetIniValue(file.text, section, key, value));
}

}  // namespace brenlow
