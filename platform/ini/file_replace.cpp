/*
 * Reads a whole file under a size limit, replaces a file in one step, and clears the leftovers of
 * replacements that were cut short. A replacement creates a temporary file beside the target,
 * gives it the old file's attributes, writes and flushes it, renames it over the target and then
 * flushes the directory, in that order. The temporary's name carries the process id, which the
 * clean-up reads back to tell whether its writer still runs.
 */
#include "platform/ini/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace brenlow {
namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again after another
    // thread has been given it.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Returns false in every case, so a caller can report and fail in one statement; a null `reason`
// drops the text.
bool Fail(std::string* reason, const std::string& what, int error) {
  if (reason != nullptr) *reason = what + ": " + std::strerror(error);
  return false;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data: after 4096 of 10000 bytes, the loop goes on with the
    // remaining 5904.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool FsyncRetrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Flushes the directory entry of a rename. Some file systems cannot flush a
// directory and say so with EINVAL; the rename stands there all the same.
bool SyncDirectory(const std::filesystem::path& directory) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  if (FsyncRetrying(dir.get())) return true;
  return errno == EINVAL || errno == ENOTSUP;
}

// Gives the new file the owner, group and permission bits of the one it
// replaces. The owner is kept where allowed (root); the group when this
// process belongs to it; when it cannot be kept it matters only if the
// group's rights differ from everyone else's.
bool CarryOverAttributes(int fd, const struct stat& original, std::string* reason) {
  // The first call needs privilege when the owner differs; the second passes -1 to leave the owner
  // alone and tries the group by itself.
  if (::fchown(fd, original.st_uid, original.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), original.st_gid) != 0) {
    struct stat now {};
    // Mode 0640 gives the group 4 and others 0, so losing the group matters; with 0644 both are 4
    // and it does not.
    bool groupMatters = ((original.st_mode >> 3) & 07) != (original.st_mode & 07);
    if (::fstat(fd, &now) != 0 || (now.st_gid != original.st_gid && groupMatters)) {
      return Fail(reason, "cannot keep the group " + std::to_string(original.st_gid), EPERM);
    }
  }
  // Comes after the ownership change, because fchown can clear the set-user-ID and set-group-ID
  // bits.
  if (::fchmod(fd, original.st_mode & 07777) != 0) {
    return Fail(reason, "cannot keep the permission bits", errno);
  }
  return true;
}

// Shared by all threads; together with the process id it gives concurrent replacements different
// temporary names.
std::atomic<unsigned> g_temporaryCounter{0};

std::string TemporaryPrefix(const std::filesystem::path& target) {
  return target.filename().string() + ".tmp.";
}

}  // namespace

FileText ReadFileText(const std::filesystem::path& path, size_t maxBytes) {
  FileText result;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
  // regular-file test below then refuses.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      result.status = FileText::Status::kMissing;
    } else {
      Fail(&result.reason, "cannot open " + path.string(), errno);
    }
    return result;
  }
  if (::fstat(fd.get(), &result.info) != 0) {
    Fail(&result.reason, "cannot examine " + path.string(), errno);
    return result;
  }
  if (!S_ISREG(result.info.st_mode)) {
    result.reason = path.string() + " is not a regular file";
    return result;
  }
  if (static_cast<uint64_t>(result.info.st_size) > maxBytes) {
    result.reason = path.string() + " is larger than " + std::to_string(maxBytes) + " bytes";
    return result;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(&result.reason, "cannot read " + path.string(), errno);
      return result;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > maxBytes) {  // grew while being read
      result.reason = path.string() + " is larger than " + std::to_string(maxBytes) + " bytes";
      return result;
    }
  }
  // Text and status are set only after the end of the file was reached, so a failed read hands
  // back no partial text.
  result.status = FileText::Status::kRead;
  result.text = std::move(text);
  return result;
}

bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content,
                           std::string* reason) {
  std::error_code ec;
  std::filesystem::path target = path;
  // rename would replace the link itself, so the file it leads to becomes the target. A link that
  // leads nowhere fails in canonical.
  if (std::filesystem::is_symlink(target, ec)) {
    target = std::filesystem::canonical(target, ec);
    if (ec) return Fail(reason, "cannot follow the link " + path.string(), ec.value());
  }
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";

  struct stat existing {};
  bool hasExisting = ::lstat(target.c_str(), &existing) == 0;
  if (hasExisting && !S_ISREG(existing.st_mode)) {
    if (reason != nullptr) *reason = target.string() + " is not a regular file";
    return false;
  }

  // A name of our own beside the target, so that the rename stays within one
  // file system; O_EXCL guards against a name that is taken.
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = directory / (TemporaryPrefix(target) + std::to_string(::getpid()) + "." +
                             std::to_string(g_temporaryCounter.fetch_add(1)));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a taken name is worth another attempt with the next counter value; other errors end the
    // search at once.
    if (fd < 0 && errno != EEXIST) {
      return Fail(reason, "cannot create a file in " + directory.string(), errno);
    }
  }
  if (fd < 0) return Fail(reason, "no free temporary name in " + directory.string(), EEXIST);
  Fd file(fd);

  // Runs before the write, so the content goes into a file that already carries the old one's
  // permission bits. Without an old file, the mode stays 0666 less the umask.
  bool ok = !hasExisting || CarryOverAttributes(file.get(), existing, reason);
  // The flush must precede the rename; otherwise a crash could leave the target's name on a file
  // whose data never reached the disk.
  if (ok && !(WriteAll(file.get(), content) && FsyncRetrying(file.get()))) {
    ok = Fail(reason, "cannot write " + temporary.string(), errno);
  }
  // Close stands first in the condition so that it runs after an earlier failure too, while `ok`
  // keeps the first reason from being overwritten.
  if (!file.Close() && ok) ok = Fail(reason, "cannot write " + temporary.string(), errno);
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = Fail(reason, "cannot rename over " + target.string(), errno);
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // A failure here still returns false, although the target already holds the new content; only
  // the rename's survival of a crash is in doubt.
  if (!SyncDirectory(directory)) return Fail(reason, "cannot flush " + directory.string(), errno);
  return true;
}

int RemoveStaleTemporaries(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  std::string prefix = TemporaryPrefix(path);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    // "PID.N", both decimal.
    std::string_view rest = name.substr(prefix.size());
    size_t dot = rest.find('.');
    // "1234.7" passes; ".7", "1234." and "1.2.3" do not. At most nine digits before the dot keep
    // the number within what stol and a 32-bit pid_t can hold.
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size() ||
        rest.find_first_not_of("0123456789.") != std::string_view::npos ||
        rest.find('.', dot + 1) != std::string_view::npos || dot > 9) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dot))));
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves it
    // gone: EPERM means it runs under another user. This process's own files are skipped, as
    // another thread may be writing one.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    std::filesystem::path file = directory / std::string(name);
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(file.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace brenlow
