// A set of simulated devices on one Ethernet segment: it routes each frame
// to the devices it is addressed to, sends what they answer (at once, or
// later from the event loop when a device delays its replies), and serves
// their control connections on one event loop thread.
//
// Two ways onto a segment:
// - AttachTo(VirtualSegment&): one attached port per device, for tests and
//   the demo (control servers on 127.0.0.x only);
// - SetFrameSender + Deliver: any other transport, such as the devsim
//   executable's libpcap adapter, which hands every captured frame to
//   Deliver and sends through the sender.
//
// Threading: Deliver/DeliverTo may run on any thread, concurrently (each
// virtual port delivers on its own thread); the device accessors are
// thread-safe. Construct, attach, detach and destroy on one thread.
// Destruction detaches first, so no frame handler runs on a dead simulator.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "devsim/control_server.h"
#include "devsim/device_config.h"
#include "devsim/event_loop.h"
#include "devsim/simulated_device.h"
#include "platform/velmor_ex/virtual_segment.h"

namespace brenlow::devsim {

struct SimulatorOptions {
  ListenScope scope = ListenScope::kLoopbackOnly;
  bool recordFrames = true;  // keep every received frame in the devices' logs
};

class Simulator {
 public:
  // Sends one whole frame from device `device`.
  using FrameSender = std::function<void(size_t device, const uint8_t* frame, size_t length)>;

  // Starts the event loop and opens the control listeners.
  explicit Simulator(std::vector<DeviceConfig> devices, SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  size_t Count() const { return devices_.size(); }
  SimulatedDevice& Device(size_t index) { return *devices_[index]; }
  // Index of the device with this MAC address, or -1.
  long Find(const uint8_t* mac) const;
  ControlServer& Control() { return *control_; }

  // In-process: one attached port per device on `segment`, which must
  // outlive the attachment. Replaces an earlier attachment.
  void AttachTo(VirtualSegment& segment);
  void Detach();

  void SetFrameSender(FrameSender sender);
  // A frame seen on the segment: handed to every device it is addressed to.
  void Deliver(const uint8_t* frame, size_t length);
  // A frame that reached device `device`.
  void DeliverTo(size_t device, const uint8_t* frame, size_t length);

  // Frames sent so far and when the last one went (steady clock).
  uint64_t FramesSent() const { return framesSent_.load(); }
  std::chrono::steady_clock::time_point LastSend() const;

 private:
  void Send(size_t device, const std::vector<uint8_t>& frame);

  std::vector<std::unique_ptr<SimulatedDevice>> devices_;
  std::unordered_map<uint64_t, size_t> byMac_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<ControlServer> control_;

  mutable std::mutex senderMutex_;  // guards sender_ and lastSend_
  std::shared_ptr<const FrameSender> sender_;
  std::chrono::steady_clock::time_point lastSend_{};
  std::atomic<uint64_t> framesSent_{0};

  VirtualSegment* segment_ = nullptr;
  std::vector<VirtualPortId> ports_;
};

}  // namespace brenlow::devsim
