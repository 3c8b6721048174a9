#include "netdialogs/change_ip.h"

#include <cstring>

#include "platform/text/fixed_text.h"

namespace brenlow {

ChangeIpView ChangeIpInitialView(const LegacyDeviceInfo& summary) {
  return {AddressValueOf(ReadText(summary.ipAddress)), AddressValueOf(ReadText(summary.subnetMask)),
          ReadText(summary.macText)};
}

std::array<uint8_t, kChangeIpPayloadSize> BuildChangeIpPayload(std::string_view macText,
                                                               std::string_view ipText,
                                                               std::string_view maskText) {
  ChangeIpPayload body;
  std::memset(&body, 0, sizeof body);
  std::memcpy(body.command, &kChangeIpCommand, sizeof body.command);
  WriteText(body.macText, macText);
  WriteText(body.ipAddress, ipText);
  WriteText(body.subnetMask, maskText);
  std::array<uint8_t, kChangeIpPayloadSize> payload;
  std::memcpy(payload.data(), &body, sizeof body);
  return payload;
}

bool SubmitChangeIp(LegacyDeviceInfo& summary, const AddressFields& ipAddress,
                    const AddressFields& subnetMask, Discovery& discovery, Messenger& messenger) {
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
  messenger.Inform(kChangeIpSubmitted);
  return true;
}

}  // namespace brenlow
