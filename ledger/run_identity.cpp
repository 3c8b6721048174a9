/*
 * Supplies the values that describe a run: a random id, UTC times, host, account and program
 * version. The functions keep no state between calls and need no order. ParseTimestampArgument
 * brings a typed time into the form UtcTimestamp writes, so for four-digit years the two sort by
 * time as plain text.
 */
#include "ledger/run_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "platform/version/version.h"

namespace brenlow {

// Four draws of eight hex digits make 32 characters; zero padding keeps the length fixed, as 0x2a
// becomes "0000002a".
std::string RandomId() {
  std::random_device source;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
    id += part;
  }
  return id;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  // floor rounds to the earlier second, so the milliseconds stay within 0 to 999 before 1970 too:
  // -1.5 s becomes -2 s and 500 ms.
  auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::optional<std::string> ParseTimestampArgument(std::string_view text) {
  // The Z is optional; a time typed without it counts as UTC all the same.
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.remove_suffix(1);
  // Digits where the full form has them, the separators where it has them.
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd.ddd";
  // Lengths a typed time may stop at: the date, minutes, seconds, millis.
  if (text.size() != 10 && text.size() != 16 && text.size() != 19 && text.size() != 23) {
    return std::nullopt;
  }
  // Typed characters overwrite the front and the rest stays zero: "2024-03-05 14:30" becomes
  // "2024-03-05T14:30:00.000Z".
  std::string full = "0000-00-00T00:00:00.000";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char want = kPattern[i];
    if (want == 'd') {
      if (c < '0' || c > '9') return std::nullopt;
    } else if (want == 'T') {
      if (c != 'T' && c != 't' && c != ' ') return std::nullopt;
      c = 'T';
    } else if (c != want) {
      return std::nullopt;
    }
    full[i] = c;
  }
  auto number = [&full](size_t at, size_t width) {
    int value = 0;
    for (size_t i = at; i < at + width; ++i) value = value * 10 + (full[i] - '0');
    return value;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. The table allows 29 days in February, and the
  // leap test then refuses them in a year such as 1900.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return full + "Z";
}

std::string HostName() {
  char name[256] = {};
  // The size passed leaves the last zero byte alone, so a cut-off name still ends.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

std::string OperatorName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r also returns 0 when the user has no entry, and only found tells the difference.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  // The last resort is the number, for example "uid 1000".
  return user != nullptr && user[0] != '\0' ? user : "uid " + std::to_string(::geteuid());
}

std::string ProgramVersion() {
  return std::string(BrenlowVersion());
}

}  // namespace brenlow
