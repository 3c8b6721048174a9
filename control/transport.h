// The three transport routines of the control connection, used by server's
// login and by every command: connect with time-out, send message, receive
// message. Each works on a socket that the calling thread owns and reports
// only success or failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/message_observer.h"
#include "platform/sockets/socket_layer.h"

namespace brenlow {

// Connects `socket` to the dotted-decimal IPv4 `address` (no name lookup)
// and `port`: a non-blocking connect, then a wait of up to `timeout` for the
// socket to become writable with no pending error. The socket is put back
// into blocking mode in every case. On failure `error`, when given, receives
// the cause as an errno value: ETIMEDOUT when the wait ran out, EINVAL for
// an address that is not dotted-decimal IPv4.
bool ConnectWithTimeout(std::string_view address, sockets::SocketHandle socket, uint16_t port,
                        std::chrono::milliseconds timeout, int* error = nullptr);

// Sends one message: a zeroed MessageHeader with `command`, marker 1 and
// `bodyLength`, then the body, as one gathered send. True only when every
// byte was handed to the socket within `timeout`; `observer`, when given, sees the message (a peer
// that stops reading fills the socket's buffer; the send then fails instead of blocking). After a
// failed send the peer may hold part of a message: the connection can no longer be trusted to carry
// whole messages.
bool SendControlMessage(uint32_t command, const void* body, size_t bodyLength,
                        sockets::SocketHandle socket, std::chrono::milliseconds timeout,
                        MessageObserver* observer = nullptr);

// How a failed receive left the byte stream.
enum class Framing {
  kIntact,  // nothing of a message was left behind: the next receive starts
            // on a message boundary
  kLost,    // part of a message (a header, a body) may be left in the
            // socket or may never come; no later byte can be trusted to start
            // a message, and the peer may have closed the connection
};

// Receives one message.
// - Waits up to `timeout` for the socket to become readable (nothing is read
//   when that wait fails).
// - Reads the 140-byte header, then the body, into a fixed 4096-byte scratch
//   buffer. Once the first byte is readable, all the reads of the message
//   share one deadline `restBound` away; missing it, end of stream or a read
//   error fails the receive.
// - A bodyLength over 4096 fails before the body is read; it stays in the
//   socket.
// - When the receive fails, `framing` (if given) says whether the stream is
//   still on a message boundary: kIntact after a wait that saw nothing and
//   after a whole message that was dropped or refused; kLost after a cut or
//   stalled message, an over-long body, end of stream or a read error.
// - With the whole message off the socket: another command code than
//   `expectedCommand`, or a body longer than `length` (the capacity of
//   `destination` on entry), fails and drops the message.
// - Otherwise the body is copied to `destination` (bytes past it keep their
//   contents), `length` is set to the body length, and the receive succeeds
//   when the header's status is 0.
// - `observer`, when given, sees every message whose header was read, also
//   one that is then dropped or refused.
bool ReceiveControlMessage(std::chrono::milliseconds timeout, uint32_t expectedCommand,
                           size_t& length, void* destination, sockets::SocketHandle socket,
                           std::chrono::milliseconds restBound, Framing* framing = nullptr,
                           MessageObserver* observer = nullptr);

}  // namespace brenlow
