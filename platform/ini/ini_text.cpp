/*
 * Splits INI text into lines held as byte offsets, classifies each line and answers lookups and
 * edits from those offsets. SplitLines gives the ranges, Parse turns one range into a header,
 * broken header or entry, and IniEntries and SetIniValue walk the lines in order while tracking
 * the current section. Both go through Parse and take the first match, so the entry an edit
 * changes is the one a lookup finds. The views handed out point into the caller's text, which must
 * outlive them.
 */
#include "platform/ini/ini_text.h"

namespace brenlow {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Offsets into the whole text. A last line without a line end has end equal to contentEnd, which
// is how LineEnd and SetIniValue recognise it.
struct Line {
  size_t begin = 0;       // first byte of the content
  size_t contentEnd = 0;  // end of the content, where the line end starts
  size_t end = 0;         // after the line end
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find_first_of("\r\n", start);
    Line line;
    line.begin = start;
    if (stop == std::string_view::npos) {
      line.contentEnd = line.end = text.size();
    } else {
      line.contentEnd = stop;
      line.end = stop + 1;
      // CR LF is one line end: in "a\r\nb" the CR is at 1, so contentEnd is 1 and end is 3. Ending
      // at 2 would make the LF an extra empty line.
      if (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ++line.end;
    }
    lines.push_back(line);
    start = line.end;
  }
  return lines;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The range [begin, end) without leading and trailing spaces and tabs.
void Trim(std::string_view text, size_t& begin, size_t& end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A broken header is kept apart from kOther because it closes the current section, while a kOther
// line leaves it open.
enum class Kind { kOther, kHeader, kBrokenHeader, kEntry };

struct ParsedLine {
  Kind kind = Kind::kOther;
  size_t nameBegin = 0, nameEnd = 0;    // header name or key
  size_t valueBegin = 0, valueEnd = 0;  // entry value
};

ParsedLine Parse(std::string_view text, const Line& line) {
  ParsedLine parsed;
  size_t begin = line.begin;
  // Without this skip a header or key directly after the mark would start with the mark's bytes
  // and not be recognised.
  if (begin == 0 && text.substr(0, kUtf8Bom.size()) == kUtf8Bom) begin = kUtf8Bom.size();
  size_t end = line.contentEnd;
  Trim(text, begin, end);
  if (begin == end || text[begin] == ';' || text[begin] == '#') return parsed;
  std::string_view content = text.substr(begin, end - begin);
  if (content[0] == '[') {
    size_t close = content.find(']');
    if (close == std::string_view::npos) {
      parsed.kind = Kind::kBrokenHeader;
      return parsed;
    }
    parsed.kind = Kind::kHeader;
    // Offsets in content are relative to begin, hence the additions. "[ Main ]" at offset 0 has
    // close at 7, so the range 1 to 7 trims to 2 to 6.
    parsed.nameBegin = begin + 1;
    parsed.nameEnd = begin + close;
    Trim(text, parsed.nameBegin, parsed.nameEnd);
    return parsed;
  }
  size_t equals = content.find('=');
  if (equals == std::string_view::npos) return parsed;
  parsed.kind = Kind::kEntry;
  parsed.nameBegin = begin;
  parsed.nameEnd = begin + equals;
  Trim(text, parsed.nameBegin, parsed.nameEnd);
  // For "a = 1" at offset 0, equals is 2: the key range 0 to 2 trims to 0 to 1, the value range 3
  // to 5 to 4 to 5. "a=" gives an empty range at 2, which is still an entry and marks where
  // SetIniValue inserts.
  parsed.valueBegin = begin + equals + 1;
  parsed.valueEnd = end;
  Trim(text, parsed.valueBegin, parsed.valueEnd);
  return parsed;
}

std::string_view LineEnd(std::string_view text, const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    if (line.end > line.contentEnd) return text.substr(line.contentEnd, line.end - line.contentEnd);
  }
  return "\n";
}

}  // namespace

bool IniNamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::vector<IniEntry> IniEntries(std::string_view text) {
  std::vector<IniEntry> entries;
  std::string_view section;
  bool inSection = false;
  for (const Line& line : SplitLines(text)) {
    ParsedLine parsed = Parse(text, line);
    switch (parsed.kind) {
      case Kind::kHeader:
        section = text.substr(parsed.nameBegin, parsed.nameEnd - parsed.nameBegin);
        inSection = true;
        break;
      case Kind::kBrokenHeader:
        section = {};
        inSection = false;
        break;
      case Kind::kEntry:
        entries.push_back({section, inSection,
                           text.substr(parsed.nameBegin, parsed.nameEnd - parsed.nameBegin),
                           text.substr(parsed.valueBegin, parsed.valueEnd - parsed.valueBegin),
                           parsed.valueBegin});
        break;
      case Kind::kOther:
        break;
    }
  }
  return entries;
}

std::optional<std::string_view> FindIniValue(std::string_view text, std::string_view section,
                                             std::string_view key) {
  for (const IniEntry& entry : IniEntries(text)) {
    if (entry.inSection && IniNamesEqual(entry.section, section) && IniNamesEqual(entry.key, key)) {
      return entry.value;
    }
  }
  return std::nullopt;
}

std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  std::vector<Line> lines = SplitLines(text);
  // The first header of the section, and the last entry below it before the
  // next header: a new key goes there, where a read finds it first.
  std::optional<size_t> header, lastEntry;
  // inMatching holds below every header of the name, inFirst only below the first. An existing key
  // is therefore found in a repeated section too, while a new key goes to the first one.
  bool inMatching = false, inFirst = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    ParsedLine parsed = Parse(text, lines[i]);
    std::string_view name = text.substr(parsed.nameBegin, parsed.nameEnd - parsed.nameBegin);
    if (parsed.kind == Kind::kHeader || parsed.kind == Kind::kBrokenHeader) {
      inMatching = parsed.kind == Kind::kHeader && IniNamesEqual(name, section);
      inFirst = inMatching && !header;
      if (inFirst) header = i;
      continue;
    }
    if (parsed.kind != Kind::kEntry || !inMatching) continue;
    if (IniNamesEqual(name, key)) {
      // Copies everything around the value unchanged and stops, so later duplicates of the key
      // keep their values.
      std::string out(text.substr(0, parsed.valueBegin));
      out.append(value);
      out.append(text.substr(parsed.valueEnd));
      return out;
    }
    if (inFirst) lastEntry = i;
  }

  std::string_view eol = LineEnd(text, lines);
  std::string added;
  if (!header) added.append("[").append(section).append("]").append(eol);
  // No line end follows here; the insertion below puts it before or after the block, depending on
  // the anchor.
  added.append(key).append("=").append(value);

  std::string_view body = text;
  if (body.substr(0, kUtf8Bom.size()) == kUtf8Bom) body.remove_prefix(kUtf8Bom.size());
  std::string out(text);
  // With no content there is no line to follow, and for empty text lines.back() below would have
  // no element. A lone byte order mark stays in front.
  if (body.empty()) return out.append(added).append(eol);

  // New lines go after the anchor's line end, or before it when the anchor
  // is the unterminated last line or when a lone CR of ours would join an LF
  // that follows into one line end.
  const Line& anchor = header ? lines[lastEntry.value_or(*header)] : lines.back();
  bool terminated = anchor.end > anchor.contentEnd;
  // In "x\r[s]\n\n" the first line end is CR and an LF follows the header's own line end.
  // Inserting "k=v\r" there would form CR LF, so "\rk=v" goes in directly after "[s]" instead.
  bool joins = eol == "\r" && anchor.end < text.size() && text[anchor.end] == '\n';
  if (terminated && !joins) {
    out.insert(anchor.end, added + std::string(eol));
  } else {
    out.insert(anchor.contentEnd, std::string(eol) + added);
  }
  return out;
}

}  // namespace brenlow
