// ClockBlock from and to calendar time: the PC's clock buttons build the
// block they send with SetTime here, and a simulated device keeps its clock
// running from the block it was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

#include "control/records.h"

namespace brenlow {

// The eight clock fields from broken-down time (tm counts years from 1900
// and months from 0) and a millisecond count.
ClockBlock ClockBlockFromTm(const std::tm& fields, uint16_t milliseconds);
// Local time with the real day of the week (0 = Sunday) and milliseconds;
// the local time zone is the process's (TZ) as it is now.
ClockBlock LocalClockBlock(std::chrono::system_clock::time_point now);
// UTC calendar fields, day of the week and milliseconds 0.
ClockBlock UtcClockBlock(std::chrono::system_clock::time_point now);
// The block's calendar time (read as UTC fields) moved on by `elapsed`,
// with the day of the week worked out.
ClockBlock AdvanceClockBlock(const ClockBlock& clock, std::chrono::milliseconds elapsed);

}  // namespace brenlow
