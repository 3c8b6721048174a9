/*
 * Collects an interface's IPv4 addresses from the kernel's list, in host byte order so that masks
 * apply to them as plain integers.
 */
#include "platform/host/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace brenlow {

uint32_t HostOrderAddress(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return 0;
  sockaddr_in in;
  std::memcpy(&in, address, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

std::vector<Ipv4Subnet> InterfaceIpv4Subnets(const std::string& name) {
  std::vector<Ipv4Subnet> subnets;
  ifaddrs* list = nullptr;
  if (name.empty() || getifaddrs(&list) != 0) return subnets;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface entry without an address, so the pointer is tested before
    // its family.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (entry->ifa_name == nullptr || name != entry->ifa_name) continue;
    subnets.push_back({HostOrderAddress(entry->ifa_addr), HostOrderAddress(entry->ifa_netmask)});
  }
  freeifaddrs(list);
  return subnets;
}

int PrefixLength(uint32_t mask) {
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  return length;
}

}  // namespace brenlow
