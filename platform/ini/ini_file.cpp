#include "platform/ini/ini_file.h"

#include <string>
#include <vector>

// Bytes in, bytes out: no code page conversion, so the ANSI (GBK) text of
// files from the production PCs is kept as it is. Debian's header holds the
// member definitions behind SI_IMPLEMENTATION; this is the one translation
// unit that includes it, so the templates are instantiated here.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "platform/ini/file_replace.h"
#include "platform/ini/profile_int.h"

namespace brenlow {
namespace {

bool IsBlankOrComment(std::string_view line) {
  size_t i = line.find_first_not_of(" \t\r");
  return i == std::string_view::npos || line[i] == ';' || line[i] == '#';
}

bool IsCommentLine(std::string_view line) {
  size_t i = line.find_first_not_of(" \t\r");
  return i != std::string_view::npos && (line[i] == ';' || line[i] == '#');
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// SimpleIni keeps the comment lines before the file's first line that is no
// comment (the file comment) and before each section and key, but drops
// those after the last entry. Returns those, one per line, so that a
// rewrite can put them back at the end.
std::string TrailingComments(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  size_t first = lines.size();
  while (first > 0 && IsBlankOrComment(lines[first - 1])) --first;
  if (first == 0) {
    // No entry at all: the leading run of comment lines starting in column 1
    // is the file comment, which SimpleIni keeps by itself.
    while (first < lines.size() && !lines[first].empty() &&
           (lines[first][0] == ';' || lines[first][0] == '#')) {
      ++first;
    }
  }
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (!IsCommentLine(lines[i])) continue;
    out.append(lines[i]);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

struct IniDocument::Impl {
  // Case-insensitive names; several entries of one key are all kept (the
  // first counts on reading). Lines without '=' are dropped: SimpleIni's
  // key-only mode gives such a line the value of the entry before it.
  CSimpleIniA ini{false, true, false};
  std::string trailing;

  Impl() { ini.SetSpaces(false); }
};

IniDocument::IniDocument() : impl_(std::make_unique<Impl>()) {}
IniDocument::~IniDocument() = default;
IniDocument::IniDocument(IniDocument&&) noexcept = default;
IniDocument& IniDocument::operator=(IniDocument&&) noexcept = default;

bool IniDocument::Parse(std::string_view text) {
  impl_ = std::make_unique<Impl>();
  if (impl_->ini.LoadData(text.data(), text.size()) < 0) return false;
  impl_->trailing = TrailingComments(text);
  return true;
}

std::optional<std::string> IniDocument::Value(std::string_view section,
                                              std::string_view key) const {
  std::string s(section), k(key);
  const char* value = impl_->ini.GetValue(s.c_str(), k.c_str(), nullptr);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool IniDocument::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  std::string s(section), k(key), v(value);
  // Force-replace: one entry in the place of the first, with its comment.
  return impl_->ini.SetValue(s.c_str(), k.c_str(), v.c_str(), nullptr, true) >= 0;
}

std::string IniDocument::Text() const {
  std::string text;
  impl_->ini.Save(text, true);
  if (!impl_->trailing.empty()) {
    if (!text.empty()) text.push_back('\n');
    text.append(impl_->trailing);
  }
  return text;
}

std::optional<IniDocument> LoadIniFile(const std::filesystem::path& path) {
  FileText file = ReadFileText(path);
  if (file.status == FileText::Status::kFailed) return std::nullopt;
  IniDocument document;
  if (file.status == FileText::Status::kRead && !document.Parse(file.text)) return std::nullopt;
  return document;
}

bool SaveIniFile(const std::filesystem::path& path, const IniDocument& document) {
  return ReplaceFileAtomically(path, document.Text());
}

uint32_t ReadProfileInt(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, int32_t defaultValue) {
  std::optional<IniDocument> document = LoadIniFile(path);
  if (!document) return static_cast<uint32_t>(defaultValue);
  return ProfileInteger(document->Value(section, key), defaultValue);
}

bool WriteProfileString(const std::filesystem::path& path, std::string_view section,
                        std::string_view key, std::string_view value) {
  std::optional<IniDocument> document = LoadIniFile(path);
  if (!document || !document->SetValue(section, key, value)) return false;
  return SaveIniFile(path, *document);
}

}  // namespace brenlow
