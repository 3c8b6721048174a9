// CSV fields as RFC 4180 writes them, for the exports of records and device
// lists.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

// One field: as it is, or in double quotes with each quote doubled when it
// holds a comma, a quote or a line end (CR or LF).
std::string CsvField(std::string_view text);

}  // namespace brenlow
