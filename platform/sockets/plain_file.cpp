#include "platform/sockets/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brenlow {

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

bool ReadRegularFile(const std::string& path, size_t limit, std::string& text, std::string& error) {
  text.clear();
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "not a regular file (" + KindOf(info.st_mode) + ")";
    return false;
  }
  if (static_cast<unsigned long long>(info.st_size) > limit) {
    error = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  // The size is read again as the file is read: one that grows meanwhile is
  // still cut off at the limit.
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    if (text.size() + static_cast<size_t>(got) > limit) {
      error = "larger than " + std::to_string(limit) + " bytes";
      text.clear();
      return false;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

FileDescriptor CreateRegularFile(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "an empty path";
    return {};
  }
  // No O_TRUNC yet: what the path names is looked at before it is changed.
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) {
    // A FIFO without a reader refuses a non-blocking open with ENXIO.
    error = path + ": " +
            (errno == ENXIO ? std::string("not a regular file (a FIFO)")
                            : std::string(std::strerror(errno)));
    return {};
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    error = path + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file (" + KindOf(info.st_mode) + ")";
    return {};
  }
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (::ftruncate(fd.Get(), 0) != 0 || flags < 0 ||
      ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = path + ": " + std::strerror(errno);
    return {};
  }
  return fd;
}

bool WriteAll(int fd, const void* data, size_t length, std::string& error) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t wrote = ::write(fd, bytes, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = wrote < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    bytes += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace brenlow
