// An optional watcher of the control connection's messages, for traces. The
// transport routines tell it about every message they put on or take off a
// socket; it must not touch the socket, and it runs on the thread that uses
// the connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/records.h"

namespace brenlow {

enum class MessageDirection { kSent, kReceived };

struct ObservedMessage {
  MessageDirection direction;
  // As built for a send, or as read off the socket.
  MessageHeader header;
  // The body bytes carried: all of them for a send and a complete receive,
  // none when the receive stopped before the body (too long, or a read
  // failed). Valid only during the call.
  const uint8_t* body;
  size_t bodyLength;
  // A send: the socket accepted every byte. A receive: header and body were
  // read whole (the message may still fail its command or status checks).
  bool complete;
};

class MessageObserver {
 public:
  virtual ~MessageObserver() = default;
  virtual void OnMessage(const ObservedMessage& message) = 0;
};

}  // namespace brenlow
