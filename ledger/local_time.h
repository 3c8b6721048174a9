// The stored UTC times of the production records in the station's local
// time, for people reading an export: "YYYY-MM-DDTHH:MM:SS.mmm+08:00".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"

namespace brenlow {

// A stored time ("YYYY-MM-DDTHH:MM:SS.mmmZ") in local time with the UTC
// offset of that moment (daylight saving included); any other text as it
// stands.
std::string LocalTimestamp(std::string_view utc);

// Every time of the records (start, steps, end) in local time.
void ToLocalTimes(std::vector<RunRecord>& records);

}  // namespace brenlow
