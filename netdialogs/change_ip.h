// The procedures of the legacy change-IP dialog (CDlgChangeIP): what it
// shows for a device summary, and its submit, which refuses an unchanged
// address and mask and otherwise broadcasts the 1010-byte legacy change-IP
// payload (built in discovery/frames.h). The dialog and the command-line
// front end call these with their control values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "devices/records.h"
#include "discovery/discovery.h"
#include "netdialogs/dotted_quad.h"
#include "platform/messenger/messenger.h"

namespace brenlow {

inline constexpr std::string_view kChangeIpUnchanged = "请修改后再提交!";
inline constexpr std::string_view kChangeIpSubmitted = "提交成功!";

// What the dialog shows when it opens: the two controls' values from the
// stored texts (0.0.0.0 when a text does not parse) and the MAC text as
// stored (8-bit text, up to its NUL).
struct ChangeIpView {
  uint32_t ipAddress;
  uint32_t subnetMask;
  std::string macText;
};
ChangeIpView ChangeIpInitialView(const LegacyDeviceInfo& summary);

// The submit. When "%d.%d.%d.%d" of both controls equals the summary's
// ipAddress and subnetMask byte for byte, shows "请修改后再提交!" and sends
// nothing. Otherwise the summary takes the new texts (so the next submit
// compares with what was sent), the payload is broadcast from the current
// adapter, `sent` is called (when given) and "提交成功!" is shown. Returns
// whether a frame was sent.
bool SubmitChangeIp(LegacyDeviceInfo& summary, const AddressFields& ipAddress,
                    const AddressFields& subnetMask, Discovery& discovery, Messenger& messenger,
                    const std::function<void()>& sent = {});

}  // namespace brenlow
