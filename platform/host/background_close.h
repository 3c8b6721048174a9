// Closes that wait for the kernel, made by a helper process instead of this
// one.
//
// The last close of a packet socket with a receive ring waits out two
// grace periods of the kernel's network readers (25 to 45 ms on a machine
// with 15 processors), and a process that exits with such a socket open
// waits the same in its exit. A short command that is done should not wait
// for that. StartBackgroundCloser forks a helper that keeps nothing of this
// process but its end of a socket pair. A BackgroundClose sends the helper
// a reference to a descriptor's file (SCM_RIGHTS) before this process
// closes the descriptor: this process's own close is then not the last and
// returns at once. When the BackgroundClose goes, after that close, the
// helper is told and makes the last close itself. The helper exits once
// this process's end of the pair is closed (at this process's exit at the
// latest), closing whatever it still holds.
//
// The helper calls only async-signal-safe functions after the fork, so it
// may be started while other threads run.
//
// Threading: StartBackgroundCloser from one thread, before the first
// BackgroundClose that should reach the helper; BackgroundClose objects on
// any threads, each used by one.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace brenlow {

// Starts the helper. False (and nothing started) when the socket pair or
// the fork fails: every close then stays this process's own, as without a
// helper. Once started, later calls do nothing and return true.
bool StartBackgroundCloser();

// The helper's process id; -1 when none was started.
pid_t BackgroundCloserPid();

// Hands the last close of one descriptor to the helper. Made just before
// the owner closes `fd` (and whatever else refers to its file, such as a
// mapping of it); goes just after:
//   { BackgroundClose last(fd); close(fd); }
class BackgroundClose {
 public:
  explicit BackgroundClose(int fd);
  // Tells the helper that this process's close is done.
  ~BackgroundClose();
  BackgroundClose(const BackgroundClose&) = delete;
  BackgroundClose& operator=(const BackgroundClose&) = delete;

  // The helper holds a reference to the file. False when no helper runs
  // or it has gone: the owner's close is then the last, as without one.
  bool handedOff() const { return handedOff_; }

 private:
  uint32_t id_ = 0;
  bool handedOff_ = false;
};

}  // namespace brenlow
