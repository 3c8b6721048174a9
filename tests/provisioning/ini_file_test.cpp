#include "platform/ini/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/ini/file_replace.h"
#include "platform/ini/profile_int.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::WriteWholeFile;

TEST(ProfileIntegerTest, ParsesAsThePrivateProfileReadDoes) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"1", 1},
      {"+1", 1},
      {"-1", 0xFFFFFFFFu},
      {"2000000", 2000000},
      {"4294967296", 0},  // wraps modulo 2^32
      {"4294967297", 1},
      {"-4294967297", 0xFFFFFFFFu},
      {"42A94967297", 42},  // stops at the first non-digit
      {"B4294967297", 0},
      {"  \t12", 12},
      {"12 ; note", 12},
      {"0x1F", 31},
      {"0X1F", 0},  // only a lower-case prefix selects the base
      {"0o17", 15},
      {"0b101", 5},
      {"0b102", 2},
      {"-0x10", 0xFFFFFFF0u},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseProfileInteger(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(ProfileIntegerTest, DefaultQuotesAndLength) {
  struct Case {
    std::optional<std::string> stored;
    int32_t defaultValue;
    uint32_t value;
  } cases[] = {
      {std::nullopt, 0, 0},
      {std::nullopt, -1, 0xFFFFFFFFu},
      {"", 7, 7},
      {"\"12\"", 0, 12},
      {"'34'", 0, 34},
      {"\"\"", 9, 9},  // quotes around nothing read as empty
      {"\"56", 0, 0},  // an unpaired quote stays and stops the parse
      // Cut to 29 characters before the parse: 12345678901234567890123456789
      // modulo 2^32 (all 30 digits would give 1312754386).
      {"123456789012345678901234567890", 0, 1849262357u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileInteger(c.stored, c.defaultValue), c.value) << c.stored.value_or("(none)");
  }
  EXPECT_EQ(ProfileStringValue(std::string(40, '7')), std::string(29, '7'));
}

TEST(IniDocumentTest, RewriteKeepsOtherContentAndComments) {
  IniDocument document;
  ASSERT_TRUE(
      document.Parse("; counters of line 3\r\n"
                     "; \xC9\xFA\xB2\xFA\r\n"  // GBK text in a comment stays as bytes
                     "\r\n"
                     "[station]\r\n"
                     "name = line 3\r\n"
                     "; the MAC counters\r\n"
                     "[number]\r\n"
                     "; next ipc\r\n"
                     "ipc=41\r\n"
                     "hard decorder = 7\r\n"
                     "35XX=12\r\n"
                     "[other]\r\n"
                     "k=v\r\n"
                     "; end of file\r\n"));
  EXPECT_EQ(document.Value("number", "ipc"), "41");
  EXPECT_EQ(document.Value("NUMBER", "Hard Decorder"), "7");  // names ignore case
  EXPECT_EQ(document.Value("station", "name"), "line 3");
  EXPECT_EQ(document.Value("number", "missing"), std::nullopt);
  EXPECT_EQ(document.Value("missing", "ipc"), std::nullopt);

  ASSERT_TRUE(document.SetValue("number", "ipc", "42"));
  ASSERT_TRUE(document.SetValue("added", "x", "1"));
  EXPECT_EQ(document.Text(),
            "; counters of line 3\n"
            "; \xC9\xFA\xB2\xFA\n"
            "\n\n"
            "[station]\n"
            "name=line 3\n"
            "\n\n"
            "; the MAC counters\n"
            "[number]\n"
            "\n"
            "; next ipc\n"
            "ipc=42\n"
            "hard decorder=7\n"
            "35XX=12\n"
            "\n\n"
            "[other]\n"
            "k=v\n"
            "\n\n"
            "[added]\n"
            "x=1\n"
            "\n"
            "; end of file\n");
}

TEST(IniDocumentTest, FirstOfARepeatedKeyCountsAndAWriteLeavesOne) {
  IniDocument document;
  ASSERT_TRUE(document.Parse("[number]\nipc=5\nIPC=9\n35XX=1\n"));
  EXPECT_EQ(document.Value("number", "ipc"), "5");
  ASSERT_TRUE(document.SetValue("number", "ipc", "6"));
  EXPECT_EQ(document.Text(), "[number]\nipc=6\n35XX=1\n");
}

TEST(IniDocumentTest, CommentsOfAFileWithoutEntriesAreKept) {
  IniDocument document;
  ASSERT_TRUE(document.Parse("; first\n\n; second\n"));
  ASSERT_TRUE(document.SetValue("number", "ipc", "1"));
  EXPECT_EQ(document.Text(), "; first\n\n\n[number]\nipc=1\n\n; second\n");
}

class IniFileTest : public ::testing::Test {
 protected:
  ScratchDirectory dir_;
  std::filesystem::path file_ = dir_.path() / "mac_set.ini";
};

TEST_F(IniFileTest, ProfileReadAndWrite) {
  EXPECT_EQ(ReadProfileInt(file_, "number", "ipc", 0), 0u);  // no file
  ASSERT_TRUE(WriteProfileString(file_, "number", "hard decorder", "3"));
  EXPECT_EQ(ReadWholeFile(file_), "[number]\nhard decorder=3\n");
  ASSERT_TRUE(WriteProfileString(file_, "number", "ipc", "17"));
  EXPECT_EQ(ReadProfileInt(file_, "number", "ipc", 0), 17u);
  EXPECT_EQ(ReadProfileInt(file_, "number", "hard decorder", 0), 3u);
  EXPECT_EQ(ReadProfileInt(file_, "number", "35XX", -1), 0xFFFFFFFFu);
}

TEST_F(IniFileTest, ReadTellsMissingFromUnreadable) {
  EXPECT_EQ(ReadFileText(file_).status, FileText::Status::kMissing);
  std::filesystem::create_directory(file_);
  EXPECT_EQ(ReadFileText(file_).status, FileText::Status::kFailed);
  EXPECT_FALSE(LoadIniFile(file_).has_value());
  EXPECT_FALSE(WriteProfileString(file_, "number", "ipc", "1"));
  EXPECT_TRUE(std::filesystem::is_directory(file_));
}

TEST_F(IniFileTest, ReplaceKeepsModeFollowsLinksAndLeavesNoTemporary) {
  WriteWholeFile(file_, "old");
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  std::filesystem::path link = dir_.path() / "link.ini";
  std::filesystem::create_symlink(file_, link);

  ASSERT_TRUE(ReplaceFileAtomically(link, "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(file_), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // the file and the link, no temporary left
}

TEST_F(IniFileTest, ReplaceFailsInAMissingFolder) {
  EXPECT_FALSE(ReplaceFileAtomically(dir_.path() / "missing" / "mac_set.ini", "x"));
}

}  // namespace
}  // namespace brenlow
