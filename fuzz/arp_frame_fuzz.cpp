// ARP frames as a capture hands them to the address-plan runner and the
// simulated devices. A frame the parser takes must build back to the same
// 42 bytes; one it refuses must not be a whole IPv4-over-Ethernet packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "devices/addresses.h"
#include "discovery/arp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow;
  // An exact-size copy, so a read past the frame's end is caught.
  const std::vector<uint8_t> frame(data, data + size);
  const std::optional<ArpPacket> packet = ParseArpFrame(frame.data(), frame.size());
  if (!packet) {
    static constexpr uint8_t kEthernetIpv4[6] = {0x00, 0x01, 0x08, 0x00, 6, 4};
    if (IsArpFrame(frame.data(), frame.size()) &&
        std::memcmp(frame.data() + 14, kEthernetIpv4, sizeof kEthernetIpv4) == 0) {
      __builtin_trap();
    }
    return 0;
  }
  const std::vector<uint8_t> rebuilt = BuildArpFrame(
      MacAddress::FromBytes(frame.data()), MacAddress::FromBytes(frame.data() + 6), *packet);
  if (rebuilt.size() != 42 || std::memcmp(rebuilt.data(), frame.data(), 42) != 0) __builtin_trap();
  const ArpPacket reply = ArpReplyTo(*packet, packet->targetMac);
  if (reply.senderIp != packet->targetIp || reply.targetMac != packet->senderMac) __builtin_trap();
  return 0;
}
