#include "platform/ini/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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

std::atomic<unsigned> g_temporaryCounter{0};

}  // namespace

FileText ReadFileText(const std::filesystem::path& path) {
  FileText result;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    result.status = errno == ENOENT ? FileText::Status::kMissing : FileText::Status::kFailed;
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  result.status = FileText::Status::kRead;
  result.text = std::move(text);
  return result;
}

bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(target, ec)) {
    target = std::filesystem::canonical(target, ec);
    if (ec) return false;
  }
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";

  struct stat existing {};
  bool hasExisting = ::stat(target.c_str(), &existing) == 0;
  if (hasExisting && !S_ISREG(existing.st_mode)) return false;

  // A name of our own beside the target, so that the rename stays within one
  // file system; O_EXCL guards against a name that is taken.
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = directory / (target.filename().string() + ".tmp." + std::to_string(::getpid()) +
                             "." + std::to_string(g_temporaryCounter.fetch_add(1)));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  Fd file(fd);

  bool ok = (!hasExisting || ::fchmod(file.get(), existing.st_mode & 07777) == 0) &&
            WriteAll(file.get(), content) && FsyncRetrying(file.get());
  ok = file.Close() && ok;
  if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return SyncDirectory(directory);
}

}  // namespace brenlow
