// The discovery side of a simulated device: search probes, set-network
// requests, legacy probes and legacy change-IP frames. Frames are built and
// read with discovery/frames.h and ARP with discovery/arp.h, as the PC side
// does.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "devsim/simulated_device.h"
#include "discovery/arp.h"
#include "discovery/frames.h"
#include "netdialogs/dotted_quad.h"
#include "platform/text/fixed_text.h"

namespace brenlow::devsim {

FrameOutcome SimulatedDevice::HandleFrame(const uint8_t* frame, size_t length) {
  FrameOutcome out;
  if (IsArpFrame(frame, length)) {
    std::lock_guard lock(mutex_);
    state_.ApplyDueNetParams();
    FinishRestartLocked();
    if (!state_.Rebooting()) AnswerArp(frame, length, out);
    return out;
  }
  if (frame == nullptr || !IsDiscoveryFrame(frame, length)) return out;
  std::lock_guard lock(mutex_);
  FinishRestartLocked();
  const bool toMe = std::equal(mac_.begin(), mac_.end(), frame);
  const bool broadcast = std::equal(std::begin(kBroadcastMac), std::end(kBroadcastMac), frame);
  if (!toMe && !broadcast) return out;
  state_.ApplyDueNetParams();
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
        out.addressChanged = TakeNetParamsLocked(*params);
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

void SimulatedDevice::AnswerSearch(const uint8_t* probe, uint32_t sequence,
                                   FrameOutcome& out) const {
  std::vector<const DeviceEntry*> entries{&state_.entry};
  for (const DeviceEntry& extra : extraEntries_) entries.push_back(&extra);
  for (size_t first = 0; first < entries.size(); first += entriesPerFrame_) {
    size_t count = std::min(entriesPerFrame_, entries.size() - first);
    // To the adapter that searched, from this device.
    out.frames.push_back(
        BuildSearchReply(probe + 6, mac_.data(), sequence, &entries[first], count));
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
  // A change-IP frame names only the address and mask; the rest stays as
  // the device holds it (or as an earlier change not yet taken left it).
  NetParams params =
      state_.pendingNetParams ? state_.pendingNetParams->second : state_.entry.netParams;
  WriteText(params.ipAddress, request->ipAddress);
  WriteText(params.subnetMask, request->subnetMask);
  return TakeNetParamsLocked(params);
}

bool SimulatedDevice::TakeNetParamsLocked(const NetParams& params) {
  if (ignoreAddressChange_) return false;
  if (applyDelay_.count() > 0) {
    state_.pendingNetParams.emplace(DeviceState::Clock::now() + applyDelay_, params);
    return false;
  }
  const std::string before = ReadText(state_.entry.netParams.ipAddress);
  state_.entry.netParams = params;
  return ReadText(state_.entry.netParams.ipAddress) != before;
}

void SimulatedDevice::AnswerArp(const uint8_t* frame, size_t length, FrameOutcome& out) const {
  // An ARP request for this device's address (a probe too, whose sender
  // address is 0.0.0.0): a reply to the asking host. The address is read as
  // the device's own settings page reads it.
  const std::optional<ArpPacket> request = ParseArpFrame(frame, length);
  if (!request || request->operation != kArpRequest) return;
  int parts[4];
  if (!ParseDottedQuad(ReadText(state_.entry.netParams.ipAddress), parts)) return;
  if (request->targetIp != PackAddress(parts)) return;
  out.frames.push_back(BuildArpFrame(request->senderMac, mac_, ArpReplyTo(*request, mac_)));
}

}  // namespace brenlow::devsim
