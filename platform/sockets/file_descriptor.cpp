#include "platform/sockets/file_descriptor.h"

#include <unistd.h>

namespace brenlow {

void FileDescriptor::Reset(int fd) {
  // close() is not retried after EINTR: on Linux the descriptor is gone
  // whatever it returns, and a retry could close one opened meanwhile.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

}  // namespace brenlow
