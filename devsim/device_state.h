// What a simulated device holds and changes: the state its control
// handlers work on, and the snapshot a test or front end reads of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/records.h"
#include "devices/records.h"

namespace brenlow::devsim {

// Lens and back-focus state driven by ControlLens, ResetBackFocus and
// SetBackFocusTest.
struct LensState {
  bool calibrating = false;
  uint32_t calibrationsSubmitted = 0;
  int position = 0;    // 0 not moved, 1 wide end, 2 flange-back, 3 tele end
  int focusSteps = 0;  // manual steps: far +1, near -1
  uint32_t autoFocusRuns = 0;
  bool backFocusTest = false;
  uint32_t backFocusResets = 0;
  LensCommand lastCommand{};
};

// Opaque blocks, by the read code of the command that reads them and index
// (0 for blocks without one).
using BlockMap = std::map<std::pair<uint32_t, int32_t>, std::vector<uint8_t>>;

// The state of one device. The device keeps one under its mutex and hands
// out copies of it (SimulatedDevice::State) as snapshots taken under one
// lock.
struct DeviceState {
  using Clock = std::chrono::steady_clock;

  DeviceEntry entry{};
  LoginSummary summary{};
  std::string model;
  std::string serialNumber;
  std::string macText;
  ClockBlock clock{};  // the device's clock as it stood at clockSetAt
  Clock::time_point clockSetAt;
  CameraTypeBlock cameraType{};
  LensState lens;
  BlockMap blocks;
  std::vector<uint8_t> entryList;
  int32_t word = 0;
  uint32_t reboots = 0;
  uint32_t badPixelCorrections = 0;
  Clock::time_point rebootUntil{};
  // A reboot was asked for: when it is over the device takes the identity
  // it was given (see ComeBack).
  bool restartPending = false;
  // Network settings the device has accepted and takes at `first` (a device
  // configured to apply a new address late keeps answering with its old
  // settings until then).
  std::optional<std::pair<Clock::time_point, NetParams>> pendingNetParams;

  bool Rebooting() const { return Clock::now() < rebootUntil; }
  // The clock as set, advanced by the time since.
  ClockBlock RunningClock() const;
  // Takes pending network settings whose time has come.
  void ApplyDueNetParams();
  // A copy with the clock brought forward to now and due settings taken.
  DeviceState Snapshot() const;

  std::string IpAddress() const;
  std::string Gateway() const;
  LegacyDeviceInfo LegacyInfo() const;
  // The sensor the last camera-type command marked ("ov2710"), empty if none.
  std::string SensorMarker() const;
  // The block kept under `readCode` and `index`, empty when none was made.
  std::vector<uint8_t> Block(uint32_t readCode, int32_t index = 0) const;
};

}  // namespace brenlow::devsim
