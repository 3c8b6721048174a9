// INI documents and files, standing in for the Windows private-profile
// functions. Built on SimpleIni with the bytes kept as they are (files written
// on the production PCs are in the ANSI code page), case-insensitive section
// and key names, and keys that may contain spaces ("hard decorder").
//
// A rewritten file keeps what it held: other sections and keys in their
// order, the comment lines before the file, a section or a key, and the
// comment lines at its end. Blank lines and the spacing around '=' are
// normalised ("key=value"), and lines that are neither a section, an entry
// nor a comment are dropped. When a key occurs twice in a section the first
// one counts, as with the Windows read; a write leaves one entry in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

class IniDocument {
 public:
  IniDocument();
  ~IniDocument();
  IniDocument(IniDocument&&) noexcept;
  IniDocument& operator=(IniDocument&&) noexcept;
  IniDocument(const IniDocument&) = delete;
  IniDocument& operator=(const IniDocument&) = delete;

  // Replaces the document with the parsed text; false when out of memory.
  bool Parse(std::string_view text);

  // The value of the first `key` in `section`, without surrounding white
  // space; nothing when the section or key is missing.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

  // Sets the value, creating the section (at the end) and the key (at the
  // end of its section) when missing.
  bool SetValue(std::string_view section, std::string_view key, std::string_view value);

  // The document as INI text.
  std::string Text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Loads a file into a document. A missing file gives an empty document;
// nothing when the file exists but cannot be read.
std::optional<IniDocument> LoadIniFile(const std::filesystem::path& path);

// Writes the document over the file with ReplaceFileAtomically.
bool SaveIniFile(const std::filesystem::path& path, const IniDocument& document);

// The private-profile integer read (see profile_int.h): the default when the
// file, section or key is missing, the value is empty, or the file cannot be
// read.
uint32_t ReadProfileInt(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, int32_t defaultValue);

// The private-profile text write: loads the file (a missing one is created),
// sets the value and replaces the file atomically. False when the file could
// not be read or written; the file is then as it was.
bool WriteProfileString(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, std::string_view value);

}  // namespace brenlow
