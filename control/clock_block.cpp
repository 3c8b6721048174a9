#include "control/clock_block.h"

#include <mutex>
#include <utility>

namespace brenlow {

namespace {

using std::chrono::system_clock;

// Seconds since 1970 and the milliseconds into that second, rounded down
// also before 1970.
std::pair<std::time_t, uint16_t> SplitSeconds(system_clock::time_point now) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds);
  return {static_cast<std::time_t>(seconds.time_since_epoch().count()),
          static_cast<uint16_t>(millis.count())};
}

}  // namespace

ClockBlock ClockBlockFromTm(const std::tm& fields, uint16_t milliseconds) {
  ClockBlock clock{};
  clock.year = static_cast<uint16_t>(fields.tm_year + 1900);
  clock.month = static_cast<uint16_t>(fields.tm_mon + 1);
  clock.dayOfWeek = static_cast<uint16_t>(fields.tm_wday);
  clock.day = static_cast<uint16_t>(fields.tm_mday);
  clock.hour = static_cast<uint16_t>(fields.tm_hour);
  clock.minute = static_cast<uint16_t>(fields.tm_min);
  clock.second = static_cast<uint16_t>(fields.tm_sec);
  clock.milliseconds = milliseconds;
  return clock;
}

ClockBlock LocalClockBlock(system_clock::time_point now) {
  auto [seconds, millis] = SplitSeconds(now);
  std::tm fields{};
  {
    // tzset() frees and rebuilds the C library's zone rules; provisioning
    // sets clocks from several threads at once, so one at a time.
    static std::mutex zoneLock;
    std::lock_guard<std::mutex> hold(zoneLock);
    ::tzset();  // pick up TZ as it is now
    localtime_r(&seconds, &fields);
  }
  return ClockBlockFromTm(fields, millis);
}

ClockBlock UtcClockBlock(system_clock::time_point now) {
  std::time_t seconds = SplitSeconds(now).first;
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  ClockBlock clock = ClockBlockFromTm(fields, 0);
  clock.dayOfWeek = 0;  // the UTC button sends day of the week 0 and milliseconds 0
  return clock;
}

ClockBlock AdvanceClockBlock(const ClockBlock& clock, std::chrono::milliseconds elapsed) {
  std::tm set{};
  set.tm_year = clock.year - 1900;
  set.tm_mon = clock.month - 1;
  set.tm_mday = clock.day;
  set.tm_hour = clock.hour;
  set.tm_min = clock.minute;
  set.tm_sec = clock.second;
  int64_t totalMs =
      static_cast<int64_t>(timegm(&set)) * 1000 + clock.milliseconds + elapsed.count();
  std::time_t seconds = static_cast<std::time_t>(totalMs / 1000);
  std::tm now{};
  gmtime_r(&seconds, &now);
  return ClockBlockFromTm(now, static_cast<uint16_t>(totalMs % 1000));
}

}  // namespace brenlow
