#include "control/transport.h"

#include <cerrno>
#include <cstring>

#include "control/records.h"

namespace brenlow {
namespace {

using Clock = std::chrono::steady_clock;

// Reads exactly `length` bytes, waiting for each piece no later than
// `deadline`. False on expiry, end of stream or a read error.
bool ReadExactly(sockets::SocketHandle socket, uint8_t* buffer, size_t length,
                 Clock::time_point deadline) {
  size_t done = 0;
  while (done < length) {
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
  if (!sockets::ParseIpv4(address, host)) return fail(EINVAL);
  if (!sockets::SetBlocking(socket, false)) return fail(errno);
  bool connected = false;
  switch (sockets::StartConnect(socket, host, port)) {
    case sockets::ConnectStart::kConnected:
      connected = true;
      break;
    case sockets::ConnectStart::kInProgress:
      switch (sockets::WaitWritable(socket, timeout)) {
        case sockets::WaitResult::kReady:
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
      cause = errno;
      break;
  }
  // All later sends and reads on the socket block.
  if (!sockets::SetBlocking(socket, true)) return fail(errno);
  if (!connected) return fail(cause);
  return true;
}

bool SendControlMessage(uint32_t command, const void* body, size_t bodyLength,
                        sockets::SocketHandle socket) {
  if (bodyLength > 0xffffffffu || (bodyLength > 0 && body == nullptr)) return false;
  MessageHeader header{};
  header.command = command;
  header.marker = kHeaderMarker;
  header.bodyLength = static_cast<uint32_t>(bodyLength);
  header.reserved = 0;
  return sockets::SendGathered(socket, &header, sizeof header, body, bodyLength);
}

bool ReceiveControlMessage(std::chrono::milliseconds timeout, uint32_t expectedCommand,
                           size_t& length, void* destination, sockets::SocketHandle socket,
                           std::chrono::milliseconds restBound) {
  if (sockets::WaitReadable(socket, timeout) != sockets::WaitResult::kReady) return false;
  const Clock::time_point deadline = Clock::now() + restBound;

  uint8_t headerBytes[kMessageHeaderSize];
  if (!ReadExactly(socket, headerBytes, sizeof headerBytes, deadline)) return false;
  MessageHeader header;
  std::memcpy(&header, headerBytes, sizeof header);

  const size_t bodyLength = header.bodyLength;
  if (bodyLength > kMaxBodyLength) return false;  // the body stays unread
  uint8_t scratch[kMaxBodyLength];
  if (bodyLength > 0 && !ReadExactly(socket, scratch, bodyLength, deadline)) return false;

  // The whole message is off the socket: a mismatch drops it.
  if (header.command != expectedCommand) return false;
  if (bodyLength > length || (bodyLength > 0 && destination == nullptr)) return false;
  if (bodyLength > 0) std::memcpy(destination, scratch, bodyLength);
  length = bodyLength;
  return header.status == 0;
}

}  // namespace brenlow
