#include "provisioning/mac_allocator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/server.h"
#include "platform/host/exclusive_file_lock.h"
#include "platform/ini/file_replace.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/state_folder.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {
namespace {

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

MacAllocation Refused(std::string reason) {
  return {std::nullopt, kMsgMacAllocationFailed, std::move(reason)};
}

// Why an existing counter file must not be replaced, or empty when it may.
std::string WhyNotReplaceable(const std::filesystem::path& file, const struct stat& st) {
  if (st.st_nlink > 1) {
    // A replacement would leave the other names with the old counter.
    return file.string() + " has " + std::to_string(st.st_nlink) + " hard links";
  }
  // Root may write anything: a file without any write bit is read-only by
  // intent.
  if ((st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
    return file.string() + " is not writable by this account";
  }
  return {};
}

// Creates the missing folders of `directory`, private to the user as state
// folders are meant to be.
void CreateStateFolders(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& part : directory) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);  // EEXIST and other errors: the write reports
  }
}

}  // namespace

std::optional<MacClass> MacClassOf(int32_t deviceType, bool connected) {
  if (!connected) return std::nullopt;
  auto in = [deviceType](int32_t low, int32_t high) {
    return deviceType >= low && deviceType <= high;
  };
  if (in(60000, 69999)) return MacClass::kIpc;
  if (in(40000, 40999) || in(42000, 42999) || in(41000, 41999)) return MacClass::k35XX;
  if (in(120000, 130000)) return MacClass::kHardDecoder;
  return std::nullopt;
}

std::string_view MacCounterKey(MacClass macClass) {
  switch (macClass) {
    case MacClass::kIpc:
      return "ipc";
    case MacClass::k35XX:
      return "35XX";
    case MacClass::kHardDecoder:
      return "hard decorder";
  }
  return {};
}

