// The procedures of the network settings dialog (CDlgNetSet): what it shows
// for a device record, and its submit, which writes the four addresses into
// the record's NetParams and sends the set-network request (command 2) to
// the device's MAC address. The dialog and the command-line front end call
// these with their control values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "devices/records.h"
#include "discovery/discovery.h"
#include "netdialogs/dotted_quad.h"
#include "platform/messenger/messenger.h"

namespace brenlow {

inline constexpr std::string_view kNetSetSubmitted = "提交成功,";

// The four address controls of the dialog, in the order they are filled and
// read: 1004 IP address, 1005 subnet mask, 1007 gateway, 1006 DNS server.
struct NetSetAddresses {
  AddressFields ipAddress;
  AddressFields subnetMask;
  AddressFields gateway;
  AddressFields dnsServer;
};

// What the dialog shows when it opens: each control's 32-bit value from its
// stored text (0.0.0.0 when the text does not parse) and the MAC address as
// "%02x-%02x-%02x-%02x-%02x-%02x".
struct NetSetView {
  uint32_t ipAddress;
  uint32_t subnetMask;
  uint32_t gateway;
  uint32_t dnsServer;
  std::string macText;
};
NetSetView NetSetInitialView(const DeviceEntry& device);

// Writes each address as "%d.%d.%d.%d" over the start of its 32-byte text
// field, NUL included; the bytes after that NUL keep what they held.
void WriteNetSetAddresses(NetParams& params, const NetSetAddresses& addresses);

// The submit: writes the addresses into `device.netParams`, sends the
// request to the device's MAC from the current adapter with the next
// sequence number, calls `sent` (when given) and shows "提交成功,". Nothing
// is validated and the send result is not examined.
void SubmitNetSet(DeviceEntry& device, const NetSetAddresses& addresses, Discovery& discovery,
                  Messenger& messenger, const std::function<void()>& sent = {});

}  // namespace brenlow
