// The IPv4 addresses of a network interface, each with its mask, as the
// kernel has them now (getifaddrs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;

namespace brenlow {

// An IPv4 address and mask of an adapter, host byte order.
struct Ipv4Subnet {
  uint32_t address;
  uint32_t mask;
  bool Contains(uint32_t host) const { return (host & mask) == (address & mask); }
};

// Each IPv4 address of the interface `name` with its mask (0 when the
// kernel gives none), in the kernel's order; empty when the interface has
// none, does not exist or the addresses cannot be read.
std::vector<Ipv4Subnet> InterfaceIpv4Subnets(const std::string& name);

// The IPv4 address of a socket address, host byte order; 0 when it is
// null or not IPv4 (libpcap's and getifaddrs' lists hold both).
uint32_t HostOrderAddress(const sockaddr* address);

// The prefix length of a mask: its leading one bits ("255.255.255.0" is 24).
// A mask that is not contiguous counts up to its first zero bit.
int PrefixLength(uint32_t mask);

}  // namespace brenlow
