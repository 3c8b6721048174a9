#include "platform/host/background_close.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace brenlow {

namespace {

// One message of the pair: a file to hold (its descriptor rides along), or
// word that the owner's close of the file held under `id` is done.
enum class Kind : uint32_t { kHold = 1, kRelease = 2 };
struct Message {
  uint32_t id;
  Kind kind;
};

// This process's end of the pair (-1 until started), the helper's id and
// the last hand-off's id.
std::atomic<int> ownEnd{-1};
std::atomic<pid_t> helperPid{-1};
std::atomic<uint32_t> lastId{0};

// The helper: holds each file handed to it until its owner says its own
// close is done, then closes it, so that close is the last; at end-of-file
// from the owner it closes what it still holds and exits. Only
// async-signal-safe calls, and no allocation.
[[noreturn]] void RunHelper(int end) {
  // Everything else inherited is closed first: a pipe held here (the
  // owner's standard output, say) would keep its reader waiting.
  if (end > 0) close_range(0, static_cast<unsigned>(end) - 1, 0);
  close_range(static_cast<unsigned>(end) + 1, UINT_MAX, 0);
  prctl(PR_SET_NAME, "brenlow-close", 0, 0, 0);

  struct Held {
    uint32_t id;
    int fd;
  };
  constexpr int kMaxHeld = 256;
  Held held[kMaxHeld];
  int count = 0;
  for (;;) {
    Message body{};
    iovec data{&body, sizeof body};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(end, &message, MSG_CMSG_CLOEXEC);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;  // the owner's end closed (or the pair failed)
    const bool hold = received == sizeof body && body.kind == Kind::kHold;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < fds; ++k) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + k * sizeof(int), sizeof fd);
        // Full (or not a hold): closed at once, the owner's close may wait.
        if (hold && count < kMaxHeld) {
          held[count++] = {body.id, fd};
        } else {
          close(fd);
        }
      }
    }
    if (received == sizeof body && body.kind == Kind::kRelease) {
      for (int k = 0; k < count; ++k) {
        if (held[k].id != body.id) continue;
        close(held[k].fd);
        held[k] = held[--count];
        break;
      }
    }
  }
  for (int k = 0; k < count; ++k) close(held[k].fd);
  _exit(0);
}

bool Send(int end, const Message& body, int fd) {
  iovec data{const_cast<Message*>(&body), sizeof body};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  // The kernel takes its reference to the file when the message is sent.
  // A helper that has gone is a failure here, not a signal.
  ssize_t sent;
  do {
    sent = sendmsg(end, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof body);
}

}  // namespace

bool StartBackgroundCloser() {
  if (ownEnd.load(std::memory_order_acquire) >= 0) return true;
  int ends[2];
  // A sequenced-packet pair: messages keep their bounds and order, and the
  // helper reads end-of-file when this process's end closes. This end is
  // not inherited by the programs this process runs.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pid == 0) RunHelper(ends[1]);
  close(ends[1]);
  helperPid.store(pid, std::memory_order_release);
  ownEnd.store(ends[0], std::memory_order_release);
  return true;
}

pid_t BackgroundCloserPid() {
  return helperPid.load(std::memory_order_acquire);
}

BackgroundClose::BackgroundClose(int fd) {
  const int end = ownEnd.load(std::memory_order_acquire);
  if (end < 0 || fd < 0) return;
  id_ = lastId.fetch_add(1, std::memory_order_relaxed) + 1;
  handedOff_ = Send(end, {id_, Kind::kHold}, fd);
}

BackgroundClose::~BackgroundClose() {
  if (handedOff_) Send(ownEnd.load(std::memory_order_acquire), {id_, Kind::kRelease}, -1);
}

}  // namespace brenlow
