#include "devsim/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "control/message.h"
#include "control/records.h"
#include "devices/addresses.h"

namespace brenlow::devsim {

namespace {

constexpr size_t kOversizeBody = kMaxBodyLength + 1;
// Lies inside the 140-byte header, so the first piece ends before the header is complete.
constexpr size_t kDefaultSplitAt = 100;
constexpr std::chrono::milliseconds kDefaultSplitPause{50};
constexpr uint32_t kDefaultHeaderStatus = 5;

std::vector<uint8_t> Serialize(const ReplyMessage& message) {
  return EncodeControlMessage(message.command, message.status, message.body.data(),
                              message.body.size());
}

}  // namespace

// The device pointers are not owned and must outlive the server. Endpoint i belongs to device i,
// and endpoints_ is never resized, so references into it stay valid.
ControlServer::ControlServer(EventLoop& loop, std::vector<SimulatedDevice*> devices,
                             ListenScope scope)
    : loop_(loop), devices_(std::move(devices)), scope_(scope), endpoints_(devices_.size()) {}

ControlServer::~ControlServer() {
  // Runs on the loop thread and waits, because the watches and timers capture this and must be
  // gone before the members are destroyed.
  loop_.RunAndWait([this] {
    while (!connections_.empty()) CloseConnection(connections_.begin()->first);
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      CloseListener(i);
      if (endpoints_[i].rebootTimer != 0) loop_.Cancel(endpoints_[i].rebootTimer);
      endpoints_[i].rebootTimer = 0;
    }
  });
}

size_t ControlServer::Start() {
  size_t opened = 0;
  loop_.RunAndWait([&] {
    for (size_t i = 0; i < devices_.size(); ++i) {
      // A listener that is already open is kept and still counted, so a second call opens just the
      // ones that are closed.
      if (!endpoints_[i].listener) OpenListener(i);
      if (endpoints_[i].listener.Valid()) ++opened;
    }
  });
  return opened;
}

void ControlServer::AddressChanged(size_t device) {
  // Waits for the move, as a real device has its control port on the new
  // address before it answers a search with that address; otherwise the
  // legacy gateway lookup after a change-IP could find no listener yet.
  loop_.RunAndWait([this, device] {
    // During a reboot the listener stays closed, and the reboot timer later opens it on the
    // address the device has by then. Connections accepted on the old address are not closed by a
    // move.
    if (device >= endpoints_.size() || endpoints_[device].rebooting) return;
    CloseListener(device);
    OpenListener(device);
  });
}

bool ControlServer::Listening(size_t device, std::string* address) {
  bool listening = false;
  loop_.RunAndWait([&] {
    if (device >= endpoints_.size()) return;
    listening = endpoints_[device].listener.Valid();
    // The address outlives its listener: after a close this is still the last one bound, even
    // though the result is false.
    if (address != nullptr) *address = endpoints_[device].address;
  });
  return listening;
}

size_t ControlServer::OpenConnections() {
  size_t count = 0;
  loop_.RunAndWait([&] { count = connections_.size(); });
  return count;
}

void ControlServer::OpenListener(size_t device) {
  SimulatedDevice& simulated = *devices_[device];
  Endpoint& endpoint = endpoints_[device];
  if (!simulated.Listens()) return;
  std::string address = simulated.State().IpAddress();
  const std::optional<Ipv4Address> host = Ipv4Address::ParseCanonical(address);
  if (!host) return;
  if (scope_ == ListenScope::kLoopbackOnly && !host->IsLoopback()) return;

  FileDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) return;
  const int fd = listener.Get();
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (scope_ == ListenScope::kAnyAddress) setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(simulated.ControlPort());
  local.sin_addr.s_addr = htonl(host->Value());
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, 128) != 0)
    return;
  endpoint.listener = std::move(listener);
  endpoint.address = address;
  endpoint.token = loop_.Watch(fd, EPOLLIN, [this, device](uint32_t) { Accept(device); });
}

void ControlServer::CloseListener(size_t device) {
  Endpoint& endpoint = endpoints_[device];
  if (!endpoint.listener) return;
  // The watch goes first, while the descriptor is still open and its number cannot yet belong to
  // another socket.
  loop_.Unwatch(endpoint.token, endpoint.listener.Get());
  endpoint.listener.Reset();
  endpoint.token = 0;
}

