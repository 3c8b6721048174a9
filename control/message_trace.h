// A text trace of the control connection: one line per message, for the
// engineers who support the production line.
//
//   2024-05-01T09:30:12.345678Z sent 0xff000001 Login length 200 status 0 body 00000000 61646d...
//
// Fields: the UTC time; "sent" or "received"; the command code and its name
// ("?" for an unknown code); the header's bodyLength and status; then
// "body" and the body bytes in lower-case hex, grouped by four bytes, or
// "body not read" when a receive stopped before the body, and "send failed"
// after a send the socket refused. The password field of a login request is
// written as "**" per byte, so a trace never holds the password.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "control/message_observer.h"

namespace brenlow {

std::string FormatTraceLine(const ObservedMessage& message,
                            std::chrono::system_clock::time_point when);

// Threading: OnMessage may be called from several threads; lines never
// interleave. `out` must outlive the writer.
class MessageTraceWriter : public MessageObserver {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit MessageTraceWriter(
      std::ostream& out, Clock now = [] { return std::chrono::system_clock::now(); });
  void OnMessage(const ObservedMessage& message) override;

 private:
  std::mutex mutex_;  // guards out_
  std::ostream& out_;
  Clock now_;
};

}  // namespace brenlow
