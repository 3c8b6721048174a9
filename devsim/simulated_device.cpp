/*
 * Sets up a simulated device from its configuration, gives out copies of its state and logs, and
 * completes a pending reboot. Settings that stay fixed go into const members, while state, current
 * MAC, faults and logs are shared between threads and are touched under one mutex.
 */
#include "devsim/simulated_device.h"

#include <algorithm>
#include <cstring>

#include "control/clock_block.h"

namespace brenlow::devsim {

namespace {

// Moves the model, serial number and blocks out of the config, so the caller must not read those
// afterwards. An empty macText becomes the formatted MAC, and a clock year of 0 means the local
// time now.
DeviceState InitialState(DeviceConfig& config) {
  DeviceState state;
  state.entry = config.entry;
  state.summary = config.summary;
  state.model = std::move(config.model);
  state.serialNumber = std::move(config.serialNumber);
  state.macText = config.macText.empty() ? FormatMac(config.entry.macAddress) : config.macText;
  state.clock =
      config.clock.year == 0 ? LocalClockBlock(std::chrono::system_clock::now()) : config.clock;
  state.clockSetAt = DeviceState::Clock::now();
  state.cameraType = config.cameraType;
  state.blocks = std::move(config.blocks);
  return state;
}

}  // namespace

SimulatedDevice::SimulatedDevice(DeviceConfig config)
    : protocol_(config.protocol),
      listen_(config.listen),
      controlPort_(config.controlPort),
      rebootTime_(config.rebootTime),
      extraEntries_(std::move(config.extraEntries)),
      entriesPerFrame_(std::max<size_t>(1, config.entriesPerFrame)),
      replyDelay_(config.replyDelay),
      replyCount_(std::max(1, config.replyCount)),
      acceptLegacyChangeIp_(config.acceptLegacyChangeIp || config.protocol == Protocol::kLegacy),
      applyDelay_(config.applyDelay),
      ignoreAddressChange_(config.ignoreAddressChange),
      credentials_(std::move(config.credentials)),
      comeBack_(config.comeBack),
      state_(InitialState(config)),
      mac_([&] {
        MacAddress mac{};
        std::memcpy(mac.data(), state_.entry.macAddress, 6);
        return mac;
      }()),
      faults_(std::move(config.faults)) {}

MacAddress SimulatedDevice::Mac() const {
  std::lock_guard lock(mutex_);
  return mac_;
}

// The caller must hold mutex_. Clearing restartPending first makes each restart finish once, even
// when the MAC then stays as it was because of comeBack_ or an unreadable macText.
void SimulatedDevice::FinishRestartLocked() {
  if (!state_.restartPending || state_.Rebooting()) return;
  state_.restartPending = false;
  if (comeBack_ != ComeBack::kAsGiven) return;
  MacAddress given{};
  if (!ScanMacText(state_.macText, given.data())) return;
  // mac_ and the entry's copy change together so that both name the same address.
  mac_ = given;
  std::memcpy(state_.entry.macAddress, given.data(), 6);
}

DeviceState SimulatedDevice::State() const {
  std::lock_guard lock(mutex_);
  return state_.Snapshot();
}

void SimulatedDevice::SetRecordFrames(bool record) {
  std::lock_guard lock(mutex_);
  recordFrames_ = record;
}

std::vector<ReceivedFrame> SimulatedDevice::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<ReceivedRequest> SimulatedDevice::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimulatedDevice::ClearLog() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  requests_.clear();
}

void SimulatedDevice::SetFaults(std::vector<FaultRule> faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

}  // namespace brenlow::devsim
