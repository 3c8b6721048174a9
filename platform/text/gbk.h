// GBK (code page 936) <-> UTF-8. Wire and record texts are GBK; the screen,
// the CLI and the source are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// Converts GBK bytes for showing. An invalid or cut-off sequence becomes
// U+FFFD and conversion goes on after it; never fails.
std::string GbkToUtf8(std::string_view gbk);

// Converts UTF-8 to GBK; nothing when the text has a character GBK cannot
// hold or is not valid UTF-8.
std::optional<std::string> Utf8ToGbk(std::string_view utf8);

}  // namespace brenlow
