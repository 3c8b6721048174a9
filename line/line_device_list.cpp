/*
 * Decides what a repeated reply adds to a device already listed: AnswersDiffer compares the
 * settings as text, and MergeRepeat records a new adapter name and at most one differing reply.
 */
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
  // One legacy side is enough to stop here; otherwise a unit answering both probes could pass for
  // two.
  if (aLegacy || bLegacy) return false;
  return ReadText(x.gateway) != ReadText(y.gateway) ||
         ReadText(x.dnsServer) != ReadText(y.dnsServer);
}

bool MergeRepeat(LineDevice& device, const DeviceEntry& entry, bool legacy,
                 const std::string& adapterName, bool changeSent) {
  const bool newAdapter = std::find(device.adapters.begin(), device.adapters.end(), adapterName) ==
                          device.adapters.end();
  // Compared with the first reply only; once `otherAnswer` is set, a third set of settings is
  // ignored.
  const bool secondUnit = !device.DuplicateMac() && !changeSent &&
                          AnswersDiffer(device.entry, device.legacy, entry, legacy);
  // Both allocations before the device changes: a failed one leaves it as
  // it was.
  std::shared_ptr<const DeviceEntry> other =
      secondUnit ? std::make_shared<const DeviceEntry>(entry) : nullptr;
  if (newAdapter) device.adapters.push_back(adapterName);
  // Moving the pointer cannot throw, so nothing fails after the adapter is added.
  if (secondUnit) device.otherAnswer = std::move(other);
  return newAdapter || secondUnit;
}

}  // namespace brenlow
