// The link of a network interface as the kernel shows it in
// /sys/class/net/<name>, and what it means for carrying frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brenlow {

// A file that is missing or cannot be read (the kernel refuses to read
// carrier and speed of an interface that is switched off) leaves its field
// unknown.
struct LinkState {
  std::string operState = "unknown";  // operstate: "up", "down", "dormant", ..., or "unknown"
  std::optional<bool> adminUp;        // IFF_UP of flags: switched on by the administrator
  std::optional<bool> carrier;        // carrier: a link partner is there
  std::optional<int64_t> speedMbps;   // speed; unknown also when the driver says -1
  // The interface's directory exists (unknown when its parent, sysfs
  // itself, cannot be seen either).
  std::optional<bool> present = std::nullopt;
};

// Reads the link from an interface's sysfs directory.
LinkState ReadLinkState(const std::filesystem::path& interfaceDirectory);

// The link of the interface `name` now. A name that is not a single path
// component (empty, ".", "..", or with a '/') is never looked up: the
// result is all unknown and not present.
LinkState InterfaceLinkState(const std::string& name);

// Whether a link can carry frames, as the kernel's IFF_RUNNING has it.
enum class LinkUse {
  kUp,         // switched on, operational (operstate "up", or "unknown" for a
               // driver that keeps none)
  kDown,       // switched off, or the interface is gone
  kNoCarrier,  // switched on, but not operational (no cable, peer down, dormant)
  kUnknown,    // the flags could not be read
};
LinkUse LinkUseOf(const LinkState& link);

}  // namespace brenlow
