/*
 * Connects a socket within a time limit and moves single messages, each a fixed header plus an
 * optional body, across it. Connecting switches the socket to non-blocking mode for the wait and
 * back again, since the later transfers expect a blocking one. Receiving reads a message whole
 * before judging it, so that a refused reply does not disturb the next one, and reports whether
 * the stream is still on a message boundary.
 */
#include "control/transport.h"

#include <cerrno>
#include <cstring>

#include "control/message.h"
#include "control/records.h"
#include "devices/addresses.h"

namespace brenlow {
namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `length` bytes, waiting for each piece no later than
// `deadline`. False on expiry, end of stream or a read error.
bool ReadExactly(sockets::SocketHandle socket, uint8_t* buffer, size_t length,
                 Clock::time_point deadline) {
  size_t done = 0;
  while (done < length) {
    // Recomputed on each pass, so a peer that trickles bytes cannot extend the limit: with 1500 ms
    // of 2000 gone, the next wait is at most 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (sockets::WaitReadable(socket, left) != sockets::WaitResult::kReady) return false;
    long got = sockets::Receive(socket, buffer + done, length - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool ConnectWithTimeout(std::string_view address, sockets::SocketHandle socket, uint16_t port,
                        std::chrono::milliseconds timeout, int* error) {
  int cause = 0;
  auto fail = [&](int value) {
    if (error) *error = value;
    return false;
  };
  if (socket == sockets::kInvalidSocket) return fail(EBADF);
  uint32_t host = 0;
  if (!ParseCanonicalIpv4(address, host)) return fail(EINVAL);
  if (!sockets::SetBlocking(socket, false)) return fail(errno);
  bool connected = false;
  switch (sockets::StartConnect(socket, host, port)) {
    case sockets::ConnectStart::kConnected:
      connected = true;
      break;
    case sockets::ConnectStart::kInProgress:
      switch (sockets::WaitWritable(socket, timeout)) {
        case sockets::WaitResult::kReady:
          // Writable does not yet mean connected: a refused connect also ends the wait, and only
          // the pending error, such as ECONNREFUSED, tells the two apart.
          cause = sockets::PendingError(socket);
          connected = cause == 0;
          break;
        case sockets::WaitResult::kTimeout:
          cause = ETIMEDOUT;
          break;
        case sockets::WaitResult::kError:
          cause = sockets::PendingError(socket);
          if (cause == 0) cause = EIO;
          break;
      }
      break;
    case sockets::ConnectStart::kFailed:
      // Saved at once, because the SetBlocking call below may change errno.
      cause = errno;
      break;
  }
  // All later sends and reads on the socket block.
  if (!sockets::SetBlocking(socket, true)) return fail(errno);
  if (!connected) return fail(cause);
  return true;
}

bool SendControlMessage(uint32_t command, const void* body, size_t bodyLength,
                        sockets::SocketHandle socket, std::chrono::milliseconds timeout,
                        MessageObserver* observer) {
  // The header's length field has 32 bits, so this test keeps the cast below from cutting the
  // value.
  if (bodyLength > 0xffffffffu || (bodyLength > 0 && body == nullptr)) return false;
  const MessageHeader header = MakeMessageHeader(command, static_cast<uint32_t>(bodyLength));
  const bool sent =
      sockets::SendGathered(socket, &header, sizeof header, body, bodyLength, timeout);
  // A failed send is shown too, with the full intended body length, not the number of bytes that
  // went out.
  if (observer) {
    observer->OnMessage(
        {MessageDirection::kSent, header, static_cast<const uint8_t*>(body), bodyLength, sent});
  }
  return sent;
}

bool ReceiveControlMessage(std::chrono::milliseconds timeout, uint32_t expectedCommand,
                           size_t& length, void* destination, sockets::SocketHandle socket,
                           std::chrono::milliseconds restBound, Framing* framing,
                           MessageObserver* observer) {
  Framing ignored;
  Framing& state = framing ? *framing : ignored;
  state = Framing::kIntact;
  const sockets::WaitResult ready = sockets::WaitReadable(socket, timeout);
  if (ready != sockets::WaitResult::kReady) {
    // A time-out has read nothing; a failed wait leaves the socket unusable.
    if (ready == sockets::WaitResult::kError) state = Framing::kLost;
    return false;
  }
  // The clock starts once data is readable, so a receive lasts at most timeout plus restBound: 2 s
  // + 2 s for an ordinary reply in production.
  const Clock::time_point deadline = Clock::now() + restBound;

  // From here on any failure leaves the stream somewhere inside a message.
  state = Framing::kLost;
  uint8_t headerBytes[kMessageHeaderSize];
  if (!ReadExactly(socket, headerBytes, sizeof headerBytes, deadline)) return false;
  const MessageHeader header = *ReadMessageHeader(headerBytes, sizeof headerBytes);

  const size_t bodyLength = header.bodyLength;
  auto observe = [&](const uint8_t* body, size_t carried, bool complete) {
    if (observer)
      observer->OnMessage({MessageDirection::kReceived, header, body, carried, complete});
  };
  // The length comes from the peer and must be checked before reading into the fixed buffer: 4096
  // passes, 4097 does not.
  if (bodyLength > kMaxBodyLength) {  // the body stays unread
    observe(nullptr, 0, false);
    return false;
  }
  uint8_t scratch[kMaxBodyLength];
  if (bodyLength > 0 && !ReadExactly(socket, scratch, bodyLength, deadline)) {
    observe(nullptr, 0, false);
    return false;
  }
  observe(scratch, bodyLength, true);

  // The whole message is off the socket: a mismatch drops it.
  state = Framing::kIntact;
  if (header.command != expectedCommand) return false;
  // Here length is still the capacity, and a refusal leaves it and the destination unchanged. An
  // 8-byte body for a 4-byte destination is dropped, not cut.
  if (bodyLength > length || (bodyLength > 0 && destination == nullptr)) return false;
  // The copy comes before the status test, so a false result can still leave new data in
  // destination and a new length.
  if (bodyLength > 0) std::memcpy(destination, scratch, bodyLength);
  length = bodyLength;
  return header.status == 0;
}

}  // namespace brenlow
