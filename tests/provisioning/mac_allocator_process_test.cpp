// The counter file shared by several processes of one station, and a writer
// that dies at any moment.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "provisioning/mac_allocator.h"
#include "provisioning/mac_counter.h"
#include "tests/support/forked_child.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

using testing::ReadLines;
using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::SpawnChild;
using testing::WaitForChild;
using testing::WriteLine;
using testing::WriteWholeFile;

constexpr int32_t kIpcType = 60000;

// One line per allocation: the address, or "!" and the message.
std::string Describe(const MacAllocation& result) {
  return result.macText ? *result.macText : std::string("!").append(result.message);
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

// Each child allocates `count` ipc addresses through its own path; returns
// every line the children printed.
std::vector<std::string> AllocateInChildren(
    const std::vector<MacCounterFiles>& paths, int count,
    const std::function<void(size_t child)>& becomeAccount = {}) {
  int go[2];
  if (::pipe(go) != 0) return {};
  std::vector<std::pair<pid_t, int>> children;
  for (size_t i = 0; i < paths.size(); ++i) {
    children.push_back(SpawnChild([&](int out) {
      ::close(go[1]);
      if (becomeAccount) becomeAccount(i);
      char byte;
      [[maybe_unused]] ssize_t n = ::read(go[0], &byte, 1);  // all start at once
      for (int k = 0; k < count; ++k) {
        MacAllocation result = AllocateMac(paths[i], kIpcType, true);
        WriteLine(out, Describe(result) + (result.reason.empty() ? "" : " " + result.reason));
      }
    }));
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> lines;
  for (auto [pid, fd] : children) {
    if (pid <= 0) continue;
    for (std::string& line : ReadLines(fd)) lines.push_back(std::move(line));
    int status = WaitForChild(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return lines;
}

TEST_F(MacAllocatorProcessTest, TwoProcessesThroughTwoPathsNeverReceiveTheSameAddress) {
  constexpr int kPerProcess = 200;
  // One child names the file directly, the other through a link to it in
  // another folder.
  std::filesystem::create_directory(dir_.path() / "elsewhere");
  std::filesystem::path link = dir_.path() / "elsewhere" / "counters.ini";
  std::filesystem::create_symlink(files_.counterFile, link);
  MacCounterFiles viaLink{link, files_.backupFile};
  WriteWholeFile(files_.counterFile, "");  // a link to nothing is refused

  std::vector<std::string> lines = AllocateInChildren({files_, viaLink}, kPerProcess);
  std::set<std::string> addresses;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("0A:5C:E1:", 0), 0u) << line;
    addresses.insert(line);
  }
  EXPECT_EQ(lines.size(), 2u * kPerProcess);
  EXPECT_EQ(addresses.size(), 2u * kPerProcess);  // no duplicate
  EXPECT_EQ(ReadWholeFile(files_.counterFile), "[number]\nipc=400\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// Two operator accounts that share the counter folder as the README sets it
// up: a group of both, the folder setgid and group-writable, the counter
// file 0664 in that group. Each allocates with a umask that shares nothing.
TEST_F(MacAllocatorProcessTest, TwoAccountsShareTheCounterFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  constexpr uid_t kAccounts[] = {64001, 64002};
  constexpr gid_t kOwnGroups[] = {64001, 64002};
  constexpr gid_t kSharedGroup = 64000;
  std::filesystem::path shared = dir_.path() / "station";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  MacCounterFiles files{shared / "mac_set.ini", {}};
  WriteWholeFile(files.counterFile, "");
  ASSERT_EQ(::chown(files.counterFile.c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(::chmod(files.counterFile.c_str(), 0664), 0);

  auto become = [&](size_t i) {
    gid_t groups[] = {kSharedGroup};
    if (::setgroups(1, groups) != 0 || ::setgid(kOwnGroups[i]) != 0 ||
        ::setuid(kAccounts[i]) != 0) {
      std::perror("setuid");
      ::_exit(3);
    }
    ::umask(077);
  };
  // Every ancestor of the scratch folder must let other accounts pass.
  {
    auto [pid, fd] = SpawnChild([&](int out) {
      become(0);
      WriteLine(out, ::access(shared.c_str(), W_OK | X_OK) == 0 ? "ok" : "no");
    });
    std::vector<std::string> probe = ReadLines(fd);
    WaitForChild(pid);
    if (probe != std::vector<std::string>{"ok"}) {
      GTEST_SKIP() << "other accounts cannot reach " << shared
                   << " (a temporary folder below a private one); set TEST_TMPDIR to /tmp";
    }
  }

  std::vector<std::string> lines = AllocateInChildren({files, files}, 50, become);
  std::set<std::string> addresses;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("0A:5C:E1:", 0), 0u) << line;
    addresses.insert(line);
  }
  EXPECT_EQ(addresses.size(), 100u);
  EXPECT_EQ(ReadWholeFile(files.counterFile), "[number]\nipc=100\n");
  struct stat st {};
  ASSERT_EQ(::stat(files.counterFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_gid, kSharedGroup);
  ASSERT_EQ(::stat((shared / "mac_set.ini.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A counter file that only its owner may write is refused to the other
  // account, and left as it is.
  ASSERT_EQ(::chown(files.counterFile.c_str(), kAccounts[0], kSharedGroup), 0);
  ASSERT_EQ(::chmod(files.counterFile.c_str(), 0644), 0);
  lines = AllocateInChildren({files}, 1, [&](size_t) { become(1); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("!获取MAC地址失败", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("not writable"), std::string::npos) << lines[0];
  EXPECT_EQ(ReadWholeFile(files.counterFile), "[number]\nipc=100\n");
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
    auto [pid, fd] = SpawnChild([&](int out) {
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
    CounterRead stored = ReadCounter(ReadWholeFile(files_.counterFile), "ipc");
    ASSERT_EQ(stored.status, CounterRead::Status::kValue) << ReadWholeFile(files_.counterFile);
    EXPECT_GT(stored.value, *shown.rbegin());
  }
  // The temporary files of writers killed before their rename are gone after
  // the next allocation.
  EXPECT_TRUE(AllocateMac(files_, kIpcType, true).macText.has_value());
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"mac_set.ini", "mac_set.ini.lock", "mac_set_bk.ini"}));
}

TEST_F(MacAllocatorProcessTest, CounterFileThatCannotBeWrittenShowsNoAddress) {
  // Content longer than the file size limit of the child below, so that
  // writing the new counter fails.
  std::string before = "; " + std::string(300, 'x') + "\n[number]\nipc=5\n";
  WriteWholeFile(files_.counterFile, before);
  auto [pid, fd] = SpawnChild([&](int out) {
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
