// Factory MAC addresses: the next address of a device's class from the
// counter file, and the write of an address into the device.
//
// The counters live in "mac_set.ini" in the executable directory, section
// "number", one key per class of device holding the decimal value of the
// next counter value to hand out. Every write to it is copied to a backup
// file that is never read. An address is the prefix 0A:5C:E1 and three bytes
// of the counter value.
//
// No two allocations may hand out one address, whoever runs them and by
// whichever path they reach the file:
//   - Several processes on one station (the dialog and the command-line
//     tool, or two of either, under one or several accounts) hold an
//     exclusive lock from the read to the write. The lock file is the
//     counter file's real location (symbolic links resolved) plus ".lock",
//     so every path to one file takes the same lock. It is opened without
//     following a link, read-only, and made readable by everyone, so every
//     account that can write the counter file can take the lock.
//   - The counter file is replaced atomically and the new counter value is
//     in the file before the address is handed out, so a crash never loses
//     a counter value that was handed out.
//   - A stored value that is not a plain decimal counter, a path that is no
//     regular file, a file over 1 MiB, with several hard links or that this
//     account may not write, and a lock that stays taken for the wait, all
//     end in "获取MAC地址失败" with the file untouched.
//   - Only the bytes of the counter's value change (mac_counter.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "provisioning/mac_counter.h"

namespace brenlow {

class server;

inline constexpr std::string_view kMacCounterFileName = "mac_set.ini";
inline constexpr std::string_view kMacBackupFileName = "mac_set_bk.ini";
inline constexpr std::string_view kMacLockSuffix = ".lock";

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
  // How long an allocation waits for another one to release the lock.
  std::chrono::milliseconds lockWait{10000};

  // "mac_set.ini" in `executableDirectory`, and DefaultMacBackupPath().
  static MacCounterFiles ForExecutableDirectory(const std::filesystem::path& executableDirectory);
};

// The counter file's real location: symbolic links resolved, also those of
// its folders; for a missing file, the real folder and the file name.
// Nothing, with the reason, when the folder does not exist or the path is a
// link to nothing.
std::optional<std::filesystem::path> RealCounterPath(const std::filesystem::path& counterFile,
                                                     std::string* reason);

// The lock file of a counter file: its real location with ".lock" added.
std::optional<std::filesystem::path> MacLockFile(const std::filesystem::path& counterFile,
                                                 std::string* reason);

// The backup file of this user: $XDG_STATE_HOME/brenlow/mac_set_bk.ini, or
// ~/.local/state/brenlow/mac_set_bk.ini when XDG_STATE_HOME is unset, empty
// or not absolute. Empty when no home directory is known.
std::filesystem::path DefaultMacBackupPath();

// The outcome of one press of "自动": the address to show in the MAC edit
// (nothing when the edit keeps its text) and the message to show (empty for
// none). At most one of the two is set. With kMsgMacAllocationFailed, the
// reason in words for the operator's log (stderr, a detail line); the
// message itself stays the fixed text.
struct MacAllocation {
  std::optional<std::string> macText;
  std::string_view message;
  std::string reason;
};

// Allocates the next address of the class given by `deviceType` and
// `connected` (the control connection's login summary and connected flag):
//   - no class, the lock not taken within `files.lockWait`, or the counter
//     file refused (see above) or not written: kMsgMacAllocationFailed, no
//     address, the file as it was;
//   - counter at or above the class's limit: kMsgMacLimitReached, the file
//     left alone;
//   - hard decoder: nothing shown, nothing written;
//   - otherwise the address of counter value n, after n + 1 has been
//     written to the counter file (and, best effort, to the backup file).
// A missing counter file, section or key reads as 0; the file's other
// bytes are kept. Temporary files that killed allocations left beside the
// counter file are removed. The backup file's folder is created when
// missing; its write is not checked.
MacAllocation AllocateMac(const MacCounterFiles& files, int32_t deviceType, bool connected);

// Writes `macText` (UTF-8, as the MAC edit holds it; not checked for form)
// into the device with SetMac. Returns kMsgSetSucceeded when the device
// accepted it, kMsgSetMacFailed otherwise: refused, no reply, not
// connected, or a text that does not fit the request's 31 bytes of GBK
// text (nothing is sent then, rather than a cut-off address).
std::string_view SubmitMac(server& connection, std::string macText);

}  // namespace brenlow
