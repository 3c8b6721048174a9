#include "discovery/legacy_gateway.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "control/blocks.h"
#include "control/records.h"
#include "control/server.h"
#include "platform/text/fixed_text.h"
#include "platform/sockets/socket_layer.h"

namespace brenlow {

bool IsOnLinkAddress(std::string_view address, const std::vector<Ipv4Subnet>& subnets) {
  uint32_t host = 0;
  if (!sockets::ParseIpv4(address, host)) return false;
  for (const Ipv4Subnet& subnet : subnets) {
    if (subnet.mask == 0 || !subnet.Contains(host)) continue;
    // On /31 and /32 every address is a host; below that the all-zeros and
    // all-ones host parts are the network and broadcast addresses.
    const uint32_t hostPart = host & ~subnet.mask;
    if ((~subnet.mask) > 1 && (hostPart == 0 || hostPart == ~subnet.mask)) continue;
    return true;
  }
  return false;
}

void LookUpLegacyGateway(DeviceEntry& entry, const LegacyDeviceInfo& info,
                         const std::vector<Ipv4Subnet>& subnets, const Credentials& credentials,
                         const ControlTimeouts& timeouts) {
  const std::string address = ReadText(info.ipAddress);
  if (!IsOnLinkAddress(address, subnets)) return;

  // The device's own control port is ignored: legacy devices listen on 5198.
  boost::shared_ptr<server> connection =
      server::Create(address, static_cast<uint16_t>(kControlPort), credentials, timeouts);
  if (!connection->Connect()) return;

  uint8_t config[kNetworkConfigSize] = {};
  if (connection->GetNetworkConfig(config)) {
    // The text ends at its NUL (the buffer was zeroed, so a short reply ends
    // it early) and is cut to 31 characters to fit the field.
    WriteText(entry.netParams.gateway, NetworkConfigGateway(config, sizeof config));
  }
  connection->Disconnect();
}

Discovery::LegacyStep MakeLegacyGatewayStep(const Discovery& discovery, Credentials credentials,
                                            ControlTimeouts timeouts) {
  return [&discovery, credentials = std::move(credentials), timeouts](
             DeviceEntry& entry, const LegacyDeviceInfo& info) {
    const AdapterInfo* adapter = discovery.CurrentAdapterInfo();
    if (adapter == nullptr) return;
    LookUpLegacyGateway(entry, info, AdapterSubnets(*adapter), credentials, timeouts);
  };
}

}  // namespace brenlow
