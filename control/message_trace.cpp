/*
 * Renders each observed message as one line of text and appends it to a shared stream. The writer
 * takes the time and formats the line first, then locks only for the output, so slow formatting
 * does not hold up other threads.
 */
#include "control/message_trace.h"

#include <cstdio>
#include <ctime>

#include "control/command_names.h"

namespace brenlow {
namespace {

// Taken from the record's layout, so the masked range, bytes 36 to 67, follows the struct if its
// fields move.
constexpr size_t kPasswordOffset = offsetof(LoginRequest, password);
constexpr size_t kPasswordEnd = kPasswordOffset + sizeof(LoginRequest::password);

std::string UtcTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<microseconds>(when.time_since_epoch());
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second -1
  // plus 750000 microseconds.
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const std::time_t t = static_cast<std::time_t>(wholeSeconds.count());
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                static_cast<long>((sinceEpoch - wholeSeconds).count()));
  return text;
}

}  // namespace

std::string FormatTraceLine(const ObservedMessage& message,
                            std::chrono::system_clock::time_point when) {
  const MessageHeader& header = message.header;
  std::string line = UtcTime(when);
  line += message.direction == MessageDirection::kSent ? " sent " : " received ";
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", header.command);
  line += code;
  std::string_view name = CommandName(header.command);
  line += ' ';
  line += name.empty() ? std::string_view("?") : name;
  line += " length " + std::to_string(header.bodyLength);
  line += " status " + std::to_string(header.status);
  // Leave before the hex loop, as an unfinished receive has no body bytes to show; bodyLength
  // above is still what the header announced.
  if (message.direction == MessageDirection::kReceived && !message.complete) {
    return line + " body not read";
  }
  line += " body";
  // Both directions: the trace never shows a login request's password.
  const bool login = header.command == kCmdLogin && message.bodyLength >= kPasswordEnd;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < message.bodyLength; ++i) {
    // Puts a space before bytes 0, 4, 8 and so on, which also separates the first group from
    // "body".
    if (i % 4 == 0) line += ' ';
    if (login && i >= kPasswordOffset && i < kPasswordEnd) {
      // Two characters, as for a hex byte, so later bytes keep their column.
      line += "**";
    } else {
      // High half first: 0x61 gives "61".
      line += kHex[message.body[i] >> 4];
      line += kHex[message.body[i] & 0x0f];
    }
  }
  if (message.direction == MessageDirection::kSent && !message.complete) line += " send failed";
  return line;
}

MessageTraceWriter::MessageTraceWriter(std::ostream& out, Clock now)
    : out_(out), now_(std::move(now)) {}

void MessageTraceWriter::OnMessage(const ObservedMessage& message) {
  // The clock runs outside the lock, so a supplied one must allow concurrent calls, and lines may
  // land slightly out of time order.
  std::string line = FormatTraceLine(message, now_());
  std::lock_guard lock(mutex_);
  out_ << line << '\n';
  // Flushed per line, so the trace does not wait in the stream's buffer if the program stops
  // abruptly.
  out_.flush();
}

}  // namespace brenlow
