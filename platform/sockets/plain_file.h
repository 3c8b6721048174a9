// Files named on a command line, opened so that a wrong kind of path is
// refused at once instead of blocking or growing without end: a FIFO
// without a writer or reader, a device such as /dev/zero or /dev/full, a
// directory. Only regular files are read or written.
#pragma once

#include <cstddef>
#include <string>

#include "platform/sockets/file_descriptor.h"

namespace brenlow {

// Reads the whole of `path` into `text`. The path is opened without
// blocking, and must be a regular file of at most `limit` bytes. False, with
// the reason in `error` ("not a regular file", "larger than N bytes", or the
// system's reason), otherwise.
bool ReadRegularFile(const std::string& path, size_t limit, std::string& text, std::string& error);

// Opens `path` for writing: an existing regular file (emptied) or a new one
// (mode 0666 less the umask). Anything else (a FIFO, a device, a directory)
// is refused without blocking and left as it is. The descriptor is
// blocking once open; none, with the reason in `error`, on failure.
FileDescriptor CreateRegularFile(const std::string& path, std::string& error);

// Writes all of `data` to `fd`, retrying short writes and EINTR. False, with
// the system's reason in `error` (a full disk: "No space left on device"),
// when the whole could not be written.
bool WriteAll(int fd, const void* data, size_t length, std::string& error);

}  // namespace brenlow
