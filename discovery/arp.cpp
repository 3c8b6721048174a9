/*
 * Converts ARP packets between the ArpPacket struct and their wire bytes, alone or inside an
 * Ethernet frame. All building goes through WriteArpPacket and all parsing through ReadArpPacket,
 * so the field order of the two must stay identical. The probe and reply helpers only fill the
 * struct.
 */
#include "discovery/arp.h"

#include "discovery/frames.h"

namespace brenlow {

namespace {

constexpr uint16_t kHardwareEthernet = 1;
constexpr uint16_t kProtocolIpv4 = 0x0800;

}  // namespace

bool WriteArpPacket(ByteWriter& writer, const ArpPacket& packet) {
  writer.WriteBe(kHardwareEthernet);
  writer.WriteBe(kProtocolIpv4);
  // The argument's type sets the field's width: a plain 6 would be an int, not the single byte the
  // layout has here.
  writer.WriteBe(uint8_t{6});
  writer.WriteBe(uint8_t{4});
  writer.WriteBe(packet.operation);
  writer.WriteBytes(packet.senderMac.data(), 6);
  writer.WriteBe(packet.senderIp);
  writer.WriteBytes(packet.targetMac.data(), 6);
  writer.WriteBe(packet.targetIp);
  return writer.Ok();
}

std::optional<ArpPacket> ReadArpPacket(ByteReader& reader) {
  // Short input is refused before anything is read; a packet refused by the check below has
  // already moved the cursor past its 28 bytes.
  if (reader.Remaining() < kArpPacketSize) return std::nullopt;
  uint16_t hardware = 0, protocol = 0;
  uint8_t hardwareLength = 0, protocolLength = 0;
  ArpPacket packet;
  reader.ReadBe(hardware);
  reader.ReadBe(protocol);
  reader.ReadBe(hardwareLength);
  reader.ReadBe(protocolLength);
  reader.ReadBe(packet.operation);
  reader.ReadBytes(packet.senderMac.data(), 6);
  reader.ReadBe(packet.senderIp);
  reader.ReadBytes(packet.targetMac.data(), 6);
  reader.ReadBe(packet.targetIp);
  if (!reader.Ok() || hardware != kHardwareEthernet || protocol != kProtocolIpv4 ||
      hardwareLength != 6 || protocolLength != 4) {
    return std::nullopt;
  }
  return packet;
}

std::vector<uint8_t> BuildArpPacket(const ArpPacket& packet) {
  std::vector<uint8_t> bytes(kArpPacketSize);
  // The buffer is exactly one packet long, so the write fits and its result needs no check.
  ByteWriter writer(bytes.data(), bytes.size());
  WriteArpPacket(writer, packet);
  return bytes;
}

std::vector<uint8_t> BuildArpFrame(const MacAddress& destination, const MacAddress& source,
                                   const ArpPacket& packet) {
  std::vector<uint8_t> frame(kEthernetHeaderSize + kArpPacketSize);
  ByteWriter writer(frame.data(), frame.size());
  writer.WriteBytes(destination.data(), 6);
  writer.WriteBytes(source.data(), 6);
  writer.WriteBe(kEtherTypeArp);
  WriteArpPacket(writer, packet);
  return frame;
}

// Needs at least 14 + 28 = 42 bytes. Longer frames pass, so a frame padded to 60 bytes is
// accepted.
bool IsArpFrame(const uint8_t* frame, size_t length) {
  ByteReader reader(frame, length);
  uint16_t type = 0;
  return reader.Skip(12) && reader.ReadBe(type) && type == kEtherTypeArp &&
         reader.Remaining() >= kArpPacketSize;
}

std::optional<ArpPacket> ParseArpFrame(const uint8_t* frame, size_t length) {
  if (!IsArpFrame(frame, length)) return std::nullopt;
  ByteReader reader(frame, length);
  reader.Skip(kEthernetHeaderSize);
  return ReadArpPacket(reader);
}

ArpPacket ArpProbe(const MacAddress& sender, uint32_t target) {
  ArpPacket probe;
  probe.operation = kArpRequest;
  probe.senderMac = sender;
  probe.targetIp = target;
  return probe;
}

ArpPacket ArpReplyTo(const ArpPacket& request, const MacAddress& own) {
  ArpPacket reply;
  reply.operation = kArpReply;
  reply.senderMac = own;
  reply.senderIp = request.targetIp;
  reply.targetMac = request.senderMac;
  reply.targetIp = request.senderIp;
  return reply;
}

std::vector<uint8_t> BuildArpProbe(const uint8_t* senderMac, uint32_t target) {
  return BuildArpPacket(ArpProbe(MacAddress::FromBytes(senderMac), target));
}

}  // namespace brenlow
