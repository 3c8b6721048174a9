// The control servers of a set of simulated devices: one TCP listener per
// device on its control port of its own IP address, and the connections
// accepted on them, all served by one EventLoop.
//
// Each connection reads whole messages (140-byte header, then the body),
// logs every request with the device, lets the device answer it, and writes
// the answer, bent by the device's fault rules. A reboot closes the device's
// connections and its listener and opens the listener again after the
// device's reboot time. When the device's IP address changes, its listener
// moves to the new address.
//
// Threading: the public members may be called from any thread but the loop's;
// everything else runs on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devsim/event_loop.h"
#include "devsim/simulated_device.h"
#include "platform/sockets/file_descriptor.h"

namespace brenlow::devsim {

enum class ListenScope {
  kLoopbackOnly,  // a device whose address is not in 127.0.0.0/8 gets no listener
  kAnyAddress,    // binds with IP_FREEBIND, whether or not the address is configured yet
};

class ControlServer {
 public:
  // Requests with a longer body close the connection.
  static constexpr size_t kMaxRequestBody = 64 * 1024;

  ControlServer(EventLoop& loop, std::vector<SimulatedDevice*> devices, ListenScope scope);
  // Closes every listener and connection.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listeners of the devices that listen; returns how many opened.
  size_t Start();
  // The device's IP address changed: move its listener.
  void AddressChanged(size_t device);
  // Whether a listener is open for the device, and on which address.
  bool Listening(size_t device, std::string* address = nullptr);
  size_t OpenConnections();

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t offset = 0;
    EventLoop::TimePoint notBefore{};
    bool rebootAfter = false;  // the device restarts once this chunk is out
  };
  struct Connection {
    uint64_t id = 0;
    size_t device = 0;
    FileDescriptor fd;
    uint64_t token = 0;
    bool loggedIn = false;
    bool stalled = false;  // wrote part of a message and stopped for good
    bool wantWrite = false;
    uint64_t timer = 0;  // pending wake-up for a delayed chunk
    std::vector<uint8_t> input;
    std::deque<Chunk> output;
  };
  struct Endpoint {
    FileDescriptor listener;
    uint64_t token = 0;
    std::string address;
    bool rebooting = false;
    uint64_t rebootTimer = 0;
    std::set<uint64_t> connections;
  };

  void OpenListener(size_t device);
  void CloseListener(size_t device);
  void Accept(size_t device);
  void OnConnectionEvent(uint64_t id, uint32_t events);
  void ReadInput(Connection& connection);
  void ProcessInput(Connection& connection);
  void Answer(Connection& connection, uint32_t command, const uint8_t* body, size_t length);
  void Flush(Connection& connection);
  void UpdateInterest(Connection& connection, bool wantWrite);
  void CloseConnection(uint64_t id);
  void Reboot(size_t device);

  EventLoop& loop_;
  const std::vector<SimulatedDevice*> devices_;
  const ListenScope scope_;
  // Loop thread only.
  std::vector<Endpoint> endpoints_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t nextConnection_ = 1;
};

}  // namespace brenlow::devsim
