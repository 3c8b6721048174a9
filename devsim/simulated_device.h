// One simulated device: its state, what it answers to a discovery frame and
// to a control request, and a log of everything it received.
//
// Threading: every public member is safe to call from any thread; one mutex
// per device guards its state and log. Frames reach it on a capture or
// delivery thread, control requests on the simulator's event loop thread,
// and tests read the accessors from their own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/records.h"
#include "devices/records.h"
#include "devsim/command_handlers.h"
#include "devsim/device_config.h"
#include "devsim/device_state.h"

namespace brenlow::devsim {

struct ReceivedFrame {
  std::vector<uint8_t> bytes;  // from the destination MAC on
};

struct ReceivedRequest {
  uint64_t connection = 0;  // numbered from 1 per simulator, in accept order
  uint32_t command = 0;
  std::vector<uint8_t> body;
};

// What the device sends after one frame.
struct FrameOutcome {
  std::vector<std::vector<uint8_t>> frames;  // whole frames, from the destination MAC on
  std::chrono::milliseconds delay{0};
  int repeat = 1;               // each frame this many times
  bool addressChanged = false;  // the device's IP address changed
};

class SimulatedDevice {
 public:
  explicit SimulatedDevice(DeviceConfig config);
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // --- the simulator's side -----------------------------------------------
  FrameOutcome HandleFrame(const uint8_t* frame, size_t length);
  // A request on a connection; `loggedIn` tells whether that connection's
  // login was accepted. The request is logged by RecordRequest, not here.
  ControlOutcome HandleRequest(bool loggedIn, uint32_t command, const uint8_t* body, size_t length);
  void RecordRequest(uint64_t connection, uint32_t command, const uint8_t* body, size_t length);
  // The first transport fault rule (every kind but kStatusWord) for a request.
  std::optional<FaultRule> TransportFault(uint32_t command) const;
  void SetRecordFrames(bool record);

  // --- immutable ------------------------------------------------------------
  Protocol GetProtocol() const { return protocol_; }
  // The MAC address the device answers with now: its configured one until a
  // reboot makes it take the one it was given.
  MacAddress Mac() const;
  ComeBack GetComeBack() const { return comeBack_; }
  bool Listens() const { return listen_; }
  uint16_t ControlPort() const { return controlPort_; }
  std::chrono::milliseconds RebootTime() const { return rebootTime_; }

  // --- state ----------------------------------------------------------------
  // A copy of the whole state taken under one lock, the clock brought
  // forward to now.
  DeviceState State() const;

  // --- log --------------------------------------------------------------------
  std::vector<ReceivedFrame> Frames() const;
  std::vector<ReceivedRequest> Requests() const;
  void ClearLog();

  // --- changes a test may make while running ---------------------------------
  void SetFaults(std::vector<FaultRule> faults);

 private:
  std::optional<FaultRule> RuleLocked(uint32_t command) const;
  // The discovery side (device_discovery.cpp).
  void AnswerSearch(const uint8_t* probe, uint32_t sequence, FrameOutcome& out) const;
  void AnswerLegacyProbe(const uint8_t* probe, FrameOutcome& out) const;
  bool ApplyChangeIp(const uint8_t* frame, size_t length);
  // Takes new network settings as configured (at once, later or never);
  // true when the address changed now.
  bool TakeNetParamsLocked(const NetParams& params);
  // An ARP request (or probe) for this device's address: the reply.
  void AnswerArp(const uint8_t* frame, size_t length, FrameOutcome& out) const;
  // The control side (device_control.cpp).
  void HandleLogin(const uint8_t* body, size_t length, ControlOutcome& out);
  // Ends a reboot whose time is over: the device takes the identity it was
  // given, or keeps its old MAC (ComeBack::kOldMac).
  void FinishRestartLocked();

  const Protocol protocol_;
  const bool listen_;
  const uint16_t controlPort_;
  const std::chrono::milliseconds rebootTime_;
  const std::vector<DeviceEntry> extraEntries_;
  const size_t entriesPerFrame_;
  const std::chrono::milliseconds replyDelay_;
  const int replyCount_;
  const bool acceptLegacyChangeIp_;
  const std::chrono::milliseconds applyDelay_;
  const bool ignoreAddressChange_;
  const Credentials credentials_;
  const ComeBack comeBack_;

  mutable std::mutex mutex_;  // guards everything below
  DeviceState state_;
  MacAddress mac_;
  std::vector<FaultRule> faults_;
  bool recordFrames_ = true;
  std::vector<ReceivedFrame> frames_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace brenlow::devsim
