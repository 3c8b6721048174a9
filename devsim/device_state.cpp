/*
 * Works out a device's state at the moment of asking: the running clock, address changes that have
 * fallen due and text read from its records. No timer drives this, so pending settings stay
 * pending until ApplyDueNetParams is called. The methods take no lock; callers that share a state
 * must guard it.
 */
#include "devsim/device_state.h"

#include <string_view>

#include "control/clock_block.h"
#include "platform/text/fixed_text.h"

namespace brenlow::devsim {

namespace {
constexpr std::string_view kSensorMarkerPrefix = "touch /opt/ipcam/share/sensor/";
}  // namespace

ClockBlock DeviceState::RunningClock() const {
  return AdvanceClockBlock(
      clock, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clockSetAt));
}

DeviceState DeviceState::Snapshot() const {
  DeviceState copy = *this;
  copy.clock = RunningClock();
  // Moves together with the clock; with the old start time, RunningClock on the copy would add the
  // elapsed time twice.
  copy.clockSetAt = Clock::now();
  copy.ApplyDueNetParams();
  return copy;
}

void DeviceState::ApplyDueNetParams() {
  if (pendingNetParams && Clock::now() >= pendingNetParams->first) {
    entry.netParams = pendingNetParams->second;
    pendingNetParams.reset();
  }
}

std::string DeviceState::IpAddress() const {
  return ReadText(entry.netParams.ipAddress);
}

std::string DeviceState::Gateway() const {
  return ReadText(entry.netParams.gateway);
}

LegacyDeviceInfo DeviceState::LegacyInfo() const {
  return ToLegacyDeviceInfo(entry);
}

std::string DeviceState::SensorMarker() const {
  std::string line = ReadText(cameraType.shellCommand);
  // The last marker counts: a command ending in "sensor/ov2710; sync" after the prefix's path
  // gives "ov2710".
  size_t at = line.rfind(kSensorMarkerPrefix);
  if (at == std::string::npos) return {};
  std::string name = line.substr(at + kSensorMarkerPrefix.size());
  return name.substr(0, name.find_first_of("; \t"));
}

std::vector<uint8_t> DeviceState::Block(uint32_t readCode, int32_t index) const {
  auto it = blocks.find({readCode, index});
  return it == blocks.end() ? std::vector<uint8_t>{} : it->second;
}

}  // namespace brenlow::devsim
