// Whether this process may capture raw frames (CAP_NET_RAW), and the
// command that grants the right to an executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// The effective capability set from the text of /proc/<pid>/status (its
// "CapEff:" line, hexadecimal); nothing when the line is missing or malformed.
std::optional<uint64_t> ParseEffectiveCapabilities(std::string_view statusText);
inline constexpr int kCapNetRaw = 13;

// Why this process may capture, or that it may not.
enum class CaptureRight { kCapability, kRoot, kMissing };
// kCapability when the effective set holds CAP_NET_RAW; without a readable
// set, kRoot for effective user 0 (the kernel grants root every
// capability); kMissing otherwise. Root whose effective set lacks
// CAP_NET_RAW (a restricted container) cannot capture and gets kMissing.
CaptureRight CaptureRightFrom(std::optional<uint64_t> effectiveCapabilities, unsigned effectiveUid);

// This process's right now: /proc/self/status and the effective user.
CaptureRight ProcessCaptureRight();

// The command that grants the capture right to an executable.
std::string SetcapCommand(const std::string& executablePath);

}  // namespace brenlow