void ControlServer::Accept(size_t device) {
  Endpoint& endpoint = endpoints_[device];
  for (;;) {
    if (!endpoint.listener) return;
    FileDescriptor accepted(
        accept4(endpoint.listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted) return;  // EAGAIN, or an error the next event retries
    const int fd = accepted.Get();
    int on = 1;
    // Without this, Nagle's algorithm could hold back a small piece until earlier data is
    // acknowledged, which would blur the timing of split replies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->id = nextConnection_++;
    connection->device = device;
    connection->fd = std::move(accepted);
    // Ids count up and are not reused, so a late callback for a closed connection finds nothing
    // instead of a newer connection.
    uint64_t id = connection->id;
    connection->token = loop_.Watch(fd, EPOLLIN | EPOLLRDHUP,
                                    [this, id](uint32_t events) { OnConnectionEvent(id, events); });
    endpoint.connections.insert(id);
    connections_[id] = std::move(connection);
  }
}

void ControlServer::OnConnectionEvent(uint64_t id, uint32_t events) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = *it->second;
  if ((events & EPOLLOUT) != 0) {
    Flush(connection);
    if (connections_.find(id) == connections_.end()) return;
  }
  // Hang-ups and errors also go to the read path, where recv reports them and the connection is
  // closed.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) ReadInput(connection);
}

void ControlServer::ReadInput(Connection& connection) {
  const uint64_t id = connection.id;
  uint8_t buffer[8192];
  for (;;) {
    ssize_t got = recv(connection.fd.Get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      connection.input.insert(connection.input.end(), buffer, buffer + got);
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got < 0 && errno == EINTR) continue;
    // The peer closed the connection, or it failed: answer what came, then go.
    ProcessInput(connection);
    // Closing discards whatever output is still queued, including chunks waiting for their due
    // time.
    CloseConnection(id);
    return;
  }
  ProcessInput(connection);
}

void ControlServer::ProcessInput(Connection& connection) {
  const uint64_t id = connection.id;
  // Counts the bytes consumed so far; they are erased in one go after the loop, so an unfinished
  // message moves to the front of the input.
  size_t used = 0;
  while (connection.input.size() - used >= kMessageHeaderSize) {
    const MessageHeader header =
        *ReadMessageHeader(connection.input.data() + used, connection.input.size() - used);
    // Decided from the header alone, without waiting for the body to arrive.
    if (header.bodyLength > kMaxRequestBody) {
      CloseConnection(id);
      return;
    }
    size_t whole = kMessageHeaderSize + header.bodyLength;
    // With a 20-byte body, whole is 160; if 150 bytes are there, the message waits for the next
    // read.
    if (connection.input.size() - used < whole) break;
    std::vector<uint8_t> body(
        connection.input.begin() + static_cast<long>(used + kMessageHeaderSize),
        connection.input.begin() + static_cast<long>(used + whole));
    used += whole;
    Answer(connection, header.command, body.data(), body.size());
    // Answer may have closed the connection.
    if (connections_.find(id) == connections_.end()) return;
  }
  connection.input.erase(connection.input.begin(),
                         connection.input.begin() + static_cast<long>(used));
}

void ControlServer::Answer(Connection& connection, uint32_t command, const uint8_t* body,
                           size_t length) {
  SimulatedDevice& device = *devices_[connection.device];
  // Recorded before any fault applies, so requests that get no answer are logged too.
  device.RecordRequest(connection.id, command, body, length);
  // A connection that stalled in the middle of a message never speaks again.
  if (connection.stalled) return;

  std::optional<FaultRule> fault = device.TransportFault(command);
  // These two faults act before the device handles the request, so its state is not changed by it.
  // The faults further down bend the reply of a request already carried out.
  if (fault && fault->fault == ReplyFault::kSilent) return;
  if (fault && fault->fault == ReplyFault::kClose) {
    CloseConnection(connection.id);
    return;
  }

  ControlOutcome outcome = device.HandleRequest(connection.loggedIn, command, body, length);
  if (outcome.loggedIn) connection.loggedIn = true;
  if (outcome.messages.empty()) return;

  ReplyMessage& first = outcome.messages.front();
  auto now = std::chrono::steady_clock::now();
  EventLoop::TimePoint notBefore = now;
  std::vector<Chunk> chunks;
  if (fault) {
    switch (fault->fault) {
      case ReplyFault::kWrongCode:
        first.command = fault->value != 0 ? fault->value : first.command + 1;
        break;
      case ReplyFault::kHeaderStatus:
        first.status = fault->value != 0 ? fault->value : kDefaultHeaderStatus;
        break;
      case ReplyFault::kOversizeBody:
        first.body.assign(kOversizeBody, 0x5a);
        break;
      case ReplyFault::kDelay:
        notBefore = now + fault->delay;
        break;
      // kSplitHeader and kStall cut serialized bytes, so they are handled after the chunks are
      // built.
      default:
        break;
    }
  }
  for (const ReplyMessage& message : outcome.messages) {
    chunks.push_back({Serialize(message), 0, notBefore, false});
  }
  if (fault && fault->fault == ReplyFault::kSplitHeader) {
    // At least one header byte is left for the second piece: a value of 200 becomes 139. With no
    // value and no delay, 100 bytes go at once and the rest 50 ms later.
    size_t splitAt = fault->value != 0 ? std::min<size_t>(fault->value, kMessageHeaderSize - 1)
                                       : kDefaultSplitAt;
    auto pause = fault->delay.count() != 0 ? fault->delay : kDefaultSplitPause;
    Chunk rest{std::vector<uint8_t>(chunks.front().bytes.begin() + static_cast<long>(splitAt),
                                    chunks.front().bytes.end()),
               0, now + pause, false};
    chunks.front().bytes.resize(splitAt);
    // Placed directly behind the first piece, so any further messages wait until the split one is
    // complete.
    chunks.insert(chunks.begin() + 1, std::move(rest));
  }
  if (fault && fault->fault == ReplyFault::kStall) {
    chunks.resize(1);
    // Half a header, 70 bytes, is all the peer gets; later requests on this connection are logged
    // and dropped.
    chunks.front().bytes.resize(kMessageHeaderSize / 2);
    connection.stalled = true;
  }
  if (outcome.reboot && !connection.stalled) chunks.back().rebootAfter = true;
  // Appended behind earlier replies, so answers leave in the order of their requests even when one
  // is delayed.
  for (Chunk& chunk : chunks) connection.output.push_back(std::move(chunk));
  Flush(connection);
}