std::optional<uint32_t> MacCounterLimit(MacClass macClass) {
  switch (macClass) {
    case MacClass::kIpc:
      return 2000000;
    case MacClass::k35XX:
      return 500000;
    case MacClass::kHardDecoder:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> FormatFactoryMac(MacClass macClass, uint32_t n) {
  const char* format = nullptr;
  switch (macClass) {
    case MacClass::kIpc:
      format = "0A:5C:E1:%02x:%02x:%02x";
      break;
    // The fourth byte is the digit 2 and one hex digit: 0x20 to 0x27 for the
    // counter range, apart from the ipc addresses (0x00 to 0x1e).
    case MacClass::k35XX:
      format = "0A:5C:E1:2%x:%02x:%02x";
      break;
    case MacClass::kHardDecoder:
      return std::nullopt;
  }
  char text[32];
  std::snprintf(text, sizeof text, format, n >> 16, (n >> 8) & 0xFFu, n & 0xFFu);
  return std::string(text);
}

MacCounterFiles MacCounterFiles::ForExecutableDirectory(
    const std::filesystem::path& executableDirectory) {
  return {executableDirectory / kMacCounterFileName, DefaultMacBackupPath()};
}

std::optional<std::filesystem::path> RealCounterPath(const std::filesystem::path& counterFile,
                                                     std::string* reason) {
  auto fail = [reason](std::string text) {
    if (reason != nullptr) *reason = std::move(text);
    return std::nullopt;
  };
  struct stat st {};
  if (::lstat(counterFile.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(ErrnoText("cannot examine " + counterFile.string(), errno));
    std::filesystem::path folder = counterFile.parent_path();
    if (folder.empty()) folder = ".";
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) return fail(ErrnoText("no folder " + folder.string(), errno));
    std::filesystem::path result = std::filesystem::path(real) / counterFile.filename();
    std::free(real);
    return result;
  }
  char* real = ::realpath(counterFile.c_str(), nullptr);
  if (real == nullptr) {
    return fail(ErrnoText("cannot resolve " + counterFile.string() +
                              (S_ISLNK(st.st_mode) ? " (a link to nothing?)" : ""),
                          errno));
  }
  std::filesystem::path result(real);
  std::free(real);
  return result;
}

std::optional<std::filesystem::path> MacLockFile(const std::filesystem::path& counterFile,
                                                 std::string* reason) {
  std::optional<std::filesystem::path> real = RealCounterPath(counterFile, reason);
  if (real) *real += kMacLockSuffix;
  return real;
}

std::filesystem::path DefaultMacBackupPath() {
  std::filesystem::path state = StateFolder();
  if (state.empty()) return {};
  return state / kMacBackupFileName;
}

MacAllocation AllocateMac(const MacCounterFiles& files, int32_t deviceType, bool connected) {
  std::optional<MacClass> macClass = MacClassOf(deviceType, connected);
  if (!macClass) {
    return Refused(connected ? "device type " + std::to_string(deviceType) + " has no MAC class"
                             : std::string("the device is not connected"));
  }
  std::optional<uint32_t> limit = MacCounterLimit(*macClass);
  // The hard decoder class has a counter but no addresses: nothing to do.
  if (!limit) return {};

  std::string reason;
  std::optional<std::filesystem::path> real = RealCounterPath(files.counterFile, &reason);
  if (!real) return Refused(reason);
  // Checked before the lock file is made beside it: a link to a device must
  // not plant a lock file in /dev. stat does not open, so a FIFO cannot
  // block here.
  struct stat st {};
  if (::stat(real->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Refused(real->string() + " is not a regular file");
  }
  std::filesystem::path lockPath = *real;
  lockPath += kMacLockSuffix;

  // From the read to the write no other allocation may touch the counter.
  ExclusiveFileLock lock(lockPath, files.lockWait);
  if (lock.timedOut()) {
    return Refused("the counter file stayed locked by another allocation for " +
                   std::to_string(files.lockWait.count()) + " ms (" + lockPath.string() + ")");
  }
  if (!lock.locked()) return Refused(lock.reason());
  RemoveStaleTemporaries(*real);

  // A file that exists but cannot be read must not count as missing, or the
  // counting would start again at 0.
  FileText file = ReadFileText(*real, kMacCounterFileMaxBytes);
  if (file.status == FileText::Status::kFailed) return Refused(file.reason);
  if (file.status == FileText::Status::kRead) {
    std::string why = WhyNotReplaceable(*real, file.info);
    if (!why.empty()) return Refused(why);
  }

  std::string_view key = MacCounterKey(*macClass);
  CounterRead counter = ReadCounter(file.text, key);
  if (counter.status == CounterRead::Status::kInvalid) {
    std::string shown(counter.stored.substr(0, 40));
    return Refused("the value \"" + shown + "\" of " + std::string(key) + " in " + real->string() +
                   " is not a decimal number from 0 to " + std::to_string(kMacCounterMax));
  }
  uint32_t n = counter.value;
  if (n >= *limit) return {std::nullopt, kMsgMacLimitReached, {}};

  // n is below the limit, so n + 1 fits "%d".
  std::string updated = WriteCounter(file.text, key, n + 1);
  if (!ReplaceFileAtomically(*real, updated, &reason)) return Refused(reason);

  // The backup is a copy for the operator's records; its failure changes
  // nothing here.
  if (!files.backupFile.empty()) {
    RemoveStaleTemporaries(files.backupFile);  // a dead process's file is nobody's
    CreateStateFolders(files.backupFile.parent_path());
    WriteProfileString(files.backupFile, kMacCounterSection, key, std::to_string(n + 1));
  }
  return {FormatFactoryMac(*macClass, n), {}, {}};
}

std::string_view SubmitMac(server& connection, std::string macText) {
  std::optional<std::string> wire = Utf8ToGbk(macText);
  MacRequest request{};
  if (!wire || wire->size() >= sizeof request.macText) return kMsgSetMacFailed;
  WriteText(request.macText, *wire);
  return connection.SetMac(&request) ? kMsgSetSucceeded : kMsgSetMacFailed;
}

}  // namespace brenlow
