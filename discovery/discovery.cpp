#include "discovery/discovery.h"

#include <cstring>

namespace brenlow {

Discovery::Discovery(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger,
                     DeviceSink sink, SequenceCounter* sequence)
    : library_(library),
      adapters_(adapters),
      messenger_(messenger),
      sink_(std::move(sink)),
      sequence_(sequence ? sequence : &ownSequence_) {}

Discovery::~Discovery() {
  CloseCapture();
}

AdapterInfo* Discovery::CurrentRecord() const {
  if (current_ < 0 || current_ >= AdapterCount(adapters_)) return nullptr;
  return &adapters_.adapters[current_];
}

void Discovery::EnableLegacyLookups(LegacyLookupConfig config) {
  lookups_ = std::make_unique<LegacyGatewayLookups>(
      std::move(config), [this](const DeviceEntry& entry, std::string_view note) {
        sink_(entry, ReplyDetails{ReplyKind::kLegacy, note});
      });
}

bool Discovery::OpenCapture(int32_t index) {
  const OpenResult result = TryOpenCapture(index);
  if (result == OpenResult::kFailed) messenger_.Inform("打开网络设备失败");
  return result == OpenResult::kOpened || result == OpenResult::kAlreadyOpen;
}

Discovery::OpenResult Discovery::TryOpenCapture(int32_t index) {
  if (index == current_) return currentOpen_ ? OpenResult::kAlreadyOpen : OpenResult::kStillFailed;
  CloseCapture();
  current_ = index;
  AdapterInfo* adapter = CurrentRecord();
  // An index outside the table cannot be opened; it is reported like any
  // other failed open and stays current, so the next search does not retry.
  if (!adapter || library_.OpenAdapter(*adapter) != 0) return OpenResult::kFailed;
  std::memcpy(captureMac_, adapter->macAddress, sizeof captureMac_);
  library_.SetCaptureFilter(*adapter, kDiscoveryFilter);
  library_.StartCapture(
      *adapter,
      [this](int32_t, const uint8_t* frame, int32_t length) {
        if (length > 0) OnFrame(frame, static_cast<size_t>(length));
      },
      17);
  currentOpen_ = true;
  return OpenResult::kOpened;
}

void Discovery::CloseCapture(PendingLookups pending) {
  // The capture thread stops first, so no reply is offered while the
  // lookups end.
  if (AdapterInfo* open = CurrentRecord()) library_.CloseAdapter(*open);
  current_ = -1;
  currentOpen_ = false;
  EndSearch(pending);
}

void Discovery::StopCapture() {
  if (AdapterInfo* open = CurrentRecord(); open && currentOpen_) library_.StopCapture(*open);
}

void Discovery::EndSearch(PendingLookups pending) {
  if (lookups_) lookups_->EndSearch(pending == PendingLookups::kFinish);
}

void Discovery::BeginLegacySearch() {
  AdapterInfo* adapter = CurrentRecord();
  if (!lookups_ || !adapter) return;
  // Read at every search: an adapter addressed (or re-addressed) since the
  // program started is looked up on its present subnets.
  lookups_->BeginSearch(currentOpen_ ? library_.CurrentSubnets(*adapter)
                                     : std::vector<Ipv4Subnet>{});
}

void Discovery::SendFromCurrentAdapter(const uint8_t* destination, const uint8_t* payload,
                                       size_t length) {
  AdapterInfo* adapter = CurrentRecord();
  if (!adapter) return;
  uint8_t headerBytes[kEthernetHeaderSize];
  ByteWriter(headerBytes, sizeof headerBytes)
      .WriteRecord(MakeEthernetHeader(destination, adapter->macAddress));
  library_.SendFrame(*adapter, headerBytes, payload, static_cast<int32_t>(length));
}

void Discovery::SendSearchProbe() {
  if (!CurrentRecord()) return;
  auto payload = BuildSearchProbe(NextSequence());
  SendFromCurrentAdapter(kBroadcastMac, payload.data(), payload.size());
}

void Discovery::SendLegacyProbe() {
  if (!CurrentRecord()) return;
  BeginLegacySearch();
  uint8_t payload[kLegacyProbeSize] = {};
  SendFromCurrentAdapter(kBroadcastMac, payload, sizeof payload);
}

void Discovery::SendCombinedSearch() {
  if (!CurrentRecord()) return;
  BeginLegacySearch();
  auto payload = BuildSearchProbe(NextSequence());
  SendFromCurrentAdapter(kBroadcastMac, payload.data(), kSearchProbeSize);
  SendFromCurrentAdapter(kBroadcastMac, payload.data(), kLegacyProbeSize);
}

bool Discovery::IsOwnAdapterMac(const uint8_t* mac) const {
  const int32_t count = AdapterCount(adapters_);
  for (int32_t i = 0; i < count; ++i) {
    if (std::memcmp(adapters_.adapters[i].macAddress, mac, 6) == 0) return true;
  }
  return false;
}

void Discovery::OnFrame(const uint8_t* frame, size_t length) {
  if (length < kEthernetHeaderSize) return;
  if (IsOwnAdapterMac(frame + 6)) return;  // our own probes, captured back
  if (HasDiscoveryMagic(frame, length)) {
    if (std::optional<DiscoveryHeader> header = ReadDiscoveryHeader(frame, length)) {
      HandleSearchReply(frame, length, *header);
    }
    return;
  }
  if (std::optional<LegacyDeviceInfo> info = ParseLegacyReply(frame, length))
    HandleLegacyReply(frame, *info);
}

void Discovery::HandleSearchReply(const uint8_t* frame, size_t length,
                                  const DiscoveryHeader& header) {
  if (header.command != kCommandSearchReply) return;
  if (!IsOwnAdapterMac(frame)) return;  // addressed to none of our adapters (or broadcast)
  ReadSearchReplyEntries(frame, length, header, [this](const DeviceEntry& entry) {
    Hand(entry, ReplyDetails{ReplyKind::kCurrent, {}});
  });
}

void Discovery::HandleLegacyReply(const uint8_t* frame, const LegacyDeviceInfo& info) {
  DeviceEntry entry = FromLegacyDeviceInfo(info);
  if (!lookups_) {
    Hand(entry, ReplyDetails{ReplyKind::kLegacy, {}});
    return;
  }
  // A lookup logs in with the stored login, so it is made only for a reply
  // from the device it describes (its Ethernet source is the MAC it names),
  // sent to this adapter or to everyone: real legacy devices answer by
  // broadcast as often as to the searching adapter. A reply sent to another
  // station's MAC was meant for someone else's search.
  std::string why;
  if (std::memcmp(frame, captureMac_, 6) != 0 && std::memcmp(frame, kBroadcastMac, 6) != 0) {
    why = "the reply was sent to another station";
  } else if (std::memcmp(frame + 6, entry.macAddress, 6) != 0) {
    why = "the reply's Ethernet source is not the MAC it names";
  } else if (lookups_->Holds(entry.macAddress)) {
    return;  // a lookup for an earlier reply from this MAC is pending: that one wins
  } else if (lookups_->Offer(entry, info, why)) {
    return;  // handed on when its lookup ends
  }
  Hand(entry, ReplyDetails{ReplyKind::kLegacy, why});
}

void Discovery::Hand(const DeviceEntry& entry, const ReplyDetails& details) {
  if (lookups_ && lookups_->Holds(entry.macAddress)) return;
  sink_(entry, details);
}

}  // namespace brenlow
