// The counter file shared by several processes of one station, and a writer
// that dies at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini/ini_file.h"
#include "platform/ini/profile_int.h"
#include "provisioning/mac_allocator.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::WriteWholeFile;

constexpr int32_t kIpcType = 60000;

void WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";  // one write, below PIPE_BUF: never interleaved
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

// One line per allocation: the address, or "!" and the message.
std::string Describe(const MacAllocation& result) {
  return result.macText ? *result.macText : "!" + std::string(result.message);
}

// Runs `body` in a child process whose output goes to a pipe; returns the
// child and the pipe's read end.
std::pair<pid_t, int> Spawn(const std::function<void(int out)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads until the writer's end closes; `text` holds what was read before.
std::vector<std::string> ReadLines(int fd, std::string text = {}) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The counter value an ipc address was made from.
uint32_t IpcCounterOf(const std::string& mac) {
  unsigned a = 0, b = 0, c = 0;
  EXPECT_EQ(std::sscanf(mac.c_str(), "0A:5C:E1:%2x:%2x:%2x", &a, &b, &c), 3) << mac;
  return (a << 16) | (b << 8) | c;
}

class MacAllocatorProcessTest : public ::testing::Test {
 protected:
  ScratchDirectory dir_;
  MacCounterFiles files_{dir_.path() / "mac_set.ini", dir_.path() / "mac_set_bk.ini"};
};

TEST_F(MacAllocatorProcessTest, TwoProcessesNeverReceiveTheSameAddress) {
  constexpr int kPerProcess = 500;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(Spawn([&](int out) {
      ::close(go[1]);
      char byte;
      [[maybe_unused]] ssize_t n = ::read(go[0], &byte, 1);  // both start at once
      for (int k = 0; k < kPerProcess; ++k) {
        WriteLine(out, Describe(AllocateMac(files_, kIpcType, true)));
      }
    }));
    ASSERT_GT(children.back().first, 0);
  }
  ::close(go[0]);
  ::close(go[1]);

  std::set<std::string> addresses;
  size_t total = 0;
  for (auto [pid, fd] : children) {
    for (const std::string& line : ReadLines(fd)) {
      EXPECT_EQ(line.rfind("0A:5C:E1:", 0), 0u) << line;
      addresses.insert(line);
      ++total;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(total, 2u * kPerProcess);
  EXPECT_EQ(addresses.size(), 2u * kPerProcess);
  EXPECT_EQ(ReadProfileInt(files_.counterFile, "number", "ipc", 0), 2u * kPerProcess);
  EXPECT_EQ(ReadProfileInt(files_.backupFile, "number", "ipc", 0), 2u * kPerProcess);
}

TEST_F(MacAllocatorProcessTest, KilledWriterLeavesAReadableCounterAheadOfEveryShownAddress) {
  std::random_device seeder;
  unsigned seed = seeder();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicroseconds(0, 30000);

  std::set<uint32_t> shown;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto [pid, fd] = Spawn([&](int out) {
      for (;;) WriteLine(out, Describe(AllocateMac(files_, kIpcType, true)));
    });
    ASSERT_GT(pid, 0);
    // Once the child has shown its first address, kill it at a random moment
    // of the allocations that follow.
    char first[4096];
    ssize_t got = ::read(fd, first, sizeof first);
    ASSERT_GT(got, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    for (const std::string& line : ReadLines(fd, std::string(first, static_cast<size_t>(got)))) {
      ASSERT_NE(line[0], '!') << line;
      EXPECT_TRUE(shown.insert(IpcCounterOf(line)).second) << line << " shown twice";
    }
    std::optional<IniDocument> counters = LoadIniFile(files_.counterFile);
    ASSERT_TRUE(counters.has_value());
    std::optional<std::string> stored = counters->Value("number", "ipc");
    ASSERT_TRUE(stored.has_value()) << ReadWholeFile(files_.counterFile);
    EXPECT_GT(ProfileInteger(stored, 0), *shown.rbegin()) << *stored;
  }
}

TEST_F(MacAllocatorProcessTest, CounterFileThatCannotBeWrittenShowsNoAddress) {
  // Content longer than the file size limit of the child below, so that
  // writing the new counter fails.
  std::string before = "; " + std::string(300, 'x') + "\n[number]\nipc=5\n";
  WriteWholeFile(files_.counterFile, before);
  auto [pid, fd] = Spawn([&](int out) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      64, 64
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    WriteLine(out, Describe(AllocateMac(files_, kIpcType, true)));
  });
  ASSERT_GT(pid, 0);
  std::vector<std::string> lines = ReadLines(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  EXPECT_EQ(lines, std::vector<std::string>{"!获取MAC地址失败"});
  EXPECT_EQ(ReadWholeFile(files_.counterFile), before);
  EXPECT_FALSE(std::filesystem::exists(files_.backupFile));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"mac_set.ini", "mac_set.ini.lock"}));
}

}  // namespace
}  // namespace brenlow
