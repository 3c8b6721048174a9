/*
 * Turns a legacy device's stored texts into control values, and on submit formats the controls'
 * bytes back into text to compare, store and broadcast. The frame goes to the broadcast MAC, so
 * the MAC text inside the payload names the device.
 */
#include "netdialogs/change_ip.h"

#include "platform/text/fixed_text.h"

namespace brenlow {

ChangeIpView ChangeIpInitialView(const LegacyDeviceInfo& summary) {
  return {AddressValueOf(ReadText(summary.ipAddress)), AddressValueOf(ReadText(summary.subnetMask)),
          ReadText(summary.macText)};
}

bool SubmitChangeIp(LegacyDeviceInfo& summary, const AddressFields& ipAddress,
                    const AddressFields& subnetMask, Discovery& discovery, Messenger& messenger,
                    const std::function<void()>& sent) {
  std::string ipText = FormatAddress(ipAddress);
  std::string maskText = FormatAddress(subnetMask);
  if (ipText == ReadText(summary.ipAddress) && maskText == ReadText(summary.subnetMask)) {
    messenger.Inform(kChangeIpUnchanged);
    return false;
  }
  OverwriteText(summary.ipAddress, ipText);
  OverwriteText(summary.subnetMask, maskText);
  auto payload = BuildChangeIpPayload(ReadText(summary.macText), ipText, maskText);
  discovery.SendFromCurrentAdapter(kBroadcastMac, payload.data(), payload.size());
  if (sent) sent();
  messenger.Inform(kChangeIpSubmitted);
  return true;
}

}  // namespace brenlow
