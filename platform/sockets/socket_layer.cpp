/*
 * Wraps IPv4 TCP system calls in functions on a bare handle that keep no state of their own; the
 * caller holds the handle until CloseSocket. A non-blocking connect goes through SetBlocking,
 * StartConnect, WaitWritable and then PendingError, because a failed attempt also makes the socket
 * writable. Waits and SendGathered measure against a fixed deadline, so signals and partial
 * progress do not extend them. Addresses and ports are passed in host byte order.
 */
#include "platform/sockets/socket_layer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace brenlow::sockets {
namespace {

// poll takes a negative timeout as waiting forever, so a deadline already passed must become 0.
// Counts beyond the largest int are capped.
int ToPollTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() > 0x7fffffff) return 0x7fffffff;
  return static_cast<int>(timeout.count());
}

// poll for one event, repeating after a signal with the time that is left.
WaitResult WaitFor(SocketHandle socket, short events, std::chrono::milliseconds timeout) {
  if (socket == kInvalidSocket) return WaitResult::kError;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd entry{socket, events, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Even a zero or used-up timeout polls once, so a socket that is already ready is reported as
    // ready.
    int ready = ::poll(&entry, 1, ToPollTimeout(left));
    if (ready > 0) {
      // Error and hang-up also count as ready: the caller's next call
      // reports them (pending error, end of stream).
      if (entry.revents & POLLNVAL) return WaitResult::kError;
      return WaitResult::kReady;
    }
    if (ready == 0) return WaitResult::kTimeout;
    if (errno != EINTR) return WaitResult::kError;
  }
}

}  // namespace

std::string FormatIpv4(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff,
                (address >> 8) & 0xff, address & 0xff);
  return text;
}

SocketHandle CreateTcpSocket() {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return socket < 0 ? kInvalidSocket : socket;
}

bool SetBlocking(SocketHandle socket, bool blocking) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  // Changes this one bit and writes the other status flags back as they were.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(socket, F_SETFL, flags) == 0;
}

bool SetNoDelay(SocketHandle socket) {
  int on = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

ConnectStart StartConnect(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(address);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    return ConnectStart::kConnected;
  }
  // EINTR on a non-blocking connect leaves the attempt running, like EINPROGRESS.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectStart::kInProgress;
  return ConnectStart::kFailed;
}

WaitResult WaitWritable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return WaitFor(socket, POLLOUT, timeout);
}

// Reading SO_ERROR also clears it, so the result must be kept from the first call. 0 means no
// error; a failing getsockopt returns a nonzero value, so it cannot pass for success.
int PendingError(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno ? errno : -1;
  return error;
}

WaitResult WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout) {
  return WaitFor(socket, POLLIN, timeout);
}

// Sends both parts in order without joining them in one buffer first. False can come after some
// bytes have already gone out, and the caller is not told how many.
bool SendGathered(SocketHandle socket, const void* first, size_t firstLength, const void* second,
                  size_t secondLength, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  iovec parts[2] = {{const_cast<void*>(first), firstLength},
                    {const_cast<void*>(second), secondLength}};
  iovec* next = parts;
  int count = secondLength > 0 ? 2 : 1;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE.
    // MSG_DONTWAIT makes a full buffer return at once even on a blocking socket; otherwise the
    // deadline could not be kept.
    ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The socket's buffer is full: wait for room, no later than the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || WaitWritable(socket, left) != WaitResult::kReady) return false;
      continue;
    }
    // Skip what was handed over; a short send goes on with the rest.
    size_t done = static_cast<size_t>(sent);
    // With parts of 4 and 10 bytes and 6 sent, the first part is used up and done falls to 2; the
    // second then starts 2 bytes further on with 8 left.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

// Returns what one recv delivers, which may be less than length; 0 means the peer has ended the
// stream. On a non-blocking socket -1 also covers having no data yet, with errno telling the cases
// apart.
long Receive(SocketHandle socket, void* buffer, size_t length) {
  for (;;) {
    ssize_t got = ::recv(socket, buffer, length, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

// Ends traffic both ways but keeps the descriptor open, so CloseSocket is still due.
void ShutdownBoth(SocketHandle socket) {
  ::shutdown(socket, SHUT_RDWR);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(socket);
}

}  // namespace brenlow::sockets
