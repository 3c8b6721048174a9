#include "line/line_device_list.h"

#include <algorithm>

#include "platform/text/fixed_text.h"

namespace brenlow {

bool AnswersDiffer(const DeviceEntry& a, bool aLegacy, const DeviceEntry& b, bool bLegacy) {
  const NetParams& x = a.netParams;
  const NetParams& y = b.netParams;
  if (ReadText(x.ipAddress) != ReadText(y.ipAddress) ||
      ReadText(x.subnetMask) != ReadText(y.subnetMask)) {
    return true;
  }
  if (aLegacy || bLegacy) return false;
  return ReadText(x.gateway) != ReadText(y.gateway) ||
         ReadText(x.dnsServer) != ReadText(y.dnsServer);
}

bool MergeRepeat(LineDevice& device, const DeviceEntry& entry, bool legacy,
                 const std::string& adapterName, bool changeSent) {
  bool changed = false;
  if (std::find(device.adapters.begin(), device.adapters.end(), adapterName) ==
      device.adapters.end()) {
    device.adapters.push_back(adapterName);
    changed = true;
  }
  if (!device.duplicateMac && !changeSent &&
      AnswersDiffer(device.entry, device.legacy, entry, legacy)) {
    device.duplicateMac = true;
    device.otherAnswer = entry;
    changed = true;
  }
  return changed;
}

}  // namespace brenlow
