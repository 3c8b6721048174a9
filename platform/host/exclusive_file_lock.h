// An exclusive lock on a file, held for the object's lifetime, taken with a
// bounded wait: processes, and threads of one process, exclude one another
// (flock locks belong to the open file). The lock goes with the descriptor,
// also when the process dies.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace brenlow {

class ExclusiveFileLock {
 public:
  // Opens the lock file at `path` (creating it readable by everyone,
  // whatever the umask: flock needs only a descriptor, so read access is
  // all another account needs) and tries the lock again with short pauses
  // until `wait` has passed. A symbolic link at `path` is refused, so a
  // planted link cannot create or lock another file.
  ExclusiveFileLock(const std::filesystem::path& path, std::chrono::milliseconds wait);
  ~ExclusiveFileLock();  // releases the lock
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  bool locked() const { return locked_; }
  // The lock was held by another holder for the whole wait.
  bool timedOut() const { return timedOut_; }
  // Why the lock is not held ("" when it is).
  const std::string& reason() const { return reason_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
  bool timedOut_ = false;
  std::string reason_;
};

}  // namespace brenlow
