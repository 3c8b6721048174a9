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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/records.h"
#include "devices/records.h"
#include "devsim/device_config.h"

namespace brenlow::devsim {

struct ReceivedFrame {
  std::vector<uint8_t> bytes;  // from the destination MAC on
};

struct ReceivedRequest {
  uint64_t connection = 0;     // numbered from 1 per simulator, in accept order
  uint32_t command = 0;
  std::vector<uint8_t> body;
};

// Lens and back-focus state driven by ControlLens, ResetBackFocus and
// SetBackFocusTest.
struct LensState {
  bool calibrating = false;
  uint32_t calibrationsSubmitted = 0;
  int position = 0;           // 0 not moved, 1 wide end, 2 flange-back, 3 tele end
  int focusSteps = 0;         // manual steps: far +1, near -1
  uint32_t autoFocusRuns = 0;
  bool backFocusTest = false;
  uint32_t backFocusResets = 0;
  LensCommand lastCommand{};
};

// One message of a control reply.
struct ReplyMessage {
  uint32_t command = 0;
  uint32_t status = 0;         // header status
  std::vector<uint8_t> body;
};

// What the device answers to one control request.
struct ControlOutcome {
  std::vector<ReplyMessage> messages;
  bool loggedIn = false;  // the login was accepted: the connection may send commands
  bool reboot = false;    // restart once the replies are out
};

// What the device sends after one frame.
struct FrameOutcome {
  std::vector<std::vector<uint8_t>> frames;  // whole frames, from the destination MAC on
  std::chrono::milliseconds delay{0};
  int repeat = 1;                            // each frame this many times
  bool addressChanged = false;               // the device's IP address changed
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
  ControlOutcome HandleRequest(bool loggedIn, uint32_t command, const uint8_t* body,
                               size_t length);
  void RecordRequest(uint64_t connection, uint32_t command, const uint8_t* body, size_t length);
  // The first transport fault rule (every kind but kStatusWord) for a request.
  std::optional<FaultRule> TransportFault(uint32_t command) const;
  void SetRecordFrames(bool record);

  // --- immutable ------------------------------------------------------------
  Protocol GetProtocol() const { return protocol_; }
  const MacAddress& Mac() const { return mac_; }
  bool Listens() const { return listen_; }
  uint16_t ControlPort() const { return controlPort_; }
  std::chrono::milliseconds RebootTime() const { return rebootTime_; }

  // --- state, as copies -----------------------------------------------------
  DeviceEntry Entry() const;
  LegacyDeviceInfo LegacyInfo() const;
  std::string IpAddress() const;
  std::string Gateway() const;
  std::string Model() const;
  std::string SerialNumber() const;
  std::string MacText() const;
  ClockBlock Clock() const;  // the clock as set, advanced by the time since
  CameraTypeBlock CameraType() const;
  // The sensor the last camera-type command marked ("ov2710"), empty if none.
  std::string SensorMarker() const;
  LensState Lens() const;
  LoginSummary Summary() const;
  std::vector<uint8_t> Block(uint32_t readCode, int32_t index = 0) const;
  std::vector<uint8_t> EntryList() const;
  int32_t Word() const;
  uint32_t Reboots() const;
  uint32_t BadPixelCorrections() const;
  bool Rebooting() const;

  // --- log --------------------------------------------------------------------
  std::vector<ReceivedFrame> Frames() const;
  std::vector<ReceivedRequest> Requests() const;
  void ClearLog();

  // --- changes a test may make while running ---------------------------------
  void SetFaults(std::vector<FaultRule> faults);

 private:
  using Clock_ = std::chrono::steady_clock;

  std::optional<FaultRule> RuleLocked(uint32_t command) const;
  bool RebootingLocked() const;
  void AnswerSearch(const uint8_t* frame, uint32_t sequence, FrameOutcome& out) const;
  void AnswerLegacyProbe(const uint8_t* frame, FrameOutcome& out) const;
  bool ApplyChangeIp(const uint8_t* frame, size_t length);
  // Takes new network settings as configured (at once, later or never);
  // true when the address changed now.
  bool TakeNetParamsLocked(const NetParams& params);
  // Applies settings whose delay has passed.
  void ApplyPendingLocked() const;
  void AnswerArp(const uint8_t* frame, size_t length, FrameOutcome& out) const;
  ClockBlock ClockLocked() const;
  std::vector<uint8_t>& Slot(uint32_t readCode, int32_t index, size_t size, size_t indexOffset,
                             bool indexed);
  bool IndexValid(int32_t index) const;
  void HandleLogin(const uint8_t* body, size_t length, ControlOutcome& out);
  void HandleCommand(uint32_t command, const uint8_t* body, size_t length, ControlOutcome& out);
  bool HandleLens(const LensCommand& command);

  const Protocol protocol_;
  const MacAddress mac_;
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

  mutable std::mutex mutex_;  // guards everything below
  mutable DeviceEntry entry_;  // mutable: delayed settings are applied when next read
  mutable std::optional<std::pair<Clock_::time_point, NetParams>> pending_;
  LoginSummary summary_;
  std::vector<FaultRule> faults_;
  std::string model_;
  std::string serialNumber_;
  std::string macText_;
  ClockBlock clock_;
  Clock_::time_point clockSetAt_;
  CameraTypeBlock cameraType_;
  LensState lens_;
  std::map<std::pair<uint32_t, int32_t>, std::vector<uint8_t>> blocks_;
  std::vector<uint8_t> entryList_;
  int32_t word_ = 0;
  uint32_t reboots_ = 0;
  uint32_t badPixelCorrections_ = 0;
  Clock_::time_point rebootUntil_{};
  bool recordFrames_ = true;
  std::vector<ReceivedFrame> frames_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace brenlow::devsim
