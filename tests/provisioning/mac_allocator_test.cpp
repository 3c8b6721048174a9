#include "provisioning/mac_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/ini/ini_file.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::WriteWholeFile;

constexpr int32_t kIpcType = 60000;
constexpr int32_t k35XXType = 40000;

class MacAllocatorTest : public ::testing::Test {
 protected:
  std::optional<std::string> Stored(const std::filesystem::path& file, std::string_view key) {
    std::optional<IniDocument> document = LoadIniFile(file);
    if (!document) return "(unreadable)";
    return document->Value("number", key);
  }

  ScratchDirectory dir_;
  MacCounterFiles files_{dir_.path() / "mac_set.ini",
                         dir_.path() / "state" / "brenlow" / "mac_set_bk.ini"};
};

TEST_F(MacAllocatorTest, FirstAllocationCreatesBothFiles) {
  MacAllocation result = AllocateMac(files_, kIpcType, true);
  EXPECT_EQ(result.macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(ReadWholeFile(files_.counterFile), "[number]\nipc=1\n");
  EXPECT_EQ(ReadWholeFile(files_.backupFile), "[number]\nipc=1\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "mac_set.ini.lock"));
}

TEST_F(MacAllocatorTest, StoredCountersAndLimits) {
  struct Case {
    int32_t deviceType;
    const char* key;
    const char* stored;
    std::optional<std::string> mac;
    std::string_view message;
    const char* storedAfter;
  } cases[] = {
      {kIpcType, "ipc", "65536", "0A:5C:E1:01:00:00", "", "65537"},
      {kIpcType, "ipc", "1193046", "0A:5C:E1:12:34:56", "", "1193047"},
      {kIpcType, "ipc", "1999999", "0A:5C:E1:1e:84:7f", "", "2000000"},
      {kIpcType, "ipc", "2000000", std::nullopt, "达到最大MAC地址", "2000000"},
      {kIpcType, "ipc", "-1", std::nullopt, "达到最大MAC地址", "-1"},  // unsigned compare
      {k35XXType, "35XX", "0", "0A:5C:E1:20:00:00", "", "1"},
      {k35XXType, "35XX", "499999", "0A:5C:E1:27:a1:1f", "", "500000"},
      {k35XXType, "35XX", "500000", std::nullopt, "达到最大MAC地址", "500000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    std::string before = std::string("[number]\n") + c.key + "=" + c.stored + "\n";
    WriteWholeFile(files_.counterFile, before);
    MacAllocation result = AllocateMac(files_, c.deviceType, true);
    EXPECT_EQ(result.macText, c.mac);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(Stored(files_.counterFile, c.key), c.storedAfter);
    if (!c.mac) {
      EXPECT_EQ(ReadWholeFile(files_.counterFile), before);  // left alone
    }
  }
}

TEST_F(MacAllocatorTest, ClassByDeviceType) {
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

TEST_F(MacAllocatorTest, EachPressConsumesOneValue) {
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:01");
  EXPECT_EQ(AllocateMac(files_, k35XXType, true).macText, "0A:5C:E1:20:00:00");
  EXPECT_EQ(ReadWholeFile(files_.counterFile), "[number]\nipc=2\n35XX=1\n");
  EXPECT_EQ(ReadWholeFile(files_.backupFile), "[number]\nipc=2\n35XX=1\n");
}

TEST_F(MacAllocatorTest, BackupIsNeverRead) {
  std::filesystem::create_directories(files_.backupFile.parent_path());
  WriteWholeFile(files_.backupFile, "[number]\nipc=500\n");
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(Stored(files_.counterFile, "ipc"), "1");
  EXPECT_EQ(Stored(files_.backupFile, "ipc"), "1");
}

TEST_F(MacAllocatorTest, OtherContentOfTheCounterFileIsKept) {
  WriteWholeFile(files_.counterFile,
                 "; line 3 counters\r\n"
                 "\r\n"
                 "[station]\r\n"
                 "name=line 3\r\n"
                 "[number]\r\n"
                 "; the next IP camera\r\n"
                 "ipc=41\r\n"
                 "hard decorder=7\r\n"
                 "35XX=12\r\n"
                 "; kept at the end\r\n");
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:29");
  EXPECT_EQ(ReadWholeFile(files_.counterFile),
            "; line 3 counters\n"
            "\n\n"
            "[station]\n"
            "name=line 3\n"
            "\n\n"
            "[number]\n"
            "\n"
            "; the next IP camera\n"
            "ipc=42\n"
            "hard decorder=7\n"
            "35XX=12\n"
            "\n"
            "; kept at the end\n");
}

TEST_F(MacAllocatorTest, UnwritableBackupStillShowsTheAddress) {
  WriteWholeFile(dir_.path() / "plain", "not a folder");
  files_.backupFile = dir_.path() / "plain" / "mac_set_bk.ini";
  EXPECT_EQ(AllocateMac(files_, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(Stored(files_.counterFile, "ipc"), "1");
}

TEST_F(MacAllocatorTest, CounterFileThatCannotBeLockedOrReadShowsNoAddress) {
  MacCounterFiles noFolder{dir_.path() / "missing" / "mac_set.ini", files_.backupFile};
  EXPECT_EQ(AllocateMac(noFolder, kIpcType, true).message, "获取MAC地址失败");

  std::filesystem::create_directory(files_.counterFile);  // exists, cannot be read
  MacAllocation result = AllocateMac(files_, kIpcType, true);
  EXPECT_EQ(result.macText, std::nullopt);
  EXPECT_EQ(result.message, "获取MAC地址失败");
  EXPECT_FALSE(std::filesystem::exists(files_.backupFile));
}

TEST(MacCounterFilesTest, Paths) {
  MacCounterFiles files = MacCounterFiles::ForExecutableDirectory("/opt/brenlow/bin");
  EXPECT_EQ(files.counterFile, "/opt/brenlow/bin/mac_set.ini");
  EXPECT_EQ(files.LockFile(), "/opt/brenlow/bin/mac_set.ini.lock");
  EXPECT_EQ(files.backupFile, DefaultMacBackupPath());
}

// Sets environment variables for one test and puts them back after it.
class EnvironmentTest : public ::testing::Test {
 protected:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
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
    EXPECT_EQ(DefaultMacBackupPath(), c.expected) << (c.xdgStateHome ? c.xdgStateHome : "unset");
  }
}

TEST_F(EnvironmentTest, BackupFolderIsCreatedWhenMissing) {
  ScratchDirectory dir;
  Set("XDG_STATE_HOME", (dir.path() / "state").c_str());
  MacCounterFiles files = MacCounterFiles::ForExecutableDirectory(dir.path());
  EXPECT_EQ(AllocateMac(files, kIpcType, true).macText, "0A:5C:E1:00:00:00");
  EXPECT_EQ(ReadWholeFile(dir.path() / "state" / "brenlow" / "mac_set_bk.ini"),
            "[number]\nipc=1\n");
}

}  // namespace
}  // namespace brenlow
