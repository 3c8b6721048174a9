/*
 * Checks what AllocateMac hands out for a stored counter, what it leaves on disk, and when it
 * refuses. Tests build a MacCounterFiles inside a scratch folder, allocate, and then compare the
 * address or message with the exact bytes of the counter file, which holds the next value to give
 * out. A table of file contents covers parsing and limits; further tests cover device types,
 * refused paths, the lock beside the counter file, leftover temporary files and the backup path
 * taken from the environment.
 */
#include "provisioning/mac_allocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::WriteWholeFile;
using namespace std::string_literals;

// These two types select the keys ipc and 35XX. The 35XX addresses start at 20:00:00, which is
// 2097152, above the last ipc value of 1999999, so the two ranges cannot meet.
constexpr int32_t kIpcType = 60000;
constexpr int32_t k35XXType = 40000;

// A sorted set makes the comparison independent of the order in which the directory is listed.
// Subfolders appear by name only; their contents are not visited.
std::set<std::string> Names(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The file's bytes; never opens a FIFO, which would block.
std::string RegularFileText(const std::filesystem::path& path) {
  // The error code overload returns false for a missing path instead of throwing, so a missing
  // file gives the same marker text as a FIFO or a directory.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) ? ReadWholeFile(path) : "(no regular file)";
}

class MacAllocatorTest : public ::testing::Test {
 protected:
  std::optional<std::string> Stored(const std::filesystem::path& file, std::string_view key) {
    return ReadProfileString(file, "number", key);
  }

  ScratchDirectory dir_;
  // Built from dir_, which therefore has to be declared first. The backup sits two folders deep in
  // a path that does not exist yet, so an allocation has to create those folders before it can
  // write there.
  MacCounterFiles files_{dir_.path() / "mac_set.ini",
                         dir_.path() / "state" / "brenlow" / "mac_set_bk.ini"};
};

// Value 0 is handed out and 1 is stored, in the counter file and in the backup alike.
TEST_F(MacAllocatorTest, FirstAllocationCreatesBothFiles) {
  MacAllocation result = AllocateMac(files_, kIpcType, true);
  EXPECT_EQ(result.macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(ReadWholeFile(files_.counterFile), "[number]\nipc=1\n");
  EXPECT_EQ(ReadWholeFile(files_.backupFile), "[number]\nipc=1\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "mac_set.ini.lock"));
}

// One counter file per row: the allocations made on it in turn (ipc or
// 35XX), what each must hand out, and the file's bytes afterwards. A refused
// or limited allocation leaves the file as it was.
struct Step {
  // Decides which key the allocation uses, so steps of both types can alternate on one file.
  int32_t deviceType;
  std::string_view shown;  // an address, or the message
};
struct CounterFileCase {
  // Also becomes part of the test name, where characters other than letters and digits turn into
  // underscores. Two names must still differ after that.
  const char* name;
  // An empty string is a different case from nothing: it creates a file of zero bytes.
  std::optional<std::string> before;  // nothing: no file
  std::vector<Step> steps;
  std::optional<std::string> after;  // nothing: as before
};

// A good row shows the stored value in hex and stores the next one: 65536 is 0x10000, giving
// 01:00:00 and then 65537. 1999999 is the last ipc value; the 2000000 stored after it is refused
// and stays. Rewriting touches only the number, so "ipc = 007" becomes "ipc = 8" with its spaces
// kept. A missing key goes after the last key of its section, with the file's own line ends. Rows
// containing a NUL need the s suffix, since a plain literal would be cut there.
const CounterFileCase kCounterFiles[] = {
    {"no file", std::nullopt, {{kIpcType, "0A:5C:E1:00:00:00"}}, "[number]\nipc=1\n"},
    {"empty file",
     "",
     {{kIpcType, "0A:5C:E1:00:00:00"}, {kIpcType, "0A:5C:E1:00:00:01"}},
     "[number]\nipc=2\n"},
    {"65536", "[number]\nipc=65536\n", {{kIpcType, "0A:5C:E1:01:00:00"}}, "[number]\nipc=65537\n"},
    {"last ipc",
     "[number]\nipc=1999999\n",
     {{kIpcType, "0A:5C:E1:1e:84:7f"}, {kIpcType, "达到最大MAC地址"}},
     "[number]\nipc=2000000\n"},
    {"ipc limit", "[number]\nipc=2000000\n", {{kIpcType, "达到最大MAC地址"}}, std::nullopt},
    {"largest int", "[number]\nipc=2147483647\n", {{kIpcType, "达到最大MAC地址"}}, std::nullopt},
    {"last 35XX",
     "[number]\n35XX=499999\n",
     {{k35XXType, "0A:5C:E1:27:a1:1f"}, {k35XXType, "达到最大MAC地址"}},
     "[number]\n35XX=500000\n"},
    {"2^31", "[number]\nipc=2147483648\n", {{kIpcType, "获取MAC地址失败"}}, std::nullopt},
    {"2^32 would wrap to 0",
     "[number]\nipc=4294967296\n",
     {{kIpcType, "获取MAC地址失败"}},
     std::nullopt},
    {"negative", "[number]\nipc=-1\n", {{kIpcType, "获取MAC地址失败"}}, std::nullopt},
    {"hex", "[number]\nipc=0x10\n", {{kIpcType, "获取MAC地址失败"}}, std::nullopt},
    {"plus sign", "[number]\nipc=+5\n", {{kIpcType, "获取MAC地址失败"}}, std::nullopt},
    {"trailing text", "[number]\nipc=12 ; next\n", {{kIpcType, "获取MAC地址失败"}}, std::nullopt},
    {"quoted", "[number]\nipc=\"12\"\n", {{kIpcType, "获取MAC地址失败"}}, std::nullopt},
    {"empty value", "[number]\nipc=\n", {{kIpcType, "获取MAC地址失败"}}, std::nullopt},
    {"nul in the value", "[number]\nipc=5\0\n"s, {{kIpcType, "获取MAC地址失败"}}, std::nullopt},
    {"a bad 35XX does not stop ipc",
     "[number]\n35XX=x\nipc=3\n",
     {{kIpcType, "0A:5C:E1:00:00:03"}, {k35XXType, "获取MAC地址失败"}},
     "[number]\n35XX=x\nipc=4\n"},
    {"spaces around and leading zeros",
     "[number]\n ipc = 007 \n",
     {{kIpcType, "0A:5C:E1:00:00:07"}},
     "[number]\n ipc = 8 \n"},
    {"crlf, comments, blank lines, lines without =, spelling",
     "; line 3\r\n\r\n[station]\r\nname=line 3\r\njust text\r\n[Number]\r\n; next\r\n"
     "IPC=41\r\n\r\nhard decorder=7\r\n; end\r\n",
     {{kIpcType, "0A:5C:E1:00:00:29"}, {k35XXType, "0A:5C:E1:20:00:00"}},
     "; line 3\r\n\r\n[station]\r\nname=line 3\r\njust text\r\n[Number]\r\n; next\r\n"
     "IPC=42\r\n\r\nhard decorder=7\r\n35XX=1\r\n; end\r\n"},
    {"lone cr line ends",
     "[number]\ripc=3\r",
     {{kIpcType, "0A:5C:E1:00:00:03"}},
     "[number]\ripc=4\r"},
    {"lone crs before any section",
     "\r;\ripc=8",
     {{k35XXType, "0A:5C:E1:20:00:00"}, {kIpcType, "0A:5C:E1:00:00:00"}},
     "\r;\ripc=8\r[number]\r35XX=1\ripc=1"},
    {"bom and text after the header",
     "\xEF\xBB\xBF[number]=\r\nipc=500\r\n",
     {{kIpcType, "0A:5C:E1:00:01:f4"},
      {k35XXType, "0A:5C:E1:20:00:00"},
      {kIpcType, "0A:5C:E1:00:01:f5"}},
     "\xEF\xBB\xBF[number]=\r\nipc=502\r\n35XX=1\r\n"},
    {"broken header",
     "[number\nipc=500\n",
     {{kIpcType, "0A:5C:E1:00:00:00"}, {kIpcType, "0A:5C:E1:00:00:01"}},
     "[number\nipc=500\n[number]\nipc=2\n"},
    {"bytes after a nul",
     "[number]\nipc=5\n\0\xff tail\n"s,
     {{kIpcType, "0A:5C:E1:00:00:05"}},
     "[number]\nipc=6\n\0\xff tail\n"s},
    {"gbk comment, no final line end",
     "; \xC9\xFA\xB2\xFA\n[number]\nipc=9",
     {{kIpcType, "0A:5C:E1:00:00:09"}, {k35XXType, "0A:5C:E1:20:00:00"}},
     "; \xC9\xFA\xB2\xFA\n[number]\nipc=10\n35XX=1"},
    {"first of a repeated key",
     "[number]\nipc=5\nIPC=9\n",
     {{kIpcType, "0A:5C:E1:00:00:05"}},
     "[number]\nipc=6\nIPC=9\n"},
    {"counter in another section",
     "[other]\nipc=77\n",
     {{kIpcType, "0A:5C:E1:00:00:00"}},
     "[other]\nipc=77\n[number]\nipc=1\n"},
    {"hard decoder: nothing", "[number]\nhard decorder=3\n", {{120000, ""}}, std::nullopt},
};

class CounterFileTest : public ::testing::TestWithParam<CounterFileCase> {
 protected:
  ScratchDirectory dir_;
  MacCounterFiles files_{dir_.path() / "mac_set.ini", dir_.path() / "backup" / "mac_set_bk.ini"};
};

TEST_P(CounterFileTest, HandsOutAndLeavesTheFile) {
  const CounterFileCase& c = GetParam();
  // Without initial content no file is made, so the allocation meets a missing counter file.
  if (c.before) WriteWholeFile(files_.counterFile, *c.before);
  for (const Step& step : c.steps) {
    MacAllocation result = AllocateMac(files_, step.deviceType, true);
    // The expected text itself tells the two outcomes apart: an address starts with 0A:, anything
    // else is a message, possibly empty.
    if (step.shown.rfind("0A:", 0) == 0) {
      EXPECT_EQ(result.macText, step.shown);
      EXPECT_EQ(result.message, "");
    } else {
      EXPECT_EQ(result.macText, std::nullopt);
      EXPECT_EQ(result.message, step.shown);
      // A reason accompanies the general failure message and nothing else. Reaching the limit, or
      // a type that yields nothing, must leave it empty.
      EXPECT_EQ(result.reason.empty(), step.shown != kMsgMacAllocationFailed) << result.reason;
    }
  }
  // With both fields empty there was no file and none may appear.
  std::optional<std::string> after = c.after ? c.after : c.before;
  if (after) {
    EXPECT_EQ(ReadWholeFile(files_.counterFile), *after);
  } else {
    EXPECT_FALSE(std::filesystem::exists(files_.counterFile));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CounterFileTest, ::testing::ValuesIn(kCounterFiles),
                         [](const ::testing::TestParamInfo<CounterFileCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "2^31" becomes "2_31". The cast matters because isalnum is
                             // undefined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST_F(MacAllocatorTest, ClassByDeviceType) {
  // kNoClass stands for the failure message and kNothing for an empty one; neither may create the
  // counter file.
  enum Outcome { kIpc, k35XX, kNoClass, kNothing };
  struct Case {
    int32_t deviceType;
    bool connected;
    Outcome outcome;
  } cases[] = {
      {60000, true, kIpc},      {69999, true, kIpc},      {40000, true, k35XX},
      {40999, true, k35XX},     {41500, true, k35XX},     {42000, true, k35XX},
      {42999, true, k35XX},     {43000, true, kNoClass},  {49999, true, kNoClass},
      {39999, true, kNoClass},  {59999, true, kNoClass},  {70000, true, kNoClass},
      {119999, true, kNoClass}, {130001, true, kNoClass}, {-60000, true, kNoClass},
      {120000, true, kNothing}, {130000, true, kNothing}, {60000, false, kNoClass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.deviceType << (c.connected ? "" : " not connected"));
    // Each case has to start without a counter file; otherwise the second ipc case would get
    // 00:00:01, and the checks that no file exists would see the one left by an earlier case.
    std::filesystem::remove(files_.counterFile);
    MacAllocation result = AllocateMac(files_, c.deviceType, c.connected);
    switch (c.outcome) {
      case kIpc:
        EXPECT_EQ(result.macText, "0A:5C:E1:00:00:00");
        EXPECT_EQ(Stored(files_.counterFile, "ipc"), "1");
        break;
      case k35XX:
        EXPECT_EQ(result.macText, "0A:5C:E1:20:00:00");
        EXPECT_EQ(Stored(files_.counterFile, "35XX"), "1");
        break;
      case kNoClass:
        EXPECT_EQ(result.macText, std::nullopt);
        EXPECT_EQ(result.message, "获取MAC地址失败");
        EXPECT_FALSE(std::filesystem::exists(files_.counterFile));
        break;
      case kNothing:
        EXPECT_EQ(result.macText, std::nullopt);
        EXPECT_EQ(result.message, "");
        EXPECT_FALSE(std::filesystem::exists(files_.counterFile));
        break;
    }
  }
}

// The two counters advance independently: the first 35XX address is still number 0 after two ipc
// ones. Its key is added below the existing one, and the backup ends up with the same bytes.
TEST_F(MacAllocatorTest, EachPressConsumesOneValue) {
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:01");
  EXPECT_EQ(AllocateMac(files_, k35XXType, true).macText, "0A:5C:E1:20:00:00");
  EXPECT_EQ(ReadWholeFile(files_.counterFile), "[number]\nipc=2\n35XX=1\n");
  EXPECT_EQ(ReadWholeFile(files_.backupFile), "[number]\nipc=2\n35XX=1\n");
}

TEST_F(MacAllocatorTest, BackupIsNeverRead) {
  std::filesystem::create_directories(files_.backupFile.parent_path());
  // With 500 in the backup and no counter file, counting still starts at 0. The backup is then
  // brought down to 1, so it follows the counter file even when it held a higher value.
  WriteWholeFile(files_.backupFile, "[number]\nipc=500\n");
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(Stored(files_.counterFile, "ipc"), "1");
  EXPECT_EQ(Stored(files_.backupFile, "ipc"), "1");
}

TEST_F(MacAllocatorTest, UnwritableBackupStillShowsTheAddress) {
  // A regular file in the place of the parent folder makes creating the backup impossible. The
  // address is still shown, and the counter has moved on, so that address is not given out again.
  WriteWholeFile(dir_.path() / "plain", "not a folder");
  files_.backupFile = dir_.path() / "plain" / "mac_set_bk.ini";
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(Stored(files_.counterFile, "ipc"), "1");
}

// Paths and files that must never be written or waited on: each gives
// "获取MAC地址失败" with a reason, at once, and changes nothing.
TEST(MacAllocatorRefusalTest, RefusedCounterFilesAreLeftAlone) {
  using Dir = const std::filesystem::path&;
  const std::string counter = "[number]\nipc=5\n";
  struct Case {
    const char* name;
    // Takes the files by reference because one case changes the counter path itself. An ASSERT
    // inside it ends only this function, not the test around it.
    std::function<void(Dir dir, MacCounterFiles& files)> prepare;
    const char* reason;  // a part of the reason
  } cases[] = {
      {"no folder",
       [](Dir dir, MacCounterFiles& files) { files.counterFile = dir / "missing" / "mac_set.ini"; },
       "no folder"},
      {"fifo",
       [](Dir dir, MacCounterFiles&) {
         ASSERT_EQ(::mkfifo((dir / "mac_set.ini").c_str(), 0666), 0);
       },
       "not a regular file"},
      {"directory",
       [](Dir dir, MacCounterFiles&) { std::filesystem::create_directory(dir / "mac_set.ini"); },
       "not a regular file"},
      {"link to a device",
       [](Dir dir, MacCounterFiles&) {
         std::filesystem::create_symlink("/dev/null", dir / "mac_set.ini");
       },
       "not a regular file"},
      {"link to nothing",
       [](Dir dir, MacCounterFiles&) {
         // The target does not exist. The name comparison further down would notice if the
         // allocation created gone.ini through the link.
         std::filesystem::create_symlink(dir / "gone.ini", dir / "mac_set.ini");
       },
       "link to nothing"},
      {"over 1 MiB",
       [&](Dir dir, MacCounterFiles&) {
         // The 15 bytes of the valid counter, the comment mark, 1048576 filler characters and a
         // line end make 1048594 bytes, 18 over the limit. The counter itself is readable, so only
         // the size can be the cause of the refusal.
         WriteWholeFile(dir / "mac_set.ini", counter + "; " + std::string(1 << 20, 'x') + "\n");
       },
       "larger than 1048576"},
      {"read-only",
       [&](Dir dir, MacCounterFiles&) {
         WriteWholeFile(dir / "mac_set.ini", counter);
         ASSERT_EQ(::chmod((dir / "mac_set.ini").c_str(), 0444), 0);
       },
       "not writable"},
      {"hard link",
       [&](Dir dir, MacCounterFiles&) {
         WriteWholeFile(dir / "mac_set.ini", counter);
         // Replacing a file by rename gives the name a new inode, so a second hard link would keep
         // showing the old counter.
         std::filesystem::create_hard_link(dir / "mac_set.ini", dir / "other_name.ini");
       },
       "hard links"},
      {"lock path is a link",
       [&](Dir dir, MacCounterFiles&) {
         WriteWholeFile(dir / "mac_set.ini", counter);
         // Opening this path with O_CREAT while following links would create the file planted; the
         // check after the allocation makes sure that it is absent.
         std::filesystem::create_symlink(dir / "planted", dir / "mac_set.ini.lock");
       },
       "lock file"},
      {"lock path is a fifo",
       [&](Dir dir, MacCounterFiles&) {
         WriteWholeFile(dir / "mac_set.ini", counter);
         // A plain open of a FIFO for reading waits until a writer appears, so this case would
         // hang if the lock path were opened that way.
         ASSERT_EQ(::mkfifo((dir / "mac_set.ini.lock").c_str(), 0666), 0);
       },
       "lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    MacCounterFiles files{dir.path() / "mac_set.ini", dir.path() / "backup.ini"};
    c.prepare(dir.path(), files);
    // Taken after prepare, so the files that a case sets up itself count as already there.
    std::set<std::string> before = Names(dir.path());
    std::string content = RegularFileText(files.counterFile);

    MacAllocation result = AllocateMac(files, kIpcType, true);
    EXPECT_EQ(result.macText, std::nullopt);
    EXPECT_EQ(result.message, "获取MAC地址失败");
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    // Nothing made but the lock file beside the real file, and no temporary
    // left behind.
    before.insert("mac_set.ini.lock");
    std::set<std::string> after = Names(dir.path());
    // Inserting the name on both sides accepts a refusal with or without a lock file, while any
    // other new or vanished name still fails.
    after.insert("mac_set.ini.lock");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "planted"));
    EXPECT_EQ(RegularFileText(files.counterFile), content);
  }
  // The case with the device link resolves to /dev/null, so a lock named after the resolved path
  // would have landed in /dev.
  EXPECT_FALSE(std::filesystem::exists("/dev/null.lock"));
}

TEST_F(MacAllocatorTest, ReplacementKeepsTheModeAndGroup) {
  WriteWholeFile(files_.counterFile, "[number]\nipc=5\n");
  // Set by chmod so that the umask has no say. 0604 lets others read but not the group, which a
  // replacement file created with usual defaults would not reproduce by chance. The owner argument
  // of -1 in the chown below leaves the owner alone and changes only the group.
  ASSERT_EQ(::chmod(files_.counterFile.c_str(), 0604), 0);
  // A group this process belongs to, which differs from a new file's.
  ASSERT_EQ(::chown(files_.counterFile.c_str(), static_cast<uid_t>(-1), 0), 0);
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:05");
  struct stat st {};
  ASSERT_EQ(::stat(files_.counterFile.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(Stored(files_.counterFile, "ipc"), "6");
}

TEST_F(MacAllocatorTest, LockFileIsUsableByEveryAccountWhateverTheUmask) {
  // Under this mask a file created with 0644 would come out as 0600, and other accounts could not
  // open it. The mask belongs to the whole process, so it is put back before the first check can
  // leave the test.
  mode_t old = ::umask(077);
  MacAllocation result = AllocateMac(files_, kIpcType, true);
  ::umask(old);
  EXPECT_EQ(result.macText, "0A:5C:E1:00:00:00");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "mac_set.ini.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MacAllocatorTest, HeldLockEndsTheWaitWithAReason) {
  WriteWholeFile(files_.counterFile, "[number]\nipc=5\n");
  std::string reason;
  std::optional<std::filesystem::path> lockPath = MacLockFile(files_.counterFile, &reason);
  ASSERT_TRUE(lockPath.has_value()) << reason;
  // No allocation has run yet, so the lock file may have to be created here. Read access is enough
  // for flock, even for an exclusive lock.
  int fd = ::open(lockPath->c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open file description, not to the process. AllocateMac opens the file
  // on its own and is therefore blocked even though it runs in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // Shortens the wait from the default of ten seconds.
  files_.lockWait = std::chrono::milliseconds(200);
  MacAllocation result = AllocateMac(files_, kIpcType, true);
  EXPECT_EQ(result.macText, std::nullopt);
  EXPECT_EQ(result.message, "获取MAC地址失败");
  EXPECT_NE(result.reason.find("stayed locked"), std::string::npos) << result.reason;
  // The failed attempt must not use up a value, which is why the allocation after the release
  // receives 5 and not 6.
  EXPECT_EQ(ReadWholeFile(files_.counterFile), "[number]\nipc=5\n");

  ::close(fd);  // released: the next allocation goes through
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:05");
}

TEST_F(MacAllocatorTest, EveryPathToTheFileTakesOneLock) {
  std::filesystem::create_directory(dir_.path() / "real");
  std::filesystem::path real = dir_.path() / "real" / "mac_set.ini";
  WriteWholeFile(real, "[number]\nipc=5\n");
  std::filesystem::create_symlink(real, dir_.path() / "link.ini");
  std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "folder_link");
  std::string reason;
  // The scratch folder may itself lie below a link, so the expected path is resolved too. The +=
  // then appends the suffix to the file name, where /= would add a new path component.
  std::filesystem::path expected = std::filesystem::canonical(real);
  expected += ".lock";
  for (const std::filesystem::path& path :
       {real, dir_.path() / "link.ini", dir_.path() / "folder_link" / "mac_set.ini",
        dir_.path() / "real" / ".." / "real" / "mac_set.ini"}) {
    // Two paths with different lock files would let two writers read the same counter value at
    // once and hand out the same address twice.
    EXPECT_EQ(MacLockFile(path, &reason), expected) << path << " " << reason;
  }
  // A missing file: its real folder.
  std::filesystem::path missingExpected = std::filesystem::canonical(dir_.path() / "real");
  // canonical needs an existing path, so only the folder is resolved and the name of the missing
  // file is attached afterwards.
  missingExpected /= "new.ini.lock";
  EXPECT_EQ(MacLockFile(dir_.path() / "folder_link" / "new.ini", &reason), missingExpected);

  // Allocating through the link must update the file it points to. A rename onto the link's own
  // path would turn the link into a separate file and leave the real counter at 5.
  files_.counterFile = dir_.path() / "link.ini";
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:05");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "link.ini"));
  EXPECT_EQ(ReadWholeFile(real), "[number]\nipc=6\n");
}

TEST_F(MacAllocatorTest, StaleTemporaryFilesAreRemovedUnderTheLock) {
  // A child that has ended and been waited for supplies the number of a process that no longer
  // runs. _exit keeps the child from running the exit handlers it inherited from the test program.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The name carries the writer's process id, for example mac_set.ini.tmp.4321.7 for process 4321.
  std::filesystem::path stale = dir_.path() / ("mac_set.ini.tmp." + std::to_string(dead) + ".7");
  WriteWholeFile(stale, "[number]\nipc=3");
  // The leftover holds ipc=3, yet the first address is number 0: its content is discarded and not
  // recovered.
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(MacCounterFilesTest, Paths) {
  MacCounterFiles files = MacCounterFiles::ForExecutableDirectory("/opt/brenlow/bin");
  EXPECT_EQ(files.counterFile, "/opt/brenlow/bin/mac_set.ini");
  // The backup path does not depend on the executable's folder, unlike the counter file.
  EXPECT_EQ(files.backupFile, DefaultMacBackupPath());
  EXPECT_EQ(files.lockWait, std::chrono::seconds(10));
}

// Sets environment variables for one test and puts them back after it.
class EnvironmentTest : public ::testing::Test {
 protected:
  void Set(const char* name, const char* value) {
    // Only the first call for a name records the old value. A test that sets XDG_STATE_HOME four
    // times would otherwise restore its own third value.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string because a later setenv may invalidate the pointer. No value means the
      // variable was unset, which is not the same as empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // GoogleTest calls this after a failed assertion too, so a failing test does not pass its
  // environment on to the next one.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvironmentTest, BackupPathFollowsTheStateDirectory) {
  struct Case {
    const char* xdgStateHome;
    const char* expected;
  } cases[] = {
      {"/srv/state", "/srv/state/brenlow/mac_set_bk.ini"},
      {nullptr, "/home/op/.local/state/brenlow/mac_set_bk.ini"},
      {"", "/home/op/.local/state/brenlow/mac_set_bk.ini"},
      {"relative/state", "/home/op/.local/state/brenlow/mac_set_bk.ini"},
  };
  Set("HOME", "/home/op");
  for (const Case& c : cases) {
    Set("XDG_STATE_HOME", c.xdgStateHome);
    // The replacement text is needed because a null pointer must not be streamed as a string.
    EXPECT_EQ(DefaultMacBackupPath(), c.expected) << (c.xdgStateHome ? c.xdgStateHome : "unset");
  }
}

TEST_F(EnvironmentTest, BackupFolderIsCreatedWhenMissing) {
  ScratchDirectory dir;
  // Has to come before ForExecutableDirectory, which fixes the backup path in the returned files.
  // setenv copies the text, so the temporary path may go away after this statement.
  Set("XDG_STATE_HOME", (dir.path() / "state").c_str());
  MacCounterFiles files = MacCounterFiles::ForExecutableDirectory(dir.path());
  EXPECT_EQ(AllocateMac(files, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(ReadWholeFile(dir.path() / "state" / "brenlow" / "mac_set_bk.ini"),
            "[number]\nipc=1\n");
}

}  // namespace
}  // namespace brenlow
