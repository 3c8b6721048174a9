#include "platform/host/exclusive_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace brenlow {

namespace {

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Creates the lock file at `path` already readable by everyone: an unnamed
// file made in the folder gets its mode first and is then linked to the
// name, so no other account ever meets the lock file with the creator's
// umask (it would be refused with "Permission denied"). When the file
// system offers no unnamed files, the file is created in place and its mode
// set at once. A lock file that appeared meanwhile is fine: it is opened.
int CreateLockFile(const std::filesystem::path& path, int flags) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  int unnamed = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (unnamed >= 0) {
    ::fchmod(unnamed, 0644);
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    const int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    const int linkError = errno;
    ::close(unnamed);
    if (linked == 0 || linkError == EEXIST) return ::open(path.c_str(), flags);
  }
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    return fd;
  }
  return errno == EEXIST ? ::open(path.c_str(), flags) : -1;
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& path,
                                     std::chrono::milliseconds wait) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  fd_ = ::open(path.c_str(), kFlags);
  if (fd_ < 0 && errno == ENOENT) fd_ = CreateLockFile(path, kFlags);
  if (fd_ < 0) {
    reason_ = ErrnoText("cannot open the lock file " + path.string(), errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason_ = "the lock file " + path.string() + " is not a regular file";
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::microseconds pause{500};
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      reason_ = ErrnoText("cannot lock " + path.string(), errno);
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timedOut_ = true;
      reason_ = path.string() + " stayed locked for " + std::to_string(wait.count()) + " ms";
      return;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds{20000});
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brenlow
