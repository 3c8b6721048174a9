/*
 * Turns stored UTC times into local ones by way of seconds since the epoch. Text in another form
 * passes through unchanged, so converting records a second time leaves them as they are.
 */
#include "ledger/local_time.h"

#include <cstdio>
#include <ctime>

namespace brenlow {

std::string LocalTimestamp(std::string_view utc) {
  int year, month, day, hour, minute, second, millis;
  char zone = 0;
  std::string text(utc);
  // The length check refuses trailing text, which sscanf would ignore.
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour,
                  &minute, &second, &millis, &zone) != 8 ||
      zone != 'Z') {
    return text;
  }
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would take them as local time.
  std::time_t when = timegm(&fields);
  std::tm local{};
  if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &local) == nullptr) return text;
  // Minutes, with the sign taken off before the split: -12600 s gives -210, printed as "-03:30".
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, millis, sign, offset / 60, offset % 60);
  return out;
}

void ToLocalTimes(std::vector<RunRecord>& records) {
  for (RunRecord& record : records) {
    record.begun.startedAt = LocalTimestamp(record.begun.startedAt);
    for (RunStep& step : record.steps) step.at = LocalTimestamp(step.at);
    if (record.end) record.end->endedAt = LocalTimestamp(record.end->endedAt);
  }
}

}  // namespace brenlow
