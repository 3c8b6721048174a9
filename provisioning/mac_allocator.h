// Factory MAC addresses: the next address of a device's class from the
// counter file, and the write of an address into the device.
//
// The counters live in "mac_set.ini" in the executable directory, section
// "number", one key per class of device holding the decimal value of the
// next counter value to hand out. Every write to it is copied to a backup
// file that is never read. An address is the prefix 0A:5C:E1 and three bytes
// of the counter value.
//
// Several processes on one station (the dialog and the command-line tool,
// or two of either) may allocate at once: each allocation holds an exclusive
// lock on "mac_set.ini.lock" beside the counter file from the read to the
// write, the counter file is replaced atomically, and the new counter value
// is in the file before the address is handed out. So no two allocations
// hand out one address, and a crash never loses a counter value that was
// handed out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

class server;

inline constexpr std::string_view kMacCounterFileName = "mac_set.ini";
inline constexpr std::string_view kMacBackupFileName = "mac_set_bk.ini";
inline constexpr std::string_view kMacLockSuffix = ".lock";
inline constexpr std::string_view kMacCounterSection = "number";

// Messages of the "mac" group.
inline constexpr std::string_view kMsgMacAllocationFailed = "获取MAC地址失败";
inline constexpr std::string_view kMsgMacLimitReached = "达到最大MAC地址";
inline constexpr std::string_view kMsgSetSucceeded = "设置成功";
inline constexpr std::string_view kMsgSetMacFailed = "初始化mac失败";

// Classes of device that have a counter.
enum class MacClass { kIpc, k35XX, kHardDecoder };

// The class of a device by the `deviceType` of its login summary, tested in
// the order 60000-69999 (ipc), 40000-40999, 42000-42999, 41000-41999 (35XX),
// 120000-130000 (hard decoder), bounds included. Nothing for any other code,
// and for every code while the control connection is not connected.
std::optional<MacClass> MacClassOf(int32_t deviceType, bool connected);

// The counter key of a class: "ipc", "35XX", "hard decorder".
std::string_view MacCounterKey(MacClass macClass);

// Counter values below this limit may be handed out; the hard decoder class
// has none (and no address format).
std::optional<uint32_t> MacCounterLimit(MacClass macClass);

// The address for counter value n of the class, in lower-case hex:
// ipc "0A:5C:E1:%02x:%02x:%02x", 35XX "0A:5C:E1:2%x:%02x:%02x", filled with
// n >> 16, bits 8-15 and bits 0-7 of n. Nothing for the hard decoder class.
std::optional<std::string> FormatFactoryMac(MacClass macClass, uint32_t n);

// Where the counters live.
struct MacCounterFiles {
  std::filesystem::path counterFile;  // read and written
  std::filesystem::path backupFile;   // written only; empty: no backup

  // "mac_set.ini" in `executableDirectory`, and DefaultMacBackupPath().
  static MacCounterFiles ForExecutableDirectory(const std::filesystem::path& executableDirectory);

  // The lock file beside the counter file: its path with ".lock" added.
  std::filesystem::path LockFile() const;
};

// The backup file of this user: $XDG_STATE_HOME/brenlow/mac_set_bk.ini, or
// ~/.local/state/brenlow/mac_set_bk.ini when XDG_STATE_HOME is unset, empty
// or not absolute. Empty when no home directory is known.
std::filesystem::path DefaultMacBackupPath();

// The outcome of one press of "自动": the address to show in the MAC edit
// (nothing when the edit keeps its text) and the message to show (empty for
// none). At most one of the two is set.
struct MacAllocation {
  std::optional<std::string> macText;
  std::string_view message;
};

// Allocates the next address of the class given by `deviceType` and
// `connected` (the control connection's login summary and connected flag):
//   - no class, or the counter file cannot be locked, read or written:
//     kMsgMacAllocationFailed, no address;
//   - counter at or above the class's limit: kMsgMacLimitReached, the file
//     left alone;
//   - hard decoder: nothing shown, nothing written;
//   - otherwise the address of counter value n, after n + 1 has been
//     written to the counter file (and, best effort, to the backup file).
// A missing counter file, section or key reads as 0; the file's other
// content is kept. The backup file's folder is created when missing.
MacAllocation AllocateMac(const MacCounterFiles& files, int32_t deviceType, bool connected);

// Writes `macText` (UTF-8, as the MAC edit holds it; not checked for form)
// into the device with SetMac. Returns kMsgSetSucceeded when the device
// accepted it, kMsgSetMacFailed otherwise: refused, no reply, not
// connected, or a text that does not fit the request's 31 bytes of GBK
// text (nothing is sent then, rather than a cut-off address).
std::string_view SubmitMac(server& connection, std::string macText);

}  // namespace brenlow
