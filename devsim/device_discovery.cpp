// The discovery side of a simulated device: search probes, set-network
// requests, legacy probes and legacy change-IP frames. Frames are built and
// read with discovery/frames.h, as the PC side does.
#include <algorithm>
#include <iterator>
#include <optional>

#include "platform/text/fixed_text.h"
#include "devsim/simulated_device.h"
#include "discovery/frames.h"

namespace brenlow::devsim {

FrameOutcome SimulatedDevice::HandleFrame(const uint8_t* frame, size_t length) {
  FrameOutcome out;
  if (frame == nullptr || !IsDiscoveryFrame(frame, length)) return out;
  const bool toMe = std::equal(mac_.begin(), mac_.end(), frame);
  const bool broadcast = std::equal(std::begin(kBroadcastMac), std::end(kBroadcastMac), frame);
  std::lock_guard lock(mutex_);
  if (!toMe && !broadcast) return out;
  if (recordFrames_) frames_.push_back({std::vector<uint8_t>(frame, frame + length)});
  if (state_.Rebooting()) return out;
  out.delay = replyDelay_;
  out.repeat = replyCount_;

  const std::optional<DiscoveryHeader> header = ReadDiscoveryHeader(frame, length);
  if (protocol_ == Protocol::kCurrent && header) {
    // A body cut short (the legacy form of the probe carries only the first
    // 46 bytes of its 128) is not a request this device knows.
    if (length - kDiscoveryBodyOffset < header->bodyLength) return out;
    if (header->command == kCommandSearchProbe) {
      AnswerSearch(frame, header->sequence, out);
    } else if (toMe) {
      if (std::optional<NetParams> params = ParseSetNetworkRequest(frame, length, *header)) {
        const std::string before = ReadText(state_.entry.netParams.ipAddress);
        state_.entry.netParams = *params;
        out.addressChanged = ReadText(state_.entry.netParams.ipAddress) != before;
      }
    }
    return out;
  }
  if (protocol_ == Protocol::kLegacy && length == kEthernetHeaderSize + kLegacyProbeSize) {
    if (IsLegacyProbe(frame, length)) AnswerLegacyProbe(frame, out);
    return out;
  }
  if (acceptLegacyChangeIp_ && !header) out.addressChanged = ApplyChangeIp(frame, length);
  return out;
}

void SimulatedDevice::AnswerSearch(const uint8_t* probe, uint32_t sequence, FrameOutcome& out) const {
  std::vector<const DeviceEntry*> entries{&state_.entry};
  for (const DeviceEntry& extra : extraEntries_) entries.push_back(&extra);
  for (size_t first = 0; first < entries.size(); first += entriesPerFrame_) {
    size_t count = std::min(entriesPerFrame_, entries.size() - first);
    // To the adapter that searched, from this device.
    out.frames.push_back(BuildSearchReply(probe + 6, mac_.data(), sequence, &entries[first], count));
  }
}

void SimulatedDevice::AnswerLegacyProbe(const uint8_t* probe, FrameOutcome& out) const {
  out.frames.push_back(BuildLegacyReply(probe + 6, mac_.data(), ToLegacyDeviceInfo(state_.entry)));
}

bool SimulatedDevice::ApplyChangeIp(const uint8_t* frame, size_t length) {
  std::optional<ChangeIpRequest> request = ParseChangeIpFrame(frame, length);
  if (!request) return false;
  uint8_t named[6];
  if (!ScanMacText(request->macText, named) || !std::equal(mac_.begin(), mac_.end(), named)) {
    return false;
  }
  NetParams& params = state_.entry.netParams;
  const std::string before = ReadText(params.ipAddress);
  WriteText(params.ipAddress, request->ipAddress);
  WriteText(params.subnetMask, request->subnetMask);
  return ReadText(params.ipAddress) != before;
}

}  // namespace brenlow::devsim
