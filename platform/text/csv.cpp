/*
 * Builds one CSV field in two steps: the formula guard first, then quoting decided on the guarded
 * text.
 */
#include "platform/text/csv.h"

namespace brenlow {

namespace {

bool StartsFormula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CsvField(std::string_view text) {
  std::string field;
  if (StartsFormula(text)) field = "'";
  field += text;
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  // For example =1,2 gains the apostrophe, then quotes for its comma: "'=1,2".
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace brenlow
