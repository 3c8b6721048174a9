// Control-connection round trips on loopback: N set commands through
// server (SetTime: 140 + 16 request bytes, 140 + 4 reply bytes) against a
// small device loop, and N bare TCP request/response exchanges of the same
// sizes against the same loop, in one run. Prints both rates and, last,
// their ratio (bare / server: how many times slower a command is).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/server.h"

namespace {

using brenlow::MessageHeader;

// A TCP read may return fewer bytes than asked for, so this keeps reading until `length` bytes are
// in. A closed peer (0) and an error (-1) both give false, even partway through; a length of 0
// succeeds without touching the socket.
bool ReadAll(int fd, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t got = ::recv(fd, bytes + done, length - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a closed peer return an error; without it SIGPIPE would end the
// whole benchmark.
bool WriteAll(int fd, const void* buffer, size_t length) {
  auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t sent = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Writes one reply message: header with `command`, then `body`.
bool Reply(int fd, uint32_t command, const void* body, uint32_t length) {
  // `length` may be at most 256. Header and body are joined here so that one send carries both.
  uint8_t message[sizeof(MessageHeader) + 256] = {};
  MessageHeader header{};
  header.command = command;
  header.marker = 1;
  header.bodyLength = length;
  std::memcpy(message, &header, sizeof header);
  std::memcpy(message + sizeof header, body, length);
  return WriteAll(fd, message, sizeof header + length);
}

// A device loop on 127.0.0.1: per connection, answers a login with status 0
// and a summary, and every other request with the status word 0.
class Device {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the thread does, so a client can connect as soon as the constructor returns.
  Device() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(listener_, 4);
    socklen_t length = sizeof local;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down makes the blocked accept fail, which ends Serve and lets the join
  // return. Serve must first be done with its current connection, so clients have to be closed
  // before this runs.
  ~Device() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  // Serves one connection at a time: a second client waits in the listen queue until the first one
  // closes.
  void Serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      uint8_t body[4096];
      MessageHeader header;
      // The length is checked before the body is read, so a body over 4096 bytes ends the
      // connection and never overruns the buffer.
      while (ReadAll(fd, &header, sizeof header) && header.bodyLength <= sizeof body &&
             ReadAll(fd, body, header.bodyLength)) {
        const int32_t status = 0;
        if (!Reply(fd, header.command, &status, 4)) break;
        // A login gets two messages: the status above, then this summary under its own command.
        if (header.command == brenlow::kCmdLogin) {
          brenlow::LoginSummary summary{};
          summary.indexCount = 1;
          if (!Reply(fd, brenlow::kCmdLoginSummary, &summary, sizeof summary)) break;
        }
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Benchmark functions receive only the State, so main sets this before running them.
Device* device = nullptr;

// Connecting and logging in happen before the timed loop, so only SetTime is measured.
void BM_ServerSetCommand(benchmark::State& state) {
  auto connection = brenlow::server::Create("127.0.0.1", device->Port(), brenlow::Credentials{});
  if (!connection->Connect()) {
    state.SkipWithError("login failed");
    return;
  }
  brenlow::ClockBlock clock{2024, 5, 3, 15, 12, 30, 45, 500};
  for (auto _ : state) {
    if (!connection->SetTime(&clock)) {
      state.SkipWithError("command failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareTcpExchange(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(device->Port());
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    state.SkipWithError("connect failed");
    ::close(fd);
    return;
  }
  // Built once and resent unchanged; the clock body stays zero because the device loop reads it
  // without looking at it.
  uint8_t request[sizeof(MessageHeader) + sizeof(brenlow::ClockBlock)] = {};
  MessageHeader header{};
  header.command = brenlow::kCmdSetTime;
  header.marker = 1;
  header.bodyLength = sizeof(brenlow::ClockBlock);
  std::memcpy(request, &header, sizeof header);
  uint8_t reply[sizeof(MessageHeader) + 4];
  for (auto _ : state) {
    // The next request waits for the whole reply, so one exchange at most is in flight.
    if (!WriteAll(fd, request, sizeof request) || !ReadAll(fd, reply, sizeof reply)) {
      state.SkipWithError("exchange failed");
      // Leaves the loop without returning, so the socket is still closed below.
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// Wall time is used because the device answers on another thread, and waiting for it costs this
// one little CPU time.
BENCHMARK(BM_ServerSetCommand)->UseRealTime();
BENCHMARK(BM_BareTcpExchange)->UseRealTime();

// Console output as usual, plus each benchmark's items per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto found = run.counters.find("items_per_second");
      // Keyed by name, so a later report with the same name replaces the earlier rate.
      if (found != run.counters.end()) rates[run.benchmark_name()] = found->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Device loop;
  device = &loop;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A rate stays 0 when its benchmark was filtered out or reported none.
  double server = 0, bare = 0;
  for (const auto& [name, rate] : reporter.rates) {
    // Matched by prefix because UseRealTime adds a suffix to the reported name.
    if (name.rfind("BM_ServerSetCommand", 0) == 0) server = rate;
    if (name.rfind("BM_BareTcpExchange", 0) == 0) bare = rate;
  }
  std::printf("server set commands: %.0f items/s\n", server);
  std::printf("bare TCP exchanges: %.0f items/s\n", bare);
  // With 40000 bare and 20000 server items/s this prints 2.00; the check avoids dividing by zero.
  if (server > 0) std::printf("ratio bare/server: %.2f\n", bare / server);
  return 0;
}
