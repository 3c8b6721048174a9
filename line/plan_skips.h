// The addresses a batch plan passes over, and why: what an operator needs
// to read a plan of four devices that spans "10.83.1.5 – 10.83.1.63".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "line/address_plan.h"
#include "line/line_search.h"

namespace brenlow {

enum class SkipReason {
  kInUse,        // a listed device uses it
  kProbed,       // it answered the ARP probe (AddressPlanRequest::exclude)
  kPcAddress,    // one of the PC's own addresses
  kGateway,      // the gateway given
  kDnsServer,    // the DNS server given
  kSubnetBound,  // the network or broadcast address of the device's subnet
};

struct SkippedAddress {
  uint32_t address = 0;  // host byte order
  SkipReason reason = SkipReason::kInUse;
  std::string mac;  // kInUse: the MAC of the device that uses it
};

// Every address from request.from up to the last planned address that the
// plan did not hand out, in address order, with the first reason that
// applies (the PC's, the gateway, the DNS server, a device's, a probed one,
// else a subnet bound).
std::vector<SkippedAddress> SkippedAddresses(const std::vector<LineDevice>& devices,
                                             const AddressPlanRequest& request,
                                             const std::vector<uint32_t>& pcAddresses,
                                             const AddressPlan& plan);

}  // namespace brenlow
