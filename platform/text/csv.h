// CSV fields as RFC 4180 writes them, for the exports of records and device
// lists, made safe to open in a spreadsheet.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

// One field. A text that a spreadsheet would take for a formula (its first
// character "=", "+", "-", "@", TAB or CR) gets a leading "'", which
// spreadsheets show as plain text; device names, serial numbers and station
// names come from devices and operators, and a field such as
// "=HYPERLINK(...)" must never run. Then the field as it is, or in double
// quotes with each quote doubled when it holds a comma, a quote or a line
// end (CR or LF).
std::string CsvField(std::string_view text);

}  // namespace brenlow
