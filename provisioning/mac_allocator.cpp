#include "provisioning/mac_allocator.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "control/server.h"
#include "platform/text/fixed_text.h"
#include "platform/ini/ini_file.h"
#include "platform/ini/profile_int.h"
#include "platform/text/gbk.h"

namespace brenlow {
namespace {

// Holds an exclusive lock on a lock file for its lifetime. flock locks
// belong to the open file, so threads of one process exclude one another
// as processes do; the lock goes with the descriptor, also when the
// process dies.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ < 0) return;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
  }
  ~ExclusiveFileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

std::filesystem::path HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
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

std::filesystem::path MacCounterFiles::LockFile() const {
  std::filesystem::path lock = counterFile;
  lock += kMacLockSuffix;
  return lock;
}

std::filesystem::path DefaultMacBackupPath() {
  std::filesystem::path state;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    state = xdg;
  } else {
    std::filesystem::path home = HomeDirectory();
    if (home.empty()) return {};
    state = home / ".local" / "state";
  }
  return state / "brenlow" / kMacBackupFileName;
}

MacAllocation AllocateMac(const MacCounterFiles& files, int32_t deviceType, bool connected) {
  std::optional<MacClass> macClass = MacClassOf(deviceType, connected);
  if (!macClass) return {std::nullopt, kMsgMacAllocationFailed};
  std::optional<uint32_t> limit = MacCounterLimit(*macClass);
  // The hard decoder class has a counter but no addresses: nothing to do.
  if (!limit) return {};

  // From the read to the write no other allocation may touch the counter.
  ExclusiveFileLock lock(files.LockFile());
  if (!lock.locked()) return {std::nullopt, kMsgMacAllocationFailed};

  // A file that exists but cannot be read must not count as missing, or the
  // counting would start again at 0.
  std::optional<IniDocument> counters = LoadIniFile(files.counterFile);
  if (!counters) return {std::nullopt, kMsgMacAllocationFailed};

  std::string_view key = MacCounterKey(*macClass);
  uint32_t n = ProfileInteger(counters->Value(kMacCounterSection, key), 0);
  if (n >= *limit) return {std::nullopt, kMsgMacLimitReached};

  // n is below the limit, so n + 1 fits "%d".
  std::string next = std::to_string(static_cast<int32_t>(n + 1));
  if (!counters->SetValue(kMacCounterSection, key, next) ||
      !SaveIniFile(files.counterFile, *counters)) {
    return {std::nullopt, kMsgMacAllocationFailed};
  }

  // The backup is a copy for the operator's records; its failure changes
  // nothing here.
  if (!files.backupFile.empty()) {
    CreateStateFolders(files.backupFile.parent_path());
    WriteProfileString(files.backupFile, kMacCounterSection, key, next);
  }
  return {FormatFactoryMac(*macClass, n), {}};
}

std::string_view SubmitMac(server& connection, std::string macText) {
  std::optional<std::string> wire = Utf8ToGbk(macText);
  MacRequest request{};
  if (!wire || wire->size() >= sizeof request.macText) return kMsgSetMacFailed;
  WriteText(request.macText, *wire);
  return connection.SetMac(&request) ? kMsgSetSucceeded : kMsgSetMacFailed;
}

}  // namespace brenlow
