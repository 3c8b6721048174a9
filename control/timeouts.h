// Waits of the control connection. Production() holds the values every
// product build uses; tests pass shorter ones to server's constructor, the
// only place they can be changed.
#pragma once

#include <chrono>

namespace brenlow {

struct ControlTimeouts {
  // Wait for a non-blocking TCP connect to complete.
  std::chrono::milliseconds connect;
  // Wait for the first byte of the login reply, the login summary and the
  // reply to every command except CorrectBadPixels.
  std::chrono::milliseconds reply;
  // Wait for the first byte of CorrectBadPixels' reply.
  std::chrono::milliseconds longReply;
  // One deadline for the rest of a message once its first byte is readable:
  // every later read of header and body must complete within it, so a
  // device that stops in the middle of a message fails the receive instead
  // of blocking the caller. A whole message is at most 140 + 4096 bytes,
  // which any working link delivers in milliseconds; 2 s leaves room for a
  // busy device and bounds a receive at its reply wait plus 2 s.
  std::chrono::milliseconds messageRest;

  static constexpr ControlTimeouts Production() {
    return {std::chrono::milliseconds(5000), std::chrono::milliseconds(2000),
            std::chrono::milliseconds(20000), std::chrono::milliseconds(2000)};
  }
};

}  // namespace brenlow
