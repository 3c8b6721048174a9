// The legacy gateway lookup: a legacy search reply has no gateway field, so
// before its entry is added the device is asked over a short control
// connection (Connect, GetNetworkConfig, Disconnect) and the gateway text at
// offset 68 of the reply goes into entry.netParams.gateway.
//
// The login sends the password in the clear and the address comes from an
// unauthenticated broadcast reply, so the lookup connects only to a
// well-formed dotted-decimal IPv4 address that lies inside one of the
// current adapter's own IPv4 subnets (and is neither that subnet's network
// nor its broadcast address). Any other address is skipped and the gateway
// stays empty.
//
// Runs on the packet library's capture thread, blocking it for the waits of
// the control connection (up to 5 s connect + 3 x 2 s replies).
#pragma once

#include <string_view>
#include <vector>

#include "control/credentials.h"
#include "control/timeouts.h"
#include "devices/records.h"
#include "discovery/discovery.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

// True when `address` is strict dotted-decimal IPv4 inside one of `subnets`,
// and not the network or broadcast address of a subnet with a mask shorter
// than /31.
bool IsOnLinkAddress(std::string_view address, const std::vector<Ipv4Subnet>& subnets);

// Looks the device of `info` up on port 5198 and fills the gateway of
// `entry` when the read succeeds. `subnets`: the capturing adapter's own
// IPv4 subnets. No result; nothing is shown.
void LookUpLegacyGateway(DeviceEntry& entry, const LegacyDeviceInfo& info,
                         const std::vector<Ipv4Subnet>& subnets, const Credentials& credentials,
                         const ControlTimeouts& timeouts = ControlTimeouts::Production());

// The legacy step for discovery.SetLegacyStep: looks up each legacy reply
// with the subnets of discovery's current adapter at that moment (none when
// there is no current adapter, so nothing is looked up). `discovery` must
// outlive the step.
Discovery::LegacyStep MakeLegacyGatewayStep(
    const Discovery& discovery, Credentials credentials,
    ControlTimeouts timeouts = ControlTimeouts::Production());

}  // namespace brenlow
