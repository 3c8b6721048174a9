/*
 * Routes Ethernet frames between a segment and the simulated devices. Deliver picks the target
 * devices by destination address and passes each to DeliverTo, which lets the device handle the
 * frame and hands its answers to Send, at once or through the event loop after a delay. AttachTo
 * bypasses Deliver, since each port calls DeliverTo with its own device index. Send uses whichever
 * sender is installed at that moment; with none, the answers are dropped.
 */
#include "devsim/simulator.h"

#include <cstring>

#include "discovery/discovery.h"

namespace brenlow::devsim {

Simulator::Simulator(std::vector<DeviceConfig> devices, SimulatorOptions options) {
  devices_.reserve(devices.size());
  for (DeviceConfig& config : devices) {
    auto device = std::make_unique<SimulatedDevice>(std::move(config));
    device->SetRecordFrames(options.recordFrames);
    // The size before the push is the index this device is about to get. emplace keeps an existing
    // entry, so with duplicate MAC addresses Find reports the first device.
    byMac_.emplace(device->Mac().Key(), devices_.size());
    devices_.push_back(std::move(device));
  }
  loop_ = std::make_unique<EventLoop>();
  std::vector<SimulatedDevice*> raw;
  for (auto& device : devices_) raw.push_back(device.get());
  control_ = std::make_unique<ControlServer>(*loop_, std::move(raw), options.scope);
  control_->Start();
}

Simulator::~Simulator() {
  Detach();
  // Detach returns early when no segment is attached, so a sender installed directly is dropped
  // here.
  SetFrameSender(nullptr);
  control_.reset();
  loop_->Stop();
}

long Simulator::Find(const uint8_t* mac) const {
  auto it = byMac_.find(MacKeyOf(mac));
  return it == byMac_.end() ? -1 : static_cast<long>(it->second);
}

void Simulator::AttachTo(VirtualSegment& segment) {
  Detach();
  segment_ = &segment;
  std::vector<VirtualPortId> ports;
  for (size_t i = 0; i < devices_.size(); ++i) {
    ports.push_back(segment.AttachPort(
        devices_[i]->Mac(),
        [this, i](const uint8_t* frame, size_t length) { DeliverTo(i, frame, length); }));
  }
  ports_ = ports;
  SetFrameSender([&segment, ports](size_t device, const uint8_t* frame, size_t length) {
    segment.Send(ports[device], frame, length);
  });
}

void Simulator::Detach() {
  if (segment_ == nullptr) return;
  SetFrameSender(nullptr);
  for (VirtualPortId port : ports_) segment_->DetachPort(port);
  ports_.clear();
  segment_ = nullptr;
}

void Simulator::SetFrameSender(FrameSender sender) {
  std::lock_guard lock(senderMutex_);
  sender_ = sender ? std::make_shared<const FrameSender>(std::move(sender)) : nullptr;
}

std::chrono::steady_clock::time_point Simulator::LastSend() const {
  std::lock_guard lock(senderMutex_);
  return lastSend_;
}

void Simulator::Send(size_t device, const std::vector<uint8_t>& frame) {
  std::shared_ptr<const FrameSender> sender;
  {
    // The lock covers only the copy of the shared pointer: the sender runs unlocked, and the copy
    // keeps it alive if SetFrameSender replaces it meanwhile.
    std::lock_guard lock(senderMutex_);
    sender = sender_;
  }
  if (!sender) return;
  (*sender)(device, frame.data(), frame.size());
  framesSent_.fetch_add(1);
  std::lock_guard lock(senderMutex_);
  lastSend_ = std::chrono::steady_clock::now();
}

void Simulator::Deliver(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < kEthernetHeaderSize) return;
  // The lowest bit of the first byte marks broadcast and multicast: ff:ff:ff:ff:ff:ff has it set
  // and goes to every device.
  if ((frame[0] & 0x01) != 0) {
    for (size_t i = 0; i < devices_.size(); ++i) DeliverTo(i, frame, length);
    return;
  }
  long device = Find(frame);
  if (device >= 0) {
    DeliverTo(static_cast<size_t>(device), frame, length);
    return;
  }
  // A device that took a new MAC address at a reboot is no longer under its
  // configured one: each device checks the destination itself.
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (std::memcmp(devices_[i]->Mac().data(), frame, 6) == 0) DeliverTo(i, frame, length);
  }
}

void Simulator::DeliverTo(size_t device, const uint8_t* frame, size_t length) {
  if (device >= devices_.size()) return;
  FrameOutcome outcome = devices_[device]->HandleFrame(frame, length);
  if (outcome.addressChanged) control_->AddressChanged(device);
  if (outcome.frames.empty()) return;
  if (outcome.delay.count() <= 0) {
    // The whole sequence repeats: frames A, B with repeat 2 go out as A, B, A, B.
    for (int n = 0; n < outcome.repeat; ++n) {
      for (const auto& reply : outcome.frames) Send(device, reply);
    }
    return;
  }
  // The outcome moves into shared storage, so the timer's callback still has the frames after the
  // posted one has ended.
  loop_->Post([this, device, outcome = std::move(outcome)]() mutable {
    auto frames = std::make_shared<FrameOutcome>(std::move(outcome));
    loop_->After(frames->delay, [this, device, frames] {
      for (int n = 0; n < frames->repeat; ++n) {
        for (const auto& reply : frames->frames) Send(device, reply);
      }
    });
  });
}

}  // namespace brenlow::devsim
