// ARP for IPv4 over Ethernet (RFC 826), the builder beside its parser. The
// address-plan runner probes the addresses it would hand out with it and
// the simulated devices answer those probes with it; neither reads or
// writes an ARP byte anywhere else.
//
// The 28-byte packet after the Ethernet header, integers big-endian:
//    0  hardware type, 1 (Ethernet)      2  protocol type, 0x0800 (IPv4)
//    4  hardware address length, 6       5  protocol address length, 4
//    6  operation, 1 request, 2 reply    8  sender MAC
//   14  sender IPv4 address             18  target MAC
//   24  target IPv4 address
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "devices/addresses.h"
#include "platform/bytes/byte_cursor.h"

namespace brenlow {

inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr size_t kArpPacketSize = 28;

inline constexpr uint16_t kArpRequest = 1;
inline constexpr uint16_t kArpReply = 2;

// One ARP packet's fields as values; addresses in host order.
struct ArpPacket {
  uint16_t operation = kArpRequest;  // kArpRequest, kArpReply or any other code read
  MacAddress senderMac{};
  uint32_t senderIp = 0;
  MacAddress targetMac{};
  uint32_t targetIp = 0;
};

// Writes the 28 bytes at the cursor; false (and the cursor failed) when
// they do not fit.
bool WriteArpPacket(ByteWriter& writer, const ArpPacket& packet);
// Reads 28 bytes at the cursor. std::nullopt when fewer remain, or when the
// hardware type, protocol type or address lengths are not Ethernet's and
// IPv4's; any operation code is taken.
std::optional<ArpPacket> ReadArpPacket(ByteReader& reader);

// The packet alone, the payload after a 14-byte Ethernet header.
std::vector<uint8_t> BuildArpPacket(const ArpPacket& packet);
// A whole frame from the destination MAC on: header with type 0x0806, packet.
std::vector<uint8_t> BuildArpFrame(const MacAddress& destination, const MacAddress& source,
                                   const ArpPacket& packet);

// True when the frame has type 0x0806 and room for a whole packet.
bool IsArpFrame(const uint8_t* frame, size_t length);
// The packet of an ARP frame, or std::nullopt (see IsArpFrame, ReadArpPacket).
std::optional<ArpPacket> ParseArpFrame(const uint8_t* frame, size_t length);

// The probe of RFC 5227 for `target` from `sender`: a request with sender
// address 0.0.0.0 and target hardware address zero, which no host takes
// into its ARP cache.
ArpPacket ArpProbe(const MacAddress& sender, uint32_t target);
// The answer of the station `own` to `request`: a reply from `own` at the
// address asked for, to the asker's hardware and protocol address.
ArpPacket ArpReplyTo(const ArpPacket& request, const MacAddress& own);

// BuildArpPacket(ArpProbe(...)) for a MAC held as a record's 6-byte field.
std::vector<uint8_t> BuildArpProbe(const uint8_t* senderMac, uint32_t target);

}  // namespace brenlow
