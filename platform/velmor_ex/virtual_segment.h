// An in-process Ethernet segment: a hub of ports, each with a MAC address
// and a delivery thread of its own. A frame sent on one port reaches every
// port it is addressed to (broadcast, multicast or the port's MAC) and,
// as a real capture does, the sender's own port. It never touches a real
// adapter. Unit tests, the in-process device simulator and the demo use it.
//
// Two ways onto the segment:
// - Adapter ports (AddPort) are listed as adapters by a VirtualPacketLibrary
//   (platform/velmor_ex/virtual_packet_library.h)
//   and used through the PacketLibrary interface: a port receives frames only
//   while it is open, honours its capture filter (real BPF, compiled by
//   libpcap) and delivers them on its thread once capture has started.
// - Attached ports (AttachPort) are for simulated devices: they are open and
//   delivering from the start, to a handler given at attach time, and send
//   with Send(port, frame).
//
// Threading: every method may be called from any thread, including a
// delivery thread (a simulated device answers from its handler). Each open
// port delivers on its own thread, one frame at a time, in the order frames
// were sent. ClosePort and DetachPort return only after the port's thread
// has stopped; frames still queued for it are dropped. A handler must not
// close or detach its own port.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

class EthernetFrameFilter;

// A station's hardware address, first byte first (the records layer's
// MacAddress converts to it).
using PortMac = std::array<uint8_t, 6>;
using VirtualPortId = int32_t;
// Receives one frame (from its destination MAC on) on a port's delivery thread.
using FrameHandler = std::function<void(const uint8_t* frame, size_t length)>;

// What an adapter port shows in the adapter table.
struct VirtualPortConfig {
  PortMac mac{};
  std::string caption;
  std::string detail;
  std::vector<Ipv4Subnet> subnets;
};

// Counts since the port was added (an attached port) or last opened.
struct VirtualPortStats {
  uint64_t delivered = 0;  // frames handed to the handler or callback
  uint64_t dropped = 0;    // frames lost because the port's queue was full
};

class VirtualSegment {
 public:
  // Frames a port holds for its thread before it drops new ones, as a full
  // capture buffer would.
  static constexpr size_t kPortQueueLimit = 65536;

  VirtualSegment();
  // Stops every port's thread.
  ~VirtualSegment();
  VirtualSegment(const VirtualSegment&) = delete;
  VirtualSegment& operator=(const VirtualSegment&) = delete;

  // Adds a closed adapter port.
  VirtualPortId AddPort(const VirtualPortConfig& config);
  // Adds a port that is open and delivers every frame addressed to it to
  // `handler` on its own thread, until DetachPort.
  VirtualPortId AttachPort(const PortMac& mac, FrameHandler handler);
  // Stops and removes an attached port; no handler call runs after it returns.
  void DetachPort(VirtualPortId port);

  // Sends one frame from `port`. False when the port is unknown or not open,
  // or the frame is shorter than an Ethernet header.
  bool Send(VirtualPortId port, const uint8_t* frame, size_t length);

  // Adapter-port operations, used by VirtualPacketLibrary.
  // OpenPort fails for an unknown, attached, unavailable or already open port.
  bool OpenPort(VirtualPortId port);
  // Replaces the port's filter; false (filter unchanged) when it does not compile.
  bool SetPortFilter(VirtualPortId port, const char* filter);
  // Starts the port's delivery thread; false when not open or already started.
  bool StartDelivery(VirtualPortId port, FrameHandler handler);
  // Stops the thread (joined), drops queued frames and closes the port.
  void ClosePort(VirtualPortId port);
  // An unavailable port cannot be opened, as an adapter that is unplugged or
  // claimed by another program; an open port stays open.
  void SetPortAvailable(VirtualPortId port, bool available);
  bool PortAvailable(VirtualPortId port) const;

  // The port's configuration, with its subnets as they are now.
  bool PortConfig(VirtualPortId port, VirtualPortConfig& config) const;
  // Re-addresses an adapter port, as an operator re-addressing a NIC; the
  // adapter table keeps what ListAdapters copied.
  void SetPortSubnets(VirtualPortId port, std::vector<Ipv4Subnet> subnets);
  VirtualPortStats PortStats(VirtualPortId port) const;

 private:
  struct Port;
  std::shared_ptr<Port> Find(VirtualPortId port) const;
  static void StopPort(Port& port);

  mutable std::mutex mutex_;  // guards ports_ and nextId_; taken before any port's mutex
  std::map<VirtualPortId, std::shared_ptr<Port>> ports_;
  VirtualPortId nextId_ = 1;
};

}  // namespace brenlow
