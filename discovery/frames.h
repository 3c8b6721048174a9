// The layer-2 wire formats on ethertype 0x8333, each builder beside its
// parser: the Ethernet header, the current protocol's DiscoveryHeader, the
// search probe and reply, the set-network request, the legacy probe and
// reply, and the legacy change-IP frame. The PC side (discovery, the address
// dialogs) and the simulated devices both build and read frames only here.
//
// Frame functions take or return whole frames from the destination MAC on;
// payload functions the bytes after the 14-byte Ethernet header. Every
// parser checks lengths before it reads and reports a frame it cannot take
// as std::nullopt (or false).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/records.h"
#include "platform/bytes/byte_cursor.h"

namespace brenlow {

inline constexpr uint16_t kEtherType = 0x8333;
inline constexpr size_t kEthernetHeaderSize = 14;

// 14-byte Ethernet header; etherType is big-endian on the wire.
struct EthernetHeader {
  uint8_t destinationMac[6];
  uint8_t sourceMac[6];
  uint8_t etherType[2];  // 0x83, 0x33
};
static_assert(sizeof(EthernetHeader) == 14);

// 20-byte header at the start of every current-protocol payload.
struct DiscoveryHeader {
  char magic[6];        // 0: "VELMOR", no terminator
  uint8_t version;      // 6: 1 in requests
  uint8_t reserved;     // 7: 0
  uint32_t bodyLength;  // 8: body bytes after the header
  uint32_t command;     // 12
  uint32_t sequence;    // 16: request sequence counter in requests
};
static_assert(sizeof(DiscoveryHeader) == 20);
static_assert(offsetof(DiscoveryHeader, version) == 6);
static_assert(offsetof(DiscoveryHeader, reserved) == 7);
static_assert(offsetof(DiscoveryHeader, bodyLength) == 8);
static_assert(offsetof(DiscoveryHeader, command) == 12);
static_assert(offsetof(DiscoveryHeader, sequence) == 16);

inline constexpr char kDiscoveryMagic[6] = {'V', 'E', 'L', 'M', 'O', 'R'};

inline constexpr uint32_t kCommandSearchProbe = 0;
inline constexpr uint32_t kCommandSearchReply = 1;
inline constexpr uint32_t kCommandSetNetwork = 2;

inline constexpr size_t kSearchProbeSize = 148;
inline constexpr size_t kSearchProbeBodySize = 128;
inline constexpr size_t kLegacyProbeSize = 66;
inline constexpr size_t kLegacyReplyFrameSize = 280;
inline constexpr size_t kLegacyInfoOffset = 28;
inline constexpr size_t kDiscoveryBodyOffset = 34;  // frame offset of the body
static_assert(kDiscoveryBodyOffset == kEthernetHeaderSize + sizeof(DiscoveryHeader));
inline constexpr size_t kSetNetworkPayloadSize = 188;  // DiscoveryHeader + NetParams
static_assert(sizeof(DiscoveryHeader) + sizeof(NetParams) == kSetNetworkPayloadSize);

inline constexpr uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// --- Ethernet and DiscoveryHeader ------------------------------------------

// Ethernet header with the given destination, `source` and 0x8333.
EthernetHeader MakeEthernetHeader(const uint8_t* destination, const uint8_t* source);
// DiscoveryHeader with "VELMOR", version 1, reserved 0.
DiscoveryHeader MakeDiscoveryHeader(uint32_t bodyLength, uint32_t command, uint32_t sequence);

// A whole frame: the Ethernet header, then `payload`.
std::vector<uint8_t> BuildFrame(const uint8_t* destination, const uint8_t* source,
                                const uint8_t* payload, size_t payloadLength);

// True when the frame carries ethertype 0x8333.
bool IsDiscoveryFrame(const uint8_t* frame, size_t length);
// True when the payload starts with "VELMOR" (the header may still be cut).
bool HasDiscoveryMagic(const uint8_t* frame, size_t length);
// The DiscoveryHeader of a current-protocol frame: "VELMOR" and the whole
// 20-byte header present. The body may be shorter than announced.
std::optional<DiscoveryHeader> ReadDiscoveryHeader(const uint8_t* frame, size_t length);

// --- search probe and reply -------------------------------------------------

// The probe's 148-byte payload: header (body 128, command 0, `sequence`),
// "all" with its NUL, zeros.
std::array<uint8_t, kSearchProbeSize> BuildSearchProbe(uint32_t sequence);

// A search reply frame carrying `count` entries.
std::vector<uint8_t> BuildSearchReply(const uint8_t* destination, const uint8_t* source,
                                      uint32_t sequence, const DeviceEntry* const* entries,
                                      size_t count);

// The entries of a search reply whose header was read by ReadDiscoveryHeader:
// as many whole entries as both the header announces and the frame holds.
// Calls `sink(entry)` for each, in order.
template <typename Sink>
void ReadSearchReplyEntries(const uint8_t* frame, size_t length, const DiscoveryHeader& header,
                            Sink&& sink) {
  ByteReader reader(frame, length);
  if (!reader.Seek(kDiscoveryBodyOffset)) return;
  size_t announced = header.bodyLength / sizeof(DeviceEntry);
  size_t captured = reader.Remaining() / sizeof(DeviceEntry);
  size_t count = announced < captured ? announced : captured;
  for (size_t k = 0; k < count; ++k) {
    DeviceEntry entry;
    if (!reader.ReadRecord(entry)) return;
    sink(entry);
  }
}

// --- set-network request ----------------------------------------------------

// The 188-byte payload: DiscoveryHeader ("VELMOR", version 1, bodyLength
// 168, command 2, `sequence`) and the whole NetParams block, reserved bytes
// included, as they are.
std::array<uint8_t, kSetNetworkPayloadSize> BuildSetNetworkPayload(const NetParams& params,
                                                                   uint32_t sequence);
// The NetParams of a set-network frame: command 2, a body of exactly 168
// bytes announced and all of it present.
std::optional<NetParams> ParseSetNetworkRequest(const uint8_t* frame, size_t length,
                                                const DiscoveryHeader& header);

// --- legacy probe and reply -------------------------------------------------

// A legacy probe: a 66-byte payload that is all zeros or the first 66
// bytes of a search probe.
bool IsLegacyProbe(const uint8_t* frame, size_t length);
// The 280-byte legacy reply frame: Ethernet header, zeros, the record at 28.
std::vector<uint8_t> BuildLegacyReply(const uint8_t* destination, const uint8_t* source,
                                      const LegacyDeviceInfo& info);
// The record of a legacy reply: a frame of exactly 280 bytes.
std::optional<LegacyDeviceInfo> ParseLegacyReply(const uint8_t* frame, size_t length);

// --- legacy change-IP --------------------------------------------------------

inline constexpr size_t kChangeIpPayloadSize = 1010;  // 1024 bytes on the wire
inline constexpr uint32_t kChangeIpCommand = 1;

// Layout of the payload after the Ethernet header (frame offset = payload
// offset + 14). Every text is NUL-terminated and zero-padded.
struct ChangeIpPayload {
  uint8_t leadIn[14];    // 0: zero
  uint8_t command[4];    // 14: 1, little-endian uint32 (unaligned, so kept as bytes)
  char macText[32];      // 18: identifies the device that takes the addresses
  char ipAddress[32];    // 50: "%d.%d.%d.%d"
  char subnetMask[32];   // 82: "%d.%d.%d.%d"
  uint8_t padding[896];  // 114: zero
};
static_assert(sizeof(ChangeIpPayload) == kChangeIpPayloadSize);
static_assert(offsetof(ChangeIpPayload, command) == 14);
static_assert(offsetof(ChangeIpPayload, macText) == 18);
static_assert(offsetof(ChangeIpPayload, ipAddress) == 50);
static_assert(offsetof(ChangeIpPayload, subnetMask) == 82);
static_assert(offsetof(ChangeIpPayload, padding) == 114);

std::array<uint8_t, kChangeIpPayloadSize> BuildChangeIpPayload(std::string_view macText,
                                                               std::string_view ipText,
                                                               std::string_view maskText);

// The texts of a change-IP frame, each read up to its NUL.
struct ChangeIpRequest {
  std::string macText;
  std::string ipAddress;
  std::string subnetMask;
};
// A change-IP frame: zero lead-in, command 1, and the three texts present
// (the zero padding after them is not required).
std::optional<ChangeIpRequest> ParseChangeIpFrame(const uint8_t* frame, size_t length);

}  // namespace brenlow
