// The platform socket layer under the control connection: IPv4 TCP stream
// sockets with a non-blocking connect and a writable/error wait, a readable
// wait with a time-out, a gathered send and plain reads. This POSIX form uses
// fcntl(O_NONBLOCK), poll, sendmsg and recv; a Winsock file implementing the
// same functions (WSAStartup once, ioctlsocket(FIONBIO), select/WSAPoll,
// WSASend, recv) would replace socket_layer.cpp on Windows.
//
// Every function is safe to call from any thread on a socket that thread
// owns; the layer keeps no state of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brenlow::sockets {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

enum class WaitResult { kReady, kTimeout, kError };

// Dotted-decimal text ("%u.%u.%u.%u") of a host-order address: the adapter
// list's text here, and the text of devices/addresses.h's Ipv4Address above.
std::string FormatIpv4(uint32_t address);

// New IPv4 TCP stream socket in blocking mode, or kInvalidSocket.
SocketHandle CreateTcpSocket();

bool SetBlocking(SocketHandle socket, bool blocking);

// Turns Nagle's algorithm off so each request leaves at once.
bool SetNoDelay(SocketHandle socket);

enum class ConnectStart { kConnected, kInProgress, kFailed };
// Starts connecting a non-blocking socket to a host-order address and port.
ConnectStart StartConnect(SocketHandle socket, uint32_t address, uint16_t port);

// Waits for a connecting socket to become writable or to report an error.
WaitResult WaitWritable(SocketHandle socket, std::chrono::milliseconds timeout);

// The error pending on the socket (0 when none, or when it cannot be read
// the layer's own error code).
int PendingError(SocketHandle socket);

// Waits for the socket to have data to read, or to report end of stream or
// an error (all of which a following Receive returns at once).
WaitResult WaitReadable(SocketHandle socket, std::chrono::milliseconds timeout);

// Hands both buffers to the socket, first then second, as one gathered send.
// True only when every byte of both has been handed over within `timeout`;
// a short send continues with the rest once the socket is writable again.
// Works on a blocking socket too (each send is non-blocking). Never raises
// SIGPIPE.
bool SendGathered(SocketHandle socket, const void* first, size_t firstLength, const void* second,
                  size_t secondLength, std::chrono::milliseconds timeout);

// One read of at most `length` bytes: > 0 bytes read, 0 the peer closed the
// connection, < 0 an error.
long Receive(SocketHandle socket, void* buffer, size_t length);

// Shuts the connection down in both directions (no result).
void ShutdownBoth(SocketHandle socket);
void CloseSocket(SocketHandle socket);

}  // namespace brenlow::sockets