void ControlServer::Flush(Connection& connection) {
  const uint64_t id = connection.id;
  auto now = std::chrono::steady_clock::now();
  while (!connection.output.empty()) {
    Chunk& chunk = connection.output.front();
    if (chunk.notBefore > now) {
      // One timer per connection is enough, as the front chunk holds back all others; a request
      // arriving meanwhile must not arm a second.
      if (connection.timer == 0) {
        connection.timer = loop_.At(chunk.notBefore, [this, id] {
          auto it = connections_.find(id);
          if (it == connections_.end()) return;
          // Cleared first, so that Flush can arm a new timer for the next delayed chunk.
          it->second->timer = 0;
          Flush(*it->second);
        });
      }
      // Write interest is off while waiting for time, since a writable socket would keep waking
      // the loop for nothing.
      UpdateInterest(connection, false);
      return;
    }
    while (chunk.offset < chunk.bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // could end the process.
      ssize_t sent = send(connection.fd.Get(), chunk.bytes.data() + chunk.offset,
                          chunk.bytes.size() - chunk.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        chunk.offset += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        UpdateInterest(connection, true);
        return;
      }
      CloseConnection(id);
      return;
    }
    // Copied out because pop_front destroys the chunk.
    bool reboot = chunk.rebootAfter;
    connection.output.pop_front();
    if (reboot) {
      Reboot(connection.device);  // closes this connection too
      return;
    }
  }
  UpdateInterest(connection, false);
}

void ControlServer::UpdateInterest(Connection& connection, bool wantWrite) {
  if (connection.wantWrite == wantWrite) return;
  connection.wantWrite = wantWrite;
  loop_.Modify(connection.token, connection.fd.Get(),
               EPOLLIN | EPOLLRDHUP | (wantWrite ? EPOLLOUT : 0u));
}

// Does nothing for an unknown id. The timer and the watch are removed while the connection still
// exists; erasing the map entry comes last because it destroys the object the reference points to.
void ControlServer::CloseConnection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = *it->second;
  if (connection.timer != 0) loop_.Cancel(connection.timer);
  loop_.Unwatch(connection.token, connection.fd.Get());
  endpoints_[connection.device].connections.erase(id);
  connections_.erase(it);
}

void ControlServer::Reboot(size_t device) {
  Endpoint& endpoint = endpoints_[device];
  // A copy, because CloseConnection erases from endpoint.connections during the loop.
  std::set<uint64_t> open = endpoint.connections;
  for (uint64_t id : open) CloseConnection(id);
  CloseListener(device);
  // Makes AddressChanged leave this device alone; for a unit that never comes back the flag stays
  // set.
  endpoint.rebooting = true;
  if (endpoint.rebootTimer != 0) loop_.Cancel(endpoint.rebootTimer);
  endpoint.rebootTimer = 0;
  // A unit that never comes back keeps its control port closed.
  if (devices_[device]->GetComeBack() == ComeBack::kNever) return;
  endpoint.rebootTimer = loop_.After(devices_[device]->RebootTime(), [this, device] {
    endpoints_[device].rebooting = false;
    endpoints_[device].rebootTimer = 0;
    OpenListener(device);
  });
}

}  // namespace brenlow::devsim
