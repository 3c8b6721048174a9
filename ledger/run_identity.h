// Who, where and when for the production records: the station, the
// operator, the program version, record ids and UTC time stamps.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// 32 lower-case hex digits from the system's random source.
std::string RandomId();

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC: fixed width, so the texts sort as the
// times do in both databases.
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// A time typed on the command line as the stored form: "YYYY-MM-DD",
// "YYYY-MM-DDTHH:MM", "...:SS" or "...:SS.mmm" (a space may stand for the
// T), optionally ending in "Z"; always UTC. Nothing when it is none of
// these or names no real date and time.
std::optional<std::string> ParseTimestampArgument(std::string_view text);

// The host name, the default station name.
std::string HostName();

// The OS user running the program (by the effective user id), or $USER.
std::string OperatorName();

// The program version as built (BrenlowVersion()).
std::string ProgramVersion();

}  // namespace brenlow
