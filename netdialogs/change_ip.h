// The procedures of the legacy change-IP dialog (CDlgChangeIP): what it
// shows for a device summary, and its submit, which refuses an unchanged
// address and mask and otherwise broadcasts the 1010-byte legacy change-IP
// payload. The dialog and the command-line front end call these with their
// control values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/records.h"
#include "discovery/discovery.h"
#include "platform/messenger/messenger.h"
#include "netdialogs/dotted_quad.h"

namespace brenlow {

inline constexpr size_t kChangeIpPayloadSize = 1010;  // 1024 bytes on the wire
inline constexpr uint32_t kChangeIpCommand = 1;
inline constexpr std::string_view kChangeIpUnchanged = "请修改后再提交!";
inline constexpr std::string_view kChangeIpSubmitted = "提交成功!";

// Layout of the payload after the Ethernet header (frame offset = payload
// offset + 14). Every text is NUL-terminated and zero-padded.
struct ChangeIpPayload {
  uint8_t leadIn[14];     // 0: zero
  uint8_t command[4];     // 14: 1, little-endian uint32 (unaligned, so kept as bytes)
  char macText[32];       // 18: identifies the device that takes the addresses
  char ipAddress[32];     // 50: "%d.%d.%d.%d"
  char subnetMask[32];    // 82: "%d.%d.%d.%d"
  uint8_t padding[896];   // 114: zero
};
static_assert(sizeof(ChangeIpPayload) == kChangeIpPayloadSize);
static_assert(offsetof(ChangeIpPayload, command) == 14);
static_assert(offsetof(ChangeIpPayload, macText) == 18);
static_assert(offsetof(ChangeIpPayload, ipAddress) == 50);
static_assert(offsetof(ChangeIpPayload, subnetMask) == 82);
static_assert(offsetof(ChangeIpPayload, padding) == 114);

// What the dialog shows when it opens: the two controls' values from the
// stored texts (0.0.0.0 when a text does not parse) and the MAC text as
// stored (8-bit text, up to its NUL).
struct ChangeIpView {
  uint32_t ipAddress;
  uint32_t subnetMask;
  std::string macText;
};
ChangeIpView ChangeIpInitialView(const LegacyDeviceInfo& summary);

std::array<uint8_t, kChangeIpPayloadSize> BuildChangeIpPayload(std::string_view macText,
                                                               std::string_view ipText,
                                                               std::string_view maskText);

// The submit. When "%d.%d.%d.%d" of both controls equals the summary's
// ipAddress and subnetMask byte for byte, shows "请修改后再提交!" and sends
// nothing. Otherwise the summary takes the new texts (so the next submit
// compares with what was sent), the payload is broadcast from the current
// adapter and "提交成功!" is shown. Returns whether a frame was sent.
bool SubmitChangeIp(LegacyDeviceInfo& summary, const AddressFields& ipAddress,
                    const AddressFields& subnetMask, Discovery& discovery, Messenger& messenger);

}  // namespace brenlow
