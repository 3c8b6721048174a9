/*
 * Packs IPv4 subnets into the libraryData2 bytes of an adapter record and unpacks them, both
 * capped at kMaxAdapterSubnets.
 */
#include <cstring>

#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

std::vector<Ipv4Subnet> AdapterSubnets(const AdapterInfo& adapter) {
  std::vector<Ipv4Subnet> subnets;
  int count = adapter.libraryData2[0];
  if (count > kMaxAdapterSubnets) count = kMaxAdapterSubnets;
  for (int i = 0; i < count; ++i) {
    Ipv4Subnet s;
    // The pairs start at offset 2, so memcpy avoids unaligned access; the last, i = 14, fills
    // bytes 114 to 121 of the 122.
    std::memcpy(&s.address, adapter.libraryData2 + 2 + i * 8, 4);
    std::memcpy(&s.mask, adapter.libraryData2 + 2 + i * 8 + 4, 4);
    subnets.push_back(s);
  }
  return subnets;
}

void SetAdapterSubnets(AdapterInfo& adapter, const std::vector<Ipv4Subnet>& subnets) {
  // Clears old pairs that a shorter list would leave behind.
  std::memset(adapter.libraryData2, 0, sizeof adapter.libraryData2);
  size_t count = subnets.size() < kMaxAdapterSubnets ? subnets.size() : kMaxAdapterSubnets;
  adapter.libraryData2[0] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(adapter.libraryData2 + 2 + i * 8, &subnets[i].address, 4);
    std::memcpy(adapter.libraryData2 + 2 + i * 8 + 4, &subnets[i].mask, 4);
  }
}

}  // namespace brenlow
