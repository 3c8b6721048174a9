/*
 * Builds control messages as raw bytes and plays a list of steps against a TCP client. The
 * constructor binds the socket, the step methods only append to steps_, and Start() hands the list
 * to a thread that runs it until a step fails or stop_ is set. Of the state both threads touch,
 * stop_ and accepted_ are atomic; the requests, the byte count and completed_ are plain members,
 * which the join in Finish() makes visible to the test.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace brenlow::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Longest single wait, and so roughly how late a waiting step notices Stop().
constexpr std::chrono::milliseconds kSlice{20};

}  // namespace

// declaredLength is not compared with the body, so a test can announce 100 bytes and supply 4. The
// header is copied as it lies in memory, in the machine's own byte order.
Bytes ControlMessageDeclaring(uint32_t command, uint32_t declaredLength, const Bytes& body,
                              uint32_t status) {
  MessageHeader header{};
  header.command = command;
  header.marker = 1;
  header.bodyLength = declaredLength;
  header.status = status;
  // Sized once and filled by copies: no growth of a vector whose size the
  // optimiser cannot bound.
  Bytes bytes(sizeof header + body.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  // An empty vector may return a null data(), which memcpy must not be given even for 0 bytes.
  if (!body.empty()) std::memcpy(bytes.data() + sizeof header, body.data(), body.size());
  return bytes;
}

Bytes ControlMessage(uint32_t command, const Bytes& body, uint32_t status) {
  return ControlMessageDeclaring(command, static_cast<uint32_t>(body.size()), body, status);
}

Bytes WordBytes(int32_t word) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &word, 4);
  return bytes;
}

Bytes StatusWordReply(uint32_t command, int32_t word, uint32_t headerStatus) {
  return ControlMessage(command, WordBytes(word), headerStatus);
}

// Both messages share one buffer, so a single Send step delivers them back to back.
Bytes LoginAccepted(const LoginSummary& summary) {
  Bytes body(sizeof summary);
  std::memcpy(body.data(), &summary, sizeof summary);
  return Concat(StatusWordReply(kCmdLogin, 0), ControlMessage(kCmdLoginSummary, body));
}

Bytes Concat(const Bytes& first, const Bytes& second) {
  Bytes bytes = first;
  bytes.insert(bytes.end(), second.begin(), second.end());
  return bytes;
}

Bytes Pattern(size_t count, uint8_t first) {
  Bytes bytes(count);
  // The cast wraps at 256: first 250 and count 8 give 250 to 255, then 0 and 1.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

ScriptedPeer::ScriptedPeer(std::string address, uint16_t port, bool listen)
    : address_(std::move(address)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (listen) {
    // Only a listening peer may reuse a port in TIME_WAIT; a bound-only one
    // must own its port alone so that connections to it stay refused.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::inet_pton(AF_INET, address_.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (listen && ::listen(fd, 8) != 0)) {
    ::close(fd);
    // listener_ is still -1 here, so a failed bind shows as Bound() being false, not as an
    // exception.
    return;
  }
  // With port 0 the system chose the port during bind, so the real number has to be read back.
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  listener_ = fd;
}

std::unique_ptr<ScriptedPeer> ScriptedPeer::OnFreeLoopbackAddress(uint16_t port, bool listen) {
  std::random_device seed;
  const int start = static_cast<int>(seed() % 253);
  std::unique_ptr<ScriptedPeer> peer;
  for (int i = 0; i < 253; ++i) {
    // Tries each x from 2 to 254 at most once, wrapping at the end: a start of 252 tries 254, then
    // 2, then 3. If none can be bound, the last unbound peer is returned rather than null.
    std::string address = "127.0.0." + std::to_string(2 + (start + i) % 253);
    peer = std::make_unique<ScriptedPeer>(address, port, listen);
    if (peer->Bound()) break;
  }
  return peer;
}

ScriptedPeer::~ScriptedPeer() {
  // The thread has to be joined before the sockets are closed, or it could use a descriptor number
  // that is already closed or reused.
  Stop();
  if (connection_ >= 0) ::close(connection_);
  if (listener_ >= 0) ::close(listener_);
}

ScriptedPeer& ScriptedPeer::Accept() {
  steps_.push_back({Step::kAccept, {}, {}});
  return *this;
}
ScriptedPeer& ScriptedPeer::Read() {
  steps_.push_back({Step::kRead, {}, {}});
  return *this;
}
ScriptedPeer& ScriptedPeer::Send(Bytes bytes) {
  steps_.push_back({Step::kSend, std::move(bytes), {}});
  return *this;
}
ScriptedPeer& ScriptedPeer::Answer(Bytes bytes) {
  return Read().Send(std::move(bytes));
}
ScriptedPeer& ScriptedPeer::Pause(std::chrono::milliseconds duration) {
  steps_.push_back({Step::kPause, {}, duration});
  return *this;
}
ScriptedPeer& ScriptedPeer::Close() {
  steps_.push_back({Step::kClose, {}, {}});
  return *this;
}
ScriptedPeer& ScriptedPeer::AwaitClose() {
  steps_.push_back({Step::kAwaitClose, {}, {}});
  return *this;
}

void ScriptedPeer::Start() {
  thread_ = std::thread([this] { Run(); });
}

bool ScriptedPeer::Finish() {
  // Not joinable before Start() or after an earlier join, so repeated calls are fine and return
  // the same result. A script that was never started gives false.
  if (thread_.joinable()) thread_.join();
  return completed_;
}

bool ScriptedPeer::Stop() {
  stop_ = true;
  return Finish();
}

bool ScriptedPeer::HasPendingConnection() const {
  if (listener_ < 0) return false;
  pollfd entry{listener_, POLLIN, 0};
  // A timeout of 0 reports the present state without waiting, and the connection stays in the
  // queue.
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN);
}

void ScriptedPeer::Run() {
  for (const Step& step : steps_) {
    // stop_ is looked at before each step, so a last step that still succeeds counts as completed
    // even if Stop() came during it.
    if (stop_ || !RunStep(step)) return;
  }
  completed_ = true;
}

// Waits in short slices so that Stop() is noticed.
bool ScriptedPeer::WaitReadable(int fd, Clock::time_point deadline) {
  while (!stop_ && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(kSlice.count()));
    // Also true for a hang-up or a socket error, which the caller's next recv or accept then
    // reports.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// Loops because recv may return fewer bytes than asked for. The deadline covers the whole length,
// not each piece; a length of 0 succeeds at once, as for a message without a body.
bool ScriptedPeer::ReadExactly(uint8_t* buffer, size_t length, Clock::time_point deadline) {
  size_t done = 0;
  while (done < length) {
    if (!WaitReadable(connection_, deadline)) return false;
    ssize_t got = ::recv(connection_, buffer + done, length - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool ScriptedPeer::RunStep(const Step& step) {
  // Set once per step, so the header and body of one Read share the same limit.
  const Clock::time_point deadline = Clock::now() + kStepLimit;
  switch (step.kind) {
    case Step::kAccept: {
      if (listener_ < 0 || !WaitReadable(listener_, deadline)) return false;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return false;
      // The earlier connection stays open until a new one has been accepted, then gives way to it.
      if (connection_ >= 0) ::close(connection_);
      connection_ = fd;
      ++accepted_;
      return true;
    }
    case Step::kRead: {
      uint8_t header[sizeof(MessageHeader)];
      if (connection_ < 0 || !ReadExactly(header, sizeof header, deadline)) return false;
      PeerMessage message;
      std::memcpy(&message.header, header, sizeof header);
      // Bodies over 1 MiB (1,048,576 bytes) fail the step before the resize, so a wrong length
      // cannot cause a huge allocation.
      if (message.header.bodyLength > (1u << 20)) return false;
      message.body.resize(message.header.bodyLength);
      if (!ReadExactly(message.body.data(), message.body.size(), deadline)) return false;
      requests_.push_back(std::move(message));
      return true;
    }
    case Step::kSend: {
      size_t done = 0;
      while (done < step.bytes.size()) {
        // MSG_NOSIGNAL makes writing to a closed connection return an error; without it SIGPIPE
        // would by default end the test process. A send may take only part of the bytes, hence the
        // loop.
        ssize_t sent =
            ::send(connection_, step.bytes.data() + done, step.bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
      }
      return true;
    }
    case Step::kPause: {
      const Clock::time_point end = Clock::now() + step.duration;
      while (!stop_ && Clock::now() < end) std::this_thread::sleep_for(kSlice);
      return !stop_;
    }
    case Step::kClose:
      if (connection_ >= 0) ::close(connection_);
      // With -1 a later Read or AwaitClose fails at once, and the destructor does not close the
      // descriptor a second time.
      connection_ = -1;
      return true;
    case Step::kAwaitClose: {
      uint8_t buffer[4096];
      for (;;) {
        if (connection_ < 0 || !WaitReadable(connection_, deadline)) return false;
        ssize_t got = ::recv(connection_, buffer, sizeof buffer, 0);
        // A reset counts as a close too: TCP may send one when the client closes with data still
        // unread.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        if (got < 0) return false;
        bytesBeforeClose_ += static_cast<size_t>(got);
      }
    }
  }
  return false;
}

}  // namespace brenlow::testing
