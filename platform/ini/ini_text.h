// INI text as bytes: one line model for reading a value and for changing it,
// so that what a rewrite changes is exactly what a later read sees changed.
//
// Lines end at LF, at CR LF, or at a lone CR (files edited on old Macs or
// by hand); the last line may have no end. A UTF-8 byte order mark at the
// start of the text belongs to no line's meaning. After leading spaces and
// tabs a line is
//   - blank: nothing left;
//   - a comment: starting with ';' or '#';
//   - a section header: starting with '['; the name is what lies between the
//     '[' and the first ']', without surrounding spaces and tabs; whatever
//     follows the ']' is ignored. A '[' without ']' opens a section that no
//     name matches, so the keys below it belong to no section;
//   - an entry: a line with '=': the key before the first '=' and the value
//     after it, both without surrounding spaces and tabs;
//   - anything else: kept, and means nothing.
// Entries before the first header belong to no section. Section and key
// names compare without regard to ASCII case. Every other byte (NUL, GBK
// text, control characters) is an ordinary byte of its line.
//
// A key may occur more than once, and a section too: the first entry of the
// key in any section of that name counts, for reading and for writing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

// One entry as the text holds it.
struct IniEntry {
  std::string_view section;  // the section's name as spelt in its header
  bool inSection = false;    // false before the first header and under a broken one
  std::string_view key;      // as spelt
  std::string_view value;    // without surrounding spaces and tabs
  size_t valueOffset = 0;    // where the value's bytes start in the text
};

// Every entry of the text in file order.
std::vector<IniEntry> IniEntries(std::string_view text);

// The value that counts for `key` in `section`; nothing when the section or
// the key is missing.
std::optional<std::string_view> FindIniValue(std::string_view text, std::string_view section,
                                             std::string_view key);

// The text with `value` under `key` in `section`. An existing entry keeps
// every byte but those of its value. A missing key is added as a line
// "key=value" after the last entry of the section's first header (after the
// header when it has none); a missing section is added at the end as
// "[section]" and "key=value". New lines use the text's own line end (the
// first one it has; LF for a text without one), and every byte of the text
// stays where it was. `value` must hold no line end, and `section` and `key`
// must be such that they read back as themselves (no line end, no leading
// or trailing space or tab, no ']' in the section, no '=' in the key).
std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

// True when two names are equal without regard to ASCII case.
bool IniNamesEqual(std::string_view a, std::string_view b);

}  // namespace brenlow
