/*
 * Fills the network dialog from a device record and carries its submit back to the device. The
 * record's NetParams text fields serve both directions: opening the dialog parses them into
 * address values, and submitting overwrites them with formatted text from which the request is
 * then built.
 */
#include "netdialogs/net_set.h"

#include "platform/text/fixed_text.h"

namespace brenlow {

NetSetView NetSetInitialView(const DeviceEntry& device) {
  const NetParams& p = device.netParams;
  return {AddressValueOf(ReadText(p.ipAddress)), AddressValueOf(ReadText(p.subnetMask)),
          AddressValueOf(ReadText(p.gateway)), AddressValueOf(ReadText(p.dnsServer)),
          FormatMac(device.macAddress, '-')};
}

void WriteNetSetAddresses(NetParams& params, const NetSetAddresses& addresses) {
  OverwriteText(params.ipAddress, FormatAddress(addresses.ipAddress));
  OverwriteText(params.subnetMask, FormatAddress(addresses.subnetMask));
  OverwriteText(params.gateway, FormatAddress(addresses.gateway));
  OverwriteText(params.dnsServer, FormatAddress(addresses.dnsServer));
}

void SubmitNetSet(DeviceEntry& device, const NetSetAddresses& addresses, Discovery& discovery,
                  Messenger& messenger, const std::function<void()>& sent) {
  // The payload is built from device.netParams, not from `addresses`, so this write has to come
  // first.
  WriteNetSetAddresses(device.netParams, addresses);
  auto payload = BuildSetNetworkPayload(device.netParams, discovery.NextSequence());
  discovery.SendFromCurrentAdapter(device.macAddress, payload.data(), payload.size());
  if (sent) sent();
  messenger.Inform(kNetSetSubmitted);
}

}  // namespace brenlow
