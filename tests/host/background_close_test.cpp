// The background closer: the helper makes the last close of what is handed
// to it, only after the owner's own close, keeps nothing else of its owner,
// and goes with it. Each scenario runs in a forked child, since a process
// starts its helper once; the end of a pipe stands in for a capture socket
// (its reader sees end-of-file when the last reference to the write end
// closes).
#include "platform/host/background_close.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/forked_child.h"

namespace brenlow {
namespace {

using testing::ReadLines;
using testing::SpawnChild;
using testing::WaitForChild;
using testing::WriteLine;

// Long enough for a loaded machine; a wait this long means the close never
// came.
constexpr int kPatienceMs = 10000;

// Whether the pipe's write end has gone (its last reference closed),
// waiting up to `ms`.
bool WriterGone(int readEnd, int ms) {
  pollfd fd{readEnd, POLLIN, 0};
  if (poll(&fd, 1, ms) != 1) return false;
  char byte;
  return read(readEnd, &byte, 1) == 0;
}

TEST(BackgroundCloseTest, TheHelperClosesLastOnlyOnceTheOwnersCloseIsDone) {
  auto [pid, out] = SpawnChild([](int out) {
    int first[2], second[2];
    if (pipe(first) != 0 || pipe(second) != 0) return WriteLine(out, "no pipes");
    {
      BackgroundClose none(first[1]);
      WriteLine(out, none.handedOff() ? "handed off without a helper" : "kept without a helper");
    }
    WriteLine(out, StartBackgroundCloser() ? "started" : "not started");
    {
      BackgroundClose held(first[1]);
      WriteLine(out, held.handedOff() ? "first handed off" : "first kept");
      close(first[1]);
      {
        BackgroundClose other(second[1]);
        close(second[1]);
      }
      // The helper reads in order: once the second is closed, it has taken
      // the first too, and holds it until this scope ends.
      WriteLine(out, WriterGone(second[0], kPatienceMs) ? "second closed" : "second still open");
      WriteLine(out, WriterGone(first[0], 0) ? "first closed early" : "first held");
    }
    WriteLine(out, WriterGone(first[0], kPatienceMs) ? "first closed" : "first still open");
  });
  ASSERT_GE(pid, 0);
  std::vector<std::string> lines = ReadLines(out);
  EXPECT_EQ(WaitForChild(pid), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"kept without a helper", "started", "first handed off",
                                             "second closed", "first held", "first closed"}));
}

TEST(BackgroundCloseTest, TheHelperKeepsNothingElseOfItsOwnerAndGoesWithIt) {
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  auto [pid, out] = SpawnChild([&](int out) {
    close(go[1]);
    if (!StartBackgroundCloser()) return WriteLine(out, "not started");
    // Handed off and never released: the owner ends with it held.
    BackgroundClose last(held[1]);
    close(held[1]);
    // Once a probe handed after it is closed, the helper has taken the
    // held file (it reads in order) and closed what it inherited.
    int probe[2];
    if (pipe(probe) != 0) return WriteLine(out, "no pipe");
    {
      BackgroundClose probing(probe[1]);
      close(probe[1]);
    }
    if (!WriterGone(probe[0], kPatienceMs)) return WriteLine(out, "probe still open");
    WriteLine(out, std::to_string(BackgroundCloserPid()) + (last.handedOff() ? "" : " kept"));
    char byte;
    [[maybe_unused]] ssize_t n = read(go[0], &byte, 1);
    _exit(0);
  });
  ASSERT_GE(pid, 0);
  close(held[1]);
  close(go[0]);

  std::string first;
  for (char c; read(out, &c, 1) == 1 && c != '\n';) first += c;
  const pid_t helper = static_cast<pid_t>(std::atol(first.c_str()));
  ASSERT_GT(helper, 0) << first;
  ASSERT_EQ(first, std::to_string(helper));
  // The helper's descriptors: its end of the pair and the file it holds,
  // nothing inherited (the owner's output pipe, the go pipe, this test's).
  std::vector<std::string> kinds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + first + "/fd")) {
    std::string target = std::filesystem::read_symlink(entry.path()).string();
    kinds.push_back(target.substr(0, target.find(':')));
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"pipe", "socket"}));
  const int helperFd = static_cast<int>(syscall(SYS_pidfd_open, helper, 0));
  ASSERT_GE(helperFd, 0);

  close(go[1]);  // the owner exits
  EXPECT_TRUE(ReadLines(out).empty());
  EXPECT_EQ(WaitForChild(pid), 0);
  EXPECT_TRUE(WriterGone(held[0], kPatienceMs)) << "the helper kept what it held";
  pollfd exited{helperFd, POLLIN, 0};
  EXPECT_EQ(poll(&exited, 1, kPatienceMs), 1) << "the helper outlived its owner";
  close(helperFd);
  close(held[0]);
}

}  // namespace
}  // namespace brenlow
