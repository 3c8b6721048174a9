#include "discovery/discovery.h"

#include <cstring>

namespace brenlow {

namespace {
constexpr char kMagic[6] = {'V', 'E', 'L', 'M', 'O', 'R'};
constexpr size_t kDiscoveryHeaderEnd = kEthernetHeaderSize + sizeof(DiscoveryHeader);  // 34
static_assert(kDiscoveryHeaderEnd == kDiscoveryBodyOffset);
}  // namespace

EthernetHeader MakeEthernetHeader(const uint8_t* destination, const uint8_t* source) {
  EthernetHeader header;
  std::memcpy(header.destinationMac, destination, 6);
  std::memcpy(header.sourceMac, source, 6);
  header.etherType[0] = static_cast<uint8_t>(kEtherType >> 8);
  header.etherType[1] = static_cast<uint8_t>(kEtherType & 0xff);
  return header;
}

DiscoveryHeader MakeDiscoveryHeader(uint32_t bodyLength, uint32_t command, uint32_t sequence) {
  DiscoveryHeader header;
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = 1;
  header.reserved = 0;
  header.bodyLength = bodyLength;
  header.command = command;
  header.sequence = sequence;
  return header;
}

Discovery::Discovery(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger,
                     DeviceSink sink)
    : library_(library), adapters_(adapters), messenger_(messenger), sink_(std::move(sink)) {}

Discovery::~Discovery() { CloseCapture(); }

AdapterInfo* Discovery::CurrentRecord() const {
  if (current_ < 0 || current_ >= adapters_.count || current_ >= kMaxAdapters) return nullptr;
  return &adapters_.adapters[current_];
}

void Discovery::EnableLegacyLookups(LegacyLookupConfig config) {
  lookups_ = std::make_unique<LegacyGatewayLookups>(
      std::move(config), [this](const DeviceEntry& entry, std::string_view note) {
        sink_(entry, ReplyDetails{ReplyKind::kLegacy, note});
      });
}

bool Discovery::OpenCapture(int32_t index) {
  if (index == current_) return currentOpen_;
  CloseCapture();
  current_ = index;
  AdapterInfo* adapter = CurrentRecord();
  // An index outside the table cannot be opened; it is reported like any
  // other failed open and stays current, so the next search does not retry.
  if (!adapter || library_.OpenAdapter(*adapter) != 0) {
    messenger_.Inform("打开网络设备失败");
    return false;
  }
  std::memcpy(captureMac_, adapter->macAddress, sizeof captureMac_);
  library_.SetCaptureFilter(*adapter, kDiscoveryFilter);
  library_.StartCapture(
      *adapter,
      [this](int32_t, const uint8_t* frame, int32_t length) {
        if (length > 0) OnFrame(frame, static_cast<size_t>(length));
      },
      17);
  currentOpen_ = true;
  return true;
}

void Discovery::CloseCapture(PendingLookups pending) {
  // The capture thread stops first, so no reply is offered while the
  // lookups end.
  if (AdapterInfo* open = CurrentRecord()) library_.CloseAdapter(*open);
  current_ = -1;
  currentOpen_ = false;
  EndSearch(pending);
}

void Discovery::EndSearch(PendingLookups pending) {
  if (lookups_) lookups_->EndSearch(pending == PendingLookups::kFinish);
}

void Discovery::BeginLegacySearch() {
  AdapterInfo* adapter = CurrentRecord();
  if (!lookups_ || !adapter) return;
  // Read at every search: an adapter addressed (or re-addressed) since the
  // program started is looked up on its present subnets.
  lookups_->BeginSearch(currentOpen_ ? library_.CurrentSubnets(*adapter) : std::vector<Ipv4Subnet>{});
}

void Discovery::SendFromCurrentAdapter(const uint8_t* destination, const uint8_t* payload,
                                       size_t length) {
  AdapterInfo* adapter = CurrentRecord();
  if (!adapter) return;
  EthernetHeader header = MakeEthernetHeader(destination, adapter->macAddress);
  uint8_t headerBytes[kEthernetHeaderSize];
  std::memcpy(headerBytes, &header, sizeof headerBytes);
  library_.SendFrame(*adapter, headerBytes, payload, static_cast<int32_t>(length));
}

namespace {
// The search probe's payload: header, "all" with its NUL, zeros.
void BuildSearchProbe(uint8_t (&payload)[kSearchProbeSize], uint32_t sequence) {
  std::memset(payload, 0, sizeof payload);
  DiscoveryHeader header = MakeDiscoveryHeader(128, kCommandSearchProbe, sequence);
  std::memcpy(payload, &header, sizeof header);
  std::memcpy(payload + sizeof header, "all", 4);
}
}  // namespace

void Discovery::SendSearchProbe() {
  if (!CurrentRecord()) return;
  uint8_t payload[kSearchProbeSize];
  BuildSearchProbe(payload, NextSequence());
  SendFromCurrentAdapter(kBroadcastMac, payload, sizeof payload);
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
  uint8_t payload[kSearchProbeSize];
  BuildSearchProbe(payload, NextSequence());
  SendFromCurrentAdapter(kBroadcastMac, payload, kSearchProbeSize);
  SendFromCurrentAdapter(kBroadcastMac, payload, kLegacyProbeSize);
}

bool Discovery::IsOwnAdapterMac(const uint8_t* mac) const {
  int32_t count = adapters_.count < kMaxAdapters ? adapters_.count : kMaxAdapters;
  for (int32_t i = 0; i < count; ++i) {
    if (std::memcmp(adapters_.adapters[i].macAddress, mac, 6) == 0) return true;
  }
  return false;
}

void Discovery::OnFrame(const uint8_t* frame, size_t length) {
  if (length < kEthernetHeaderSize) return;
  if (IsOwnAdapterMac(frame + 6)) return;  // our own probes, captured back
  if (length >= kEthernetHeaderSize + sizeof kMagic &&
      std::memcmp(frame + kEthernetHeaderSize, kMagic, sizeof kMagic) == 0) {
    if (length >= kDiscoveryHeaderEnd) HandleSearchReply(frame, length);
    return;
  }
  if (length == kLegacyReplyFrameSize) HandleLegacyReply(frame);
}

void Discovery::HandleSearchReply(const uint8_t* frame, size_t length) {
  DiscoveryHeader header;
  std::memcpy(&header, frame + kEthernetHeaderSize, sizeof header);
  if (header.command != kCommandSearchReply) return;
  if (!IsOwnAdapterMac(frame)) return;  // addressed to none of our adapters (or broadcast)
  size_t announced = header.bodyLength / sizeof(DeviceEntry);
  size_t captured = (length - kDiscoveryBodyOffset) / sizeof(DeviceEntry);
  size_t count = announced < captured ? announced : captured;
  for (size_t k = 0; k < count; ++k) {
    DeviceEntry entry;
    std::memcpy(&entry, frame + kDiscoveryBodyOffset + k * sizeof(DeviceEntry), sizeof entry);
    Hand(entry, ReplyDetails{ReplyKind::kCurrent, {}});
  }
}

void Discovery::HandleLegacyReply(const uint8_t* frame) {
  LegacyDeviceInfo info;
  std::memcpy(&info, frame + kLegacyInfoOffset, sizeof info);
  DeviceEntry entry = FromLegacyDeviceInfo(info);
  if (!lookups_) {
    Hand(entry, ReplyDetails{ReplyKind::kLegacy, {}});
    return;
  }
  // A lookup logs in with the stored login, so it is made only for a reply
  // that came to this adapter alone and from the device it describes.
  std::string why;
  if (std::memcmp(frame, captureMac_, 6) != 0) {
    why = "the reply was not sent to this adapter alone";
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
