/*
 * Turns discovery and address-setting messages into bytes and back, through bounds-checked cursors
 * over the caller's buffer. Builders size the buffer first and then write its records in wire
 * order. The search and set-network messages share one header, so a receiver calls
 * ReadDiscoveryHeader first and passes the result on to ParseSetNetworkRequest; the legacy reply
 * and change-IP frames have no such header and are recognised by length or fixed fields. Only
 * IsDiscoveryFrame looks at the ethertype, so the other parsers rely on the caller for that check.
 * No state is kept between calls.
 */
#include "discovery/frames.h"

#include <algorithm>
#include <cstring>

#include "platform/text/fixed_text.h"

namespace brenlow {

namespace {

// A fixed-width text field of `N` bytes, read up to its NUL.
template <size_t N>
bool ReadTextField(ByteReader& reader, std::string& text) {
  // Needs no terminator of its own: the array type carries N into ReadText, and the cursor moves
  // on by the full N bytes however short the text is, so the next field starts in the right place.
  char field[N];
  if (!reader.ReadBytes(field, N)) return false;
  text = ReadText(field);
  return true;
}

}  // namespace

EthernetHeader MakeEthernetHeader(const uint8_t* destination, const uint8_t* source) {
  EthernetHeader header;
  std::memcpy(header.destinationMac, destination, 6);
  std::memcpy(header.sourceMac, source, 6);
  // High byte first, as Ethernet requires: 0x8333 is stored as 0x83, 0x33 whatever the host's byte
  // order.
  header.etherType[0] = static_cast<uint8_t>(kEtherType >> 8);
  header.etherType[1] = static_cast<uint8_t>(kEtherType & 0xff);
  return header;
}

DiscoveryHeader MakeDiscoveryHeader(uint32_t bodyLength, uint32_t command, uint32_t sequence) {
  DiscoveryHeader header;
  std::memcpy(header.magic, kDiscoveryMagic, sizeof kDiscoveryMagic);
  header.version = 1;
  header.reserved = 0;
  header.bodyLength = bodyLength;
  header.command = command;
  header.sequence = sequence;
  return header;
}

std::vector<uint8_t> BuildFrame(const uint8_t* destination, const uint8_t* source,
                                const uint8_t* payload, size_t payloadLength) {
  std::vector<uint8_t> frame(kEthernetHeaderSize + payloadLength);
  ByteWriter writer(frame.data(), frame.size());
  writer.WriteRecord(MakeEthernetHeader(destination, source));
  writer.WriteBytes(payload, payloadLength);
  return frame;
}

bool IsDiscoveryFrame(const uint8_t* frame, size_t length) {
  ByteReader reader(frame, length);
  EthernetHeader ethernet;
  // The read comes first in the chain, so a frame under 14 bytes gives false before the unset
  // etherType is looked at.
  return reader.ReadRecord(ethernet) && ethernet.etherType[0] == (kEtherType >> 8) &&
         ethernet.etherType[1] == (kEtherType & 0xff);
}

bool HasDiscoveryMagic(const uint8_t* frame, size_t length) {
  ByteReader reader(frame, length);
  return reader.Skip(kEthernetHeaderSize) && reader.Match(kDiscoveryMagic, sizeof kDiscoveryMagic);
}

std::optional<DiscoveryHeader> ReadDiscoveryHeader(const uint8_t* frame, size_t length) {
  // Needs 20 bytes (14 + 6) for the magic, while the read below needs 34. Version, command and
  // bodyLength are handed over unchecked, so callers must test them.
  if (!HasDiscoveryMagic(frame, length)) return std::nullopt;
  ByteReader reader(frame, length);
  DiscoveryHeader header;
  if (!reader.Skip(kEthernetHeaderSize) || !reader.ReadRecord(header)) return std::nullopt;
  return header;
}

std::array<uint8_t, kSearchProbeSize> BuildSearchProbe(uint32_t sequence) {
  // Zero-filled up front: header and text take 20 + 4 of the 148 bytes, and the other 124 must go
  // out as zeros.
  std::array<uint8_t, kSearchProbeSize> payload{};
  ByteWriter writer(payload.data(), payload.size());
  writer.WriteRecord(MakeDiscoveryHeader(kSearchProbeBodySize, kCommandSearchProbe, sequence));
  writer.WriteBytes("all", 4);
  return payload;
}

std::vector<uint8_t> BuildSearchReply(const uint8_t* destination, const uint8_t* source,
                                      uint32_t sequence, const DeviceEntry* const* entries,
                                      size_t count) {
  // Each of the `count` pointers must be valid. With count 0 the reply is a bare 34-byte frame
  // announcing an empty body.
  const size_t body = count * sizeof(DeviceEntry);
  std::vector<uint8_t> frame(kDiscoveryBodyOffset + body);
  ByteWriter writer(frame.data(), frame.size());
  writer.WriteRecord(MakeEthernetHeader(destination, source));
  writer.WriteRecord(
      MakeDiscoveryHeader(static_cast<uint32_t>(body), kCommandSearchReply, sequence));
  for (size_t k = 0; k < count; ++k) writer.WriteRecord(*entries[k]);
  return frame;
}

std::array<uint8_t, kSetNetworkPayloadSize> BuildSetNetworkPayload(const NetParams& params,
                                                                   uint32_t sequence) {
  std::array<uint8_t, kSetNetworkPayloadSize> payload{};
  ByteWriter writer(payload.data(), payload.size());
  writer.WriteRecord(MakeDiscoveryHeader(sizeof(NetParams), kCommandSetNetwork, sequence));
  writer.WriteRecord(params);
  return payload;
}

std::optional<NetParams> ParseSetNetworkRequest(const uint8_t* frame, size_t length,
                                                const DiscoveryHeader& header) {
  // `header` must come from this same frame, as the magic is not tested again here. Bytes after
  // the 168-byte body are tolerated.
  if (header.command != kCommandSetNetwork || header.bodyLength != sizeof(NetParams)) {
    return std::nullopt;
  }
  ByteReader reader(frame, length);
  NetParams params;
  if (!reader.Seek(kDiscoveryBodyOffset) || !reader.ReadRecord(params)) return std::nullopt;
  return params;
}

bool IsLegacyProbe(const uint8_t* frame, size_t length) {
  // Exactly 80 bytes, 14 + 66. This separates it from a full search probe, which is 162 bytes on
  // the wire.
  if (length != kEthernetHeaderSize + kLegacyProbeSize) return false;
  ByteReader reader(frame, length);
  if (reader.Skip(kEthernetHeaderSize) && reader.ZeroBytes(kLegacyProbeSize)) return true;
  // The header may announce a 128-byte body although only 46 bytes follow it; ReadDiscoveryHeader
  // accepts that. The text after the header is not compared.
  std::optional<DiscoveryHeader> header = ReadDiscoveryHeader(frame, length);
  return header && header->command == kCommandSearchProbe;
}

std::vector<uint8_t> BuildLegacyReply(const uint8_t* destination, const uint8_t* source,
                                      const LegacyDeviceInfo& info) {
  std::vector<uint8_t> frame(kLegacyReplyFrameSize, 0);
  ByteWriter writer(frame.data(), frame.size());
  writer.WriteRecord(MakeEthernetHeader(destination, source));
  writer.Seek(kLegacyInfoOffset);
  writer.WriteRecord(info);
  return frame;
}

std::optional<LegacyDeviceInfo> ParseLegacyReply(const uint8_t* frame, size_t length) {
  // The length is the only test, so any 280-byte frame yields a record; the bytes between the
  // Ethernet header and offset 28 are not examined.
  if (length != kLegacyReplyFrameSize) return std::nullopt;
  ByteReader reader(frame, length);
  LegacyDeviceInfo info;
  if (!reader.Seek(kLegacyInfoOffset) || !reader.ReadRecord(info)) return std::nullopt;
  return info;
}

std::array<uint8_t, kChangeIpPayloadSize> BuildChangeIpPayload(std::string_view macText,
                                                               std::string_view ipText,
                                                               std::string_view maskText) {
  ChangeIpPayload body;
  // Clears the lead-in, the tail of each text and the padding, which would otherwise carry stray
  // stack bytes onto the wire.
  std::memset(&body, 0, sizeof body);
  StoreLe(body.command, kChangeIpCommand);
  WriteText(body.macText, macText);
  WriteText(body.ipAddress, ipText);
  WriteText(body.subnetMask, maskText);
  // Left unset because the record written below is exactly as large and covers all of it.
  std::array<uint8_t, kChangeIpPayloadSize> payload;
  ByteWriter writer(payload.data(), payload.size());
  writer.WriteRecord(body);
  return payload;
}

std::optional<ChangeIpRequest> ParseChangeIpFrame(const uint8_t* frame, size_t length) {
  ByteReader reader(frame, length);
  ChangeIpRequest request;
  uint32_t command = 0;
  // The reads must follow the field order, since each one moves the cursor. They start at frame
  // offset 28 (14 + 14) and end at 128 (4 + 3 * 32 further), the shortest frame accepted.
  if (!reader.Skip(kEthernetHeaderSize + offsetof(ChangeIpPayload, command)) ||
      !reader.ReadLe(command) ||
      !ReadTextField<sizeof ChangeIpPayload::macText>(reader, request.macText) ||
      !ReadTextField<sizeof ChangeIpPayload::ipAddress>(reader, request.ipAddress) ||
      !ReadTextField<sizeof ChangeIpPayload::subnetMask>(reader, request.subnetMask)) {
    return std::nullopt;
  }
  // A second cursor is used because the first has already skipped the lead-in.
  ByteReader leadIn(frame, length);
  if (!leadIn.Skip(kEthernetHeaderSize) || !leadIn.ZeroBytes(sizeof ChangeIpPayload::leadIn)) {
    return std::nullopt;
  }
  if (command != kChangeIpCommand) return std::nullopt;
  return request;
}

}  // namespace brenlow
