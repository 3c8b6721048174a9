/*
 * Checks the counter file from the text up to the disk. The first tests feed strings to
 * ParseCounterValue, FindIniValue and WriteCounter, with no file involved, and compare exact
 * bytes. A random test then holds the same writer to the rules in property::CheckCounterWrite,
 * which also judges the hand-written cases. The IniFileTest cases work on real files in a scratch
 * directory, covering refused reads, replacement through a temporary file and the removal of
 * temporaries left behind.
 */
#include "platform/ini/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "fuzz/counter_rewrite_property.h"
#include "platform/ini/file_replace.h"
#include "platform/ini/ini_text.h"
#include "provisioning/mac_counter.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

using namespace std::string_literals;
using testing::ReadWholeFile;
using testing::ScratchDirectory;
using testing::WriteWholeFile;

// The result is unsigned but the limit is that of a signed 32-bit int: 2147483647 is read and
// 2147483648 is refused. Leading zeros are allowed, so "007" gives 7. Trailing text refuses the
// whole value instead of being cut off, so "12abc" is not 12.
TEST(CounterValueTest, OnlyPlainDecimalFromZeroToTheLargestInt) {
  struct Case {
    // A std::string keeps the bytes after an embedded NUL. That case is written as two adjacent
    // literals because "\02" in one literal would be a single octal escape.
    std::string text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"0", 0u},
      {"1", 1u},
      {"2000000", 2000000u},
      {"007", 7u},
      {"2147483647", 2147483647u},
      {"2147483648", std::nullopt},
      {"4294967296", std::nullopt},  // would wrap to 0
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"12 ; note", std::nullopt},
      {"12abc", std::nullopt},
      {"\"12\"", std::nullopt},
      {"1\0"s
       "2",
       std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCounterValue(c.text), c.value) << '"' << c.text << '"';
  }
}

// A bracketed name opens a section even with text after the bracket, while a header without its
// bracket ends the section before it and opens none. The first matching entry wins, but a section
// lacking the key does not end the search: with [number], [x], [number], the value 7 comes from
// the last one.
TEST(IniTextTest, WhatALineIs) {
  struct Case {
    const char* name;
    std::string text;
    // Here nullopt means no such entry, which differs from "" for an entry with nothing after the
    // equals sign.
    std::optional<std::string> ipc;  // what [number] ipc reads
  } cases[] = {
      {"plain", "[number]\nipc=5\n", "5"},
      {"crlf", "[number]\r\nipc=5\r\n", "5"},
      {"lone cr ends a line", "[number]\ripc=5\r", "5"},
      {"lone cr before the section", "\r;\ripc=8", std::nullopt},
      {"no final line end", "[number]\nipc=5", "5"},
      {"spaces and tabs around", " \t[ number ]\t\n\t ipc \t= 5 \t\n", "5"},
      {"names ignore ascii case", "[NUMBER]\nIpC=5\n", "5"},
      {"bom before the header", "\xEF\xBB\xBF[number]=\r\nipc=500\r\n", "500"},
      {"text after the bracket", "[number] ; counters\nipc=5\n", "5"},
      {"broken header hides its keys", "[number]\nipc=1\n[number\nipc=500\n", "1"},
      {"broken header alone", "[number\nipc=500\n", std::nullopt},
      {"entry before any header", "ipc=5\n[number]\n", std::nullopt},
      {"comment", "[number]\n;ipc=5\n#ipc=6\n", std::nullopt},
      {"first of a repeated key", "[number]\nipc=5\nIPC=9\n", "5"},
      {"repeated section", "[number]\n[x]\nipc=1\n[number]\nipc=7\n", "7"},
      {"other section", "[other]\nipc=5\n", std::nullopt},
      {"nul is a byte", "[number]\nipc=5\0x\nipc=6\n"s, "5\0x"s},
      {"value with inner equals", "[number]\nipc=5=6\n", "5=6"},
      {"line without equals", "[number]\nipc\nipc=3\n", "3"},
      {"empty value", "[number]\nipc=\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> found = FindIniValue(c.text, "number", "ipc");
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.ipc);
  }
}

// An added line takes the line end that the text uses first, and a text without a final line end
// still has none afterwards. In the last case that line end is a lone CR: putting "ipc=9\r" before
// the following LF would fuse the two into one CRLF and lose the blank line, so the CR goes in
// front, as "\ripc=9".
TEST(IniTextTest, WriteChangesOnlyTheValueOrAddsLines) {
  struct Case {
    const char* name;
    std::string before;
    const char* key;
    std::string after;
  } cases[] = {
      {"empty", "", "ipc", "[number]\nipc=9\n"},
      {"bom only", "\xEF\xBB\xBF", "ipc", "\xEF\xBB\xBF[number]\nipc=9\n"},
      {"value", "[number]\r\nipc=41\r\n", "ipc", "[number]\r\nipc=9\r\n"},
      {"spelling and spacing kept", "[Number]\n  IPC =\t41  ; x\n", "IPC",
       "[Number]\n  IPC =\t9\n"},  // "41  ; x" is the value
      {"key added after the section's last entry, crlf",
       "; c\r\n[number]\r\nipc=1\r\n\r\n; next\r\n[x]\r\n", "35XX",
       "; c\r\n[number]\r\nipc=1\r\n35XX=9\r\n\r\n; next\r\n[x]\r\n"},
      {"key added after a header without entries", "[number]\n\n[x]\na=b\n", "ipc",
       "[number]\nipc=9\n\n[x]\na=b\n"},
      {"key added to the first of two sections", "[number]\na=1\n[number]\nb=2\n", "ipc",
       "[number]\na=1\nipc=9\n[number]\nb=2\n"},
      {"section added, lf", "; only a comment\n", "ipc", "; only a comment\n[number]\nipc=9\n"},
      {"section added, lone cr", "\r;\ripc=8", "35XX", "\r;\ripc=8\r[number]\r35XX=9"},
      {"section added without a final line end", "[x]\na=b", "ipc", "[x]\na=b\n[number]\nipc=9"},
      {"broken header does not grow", "[number\nipc=500\n", "ipc",
       "[number\nipc=500\n[number]\nipc=9\n"},
      {"bytes after a nul kept", "[number]\nipc=1\n\0tail\xff\n"s, "ipc",
       "[number]\nipc=9\n\0tail\xff\n"s},
      {"lf file ending in a lone cr", "[number]\nipc=1\n\n\r", "35XX",
       "[number]\nipc=1\n35XX=9\n\n\r"},
      {"cr line end never joins a following lf", "\r[number]\na=1\n\nz", "ipc",
       "\r[number]\na=1\ripc=9\n\nz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteCounter(c.before, c.key, 9), c.after);
    // An empty string means that no rule was broken; otherwise the text tells which one.
    EXPECT_EQ(property::CheckCounterWrite(c.before, c.key, 9), "");
  }
}

// Texts made of the pieces that matter to the line model, in random order.
TEST(IniTextTest, WritingOneCounterNeverChangesWhatAnotherKeyReads) {
  // Brackets and line ends come in parts so that neighbours can merge: "[Number" becomes a header
  // only if a "]" follows on its line, and "\r" next to "\n" forms one line end. The s suffix
  // matters for the NUL, since a plain "\0" would make an empty string.
  static const std::string kPieces[] = {"[number]", "[Number", "[other]",
                                        "]",        "[",       "ipc",
                                        "IPC",      "35XX",    "hard decorder",
                                        "=",        "5",       "0x1",
                                        " ",        "\t",      ";",
                                        "#",        "\r",      "\n",
                                        "\r\n",     "\0"s,     "\xEF\xBB\xBF",
                                        "\xC9\xFA", "x"};
  static constexpr std::string_view kKeys[] = {"ipc", "35XX", "hard decorder"};
  // Each run draws new texts; the traced seed lets a failing run be repeated.
  unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // Both bounds are inclusive, hence the minus one. The length below can be 0, so the empty text
  // is drawn too.
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<size_t> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t n = length(random); n > 0; --n) text += kPieces[piece(random)];
    for (std::string_view key : kKeys) {
      std::string broken = property::CheckCounterWrite(text, key, 1234);
      // Stops at the first broken text and prints it with its control bytes escaped.
      ASSERT_EQ(broken, "") << ::testing::PrintToString(text) << " key " << key;
    }
  }
}

class IniFileTest : public ::testing::Test {
 protected:
  // Must stay declared before file_, whose initialiser calls dir_.path(); members are initialised
  // in declaration order.
  ScratchDirectory dir_;
  // Only the path is set here, so each test starts without the file.
  std::filesystem::path file_ = dir_.path() / "mac_set.ini";
};

TEST_F(IniFileTest, ProfileReadAndWrite) {
  EXPECT_EQ(ReadProfileString(file_, "number", "ipc"), std::nullopt);  // no file
  // A write to a missing file creates it along with the section.
  ASSERT_TRUE(WriteProfileString(file_, "number", "hard decorder", "3"));
  EXPECT_EQ(ReadWholeFile(file_), "[number]\nhard decorder=3\n");
  ASSERT_TRUE(WriteProfileString(file_, "number", "ipc", "17"));
  EXPECT_EQ(ReadWholeFile(file_), "[number]\nhard decorder=3\nipc=17\n");
  EXPECT_EQ(ReadProfileString(file_, "NUMBER", "IPC"), "17");
}

TEST_F(IniFileTest, ReadRefusesWhatIsNoSmallRegularFile) {
  EXPECT_EQ(ReadFileText(file_, 100).status, FileText::Status::kMissing);

  // Each obstacle takes the same path in turn, so it has to be removed before the next is made.
  std::filesystem::create_directory(file_);
  FileText directory = ReadFileText(file_, 100);
  EXPECT_EQ(directory.status, FileText::Status::kFailed);
  EXPECT_NE(directory.reason.find("not a regular file"), std::string::npos) << directory.reason;
  // A refused read must also stop the write, or the directory could be replaced by a file.
  EXPECT_FALSE(WriteProfileString(file_, "number", "ipc", "1"));
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  std::filesystem::remove(file_);

  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // reader that did not guard against this would hang the test.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileText(file_, 100).status, FileText::Status::kFailed);  // returns at once
  std::filesystem::remove(file_);

  // The limit is inclusive: 101 bytes fail at 100 and pass at 101.
  WriteWholeFile(file_, std::string(101, 'x'));
  FileText large = ReadFileText(file_, 100);
  EXPECT_EQ(large.status, FileText::Status::kFailed);
  EXPECT_NE(large.reason.find("larger than 100"), std::string::npos) << large.reason;
  EXPECT_EQ(ReadFileText(file_, 101).status, FileText::Status::kRead);
}

TEST_F(IniFileTest, ReplaceKeepsModeFollowsLinksAndLeavesNoTemporary) {
  WriteWholeFile(file_, "old");
  // Set by chmod because the umask does not alter it, giving a known mode that the replacement
  // file has to take over.
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  std::filesystem::path link = dir_.path() / "link.ini";
  std::filesystem::create_symlink(file_, link);

  // Renaming onto the link's own path would turn the link into a regular file and leave "old" in
  // the target, so the link has to be resolved first.
  ASSERT_TRUE(ReplaceFileAtomically(link, "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(file_), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // the file and the link, no temporary left
}

TEST_F(IniFileTest, ReplaceFailsInAMissingFolderWithTheReason) {
  std::string reason;
  EXPECT_FALSE(ReplaceFileAtomically(dir_.path() / "missing" / "mac_set.ini", "x", &reason));
  EXPECT_NE(reason.find("cannot create a file in"), std::string::npos) << reason;
}

TEST_F(IniFileTest, StaleTemporariesOfDeadProcessesAreRemoved) {
  // Yields a process id that has just ended. The child leaves through _exit so that it runs none
  // of the test program's exit handlers.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is reaped the child remains a zombie, and its id would still count as existing.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  std::string deadName = "mac_set.ini.tmp." + std::to_string(dead) + ".3";
  std::string liveName = "mac_set.ini.tmp.1.0";  // init lives
  std::string ownName = "mac_set.ini.tmp." + std::to_string(::getpid()) + ".0";
  // The last two names must also survive: "x" is no process id, and other.ini is a different file
  // although its process is dead.
  for (const std::string& name : {deadName, liveName, ownName, "mac_set.ini.tmp.x.1"s,
                                  "other.ini.tmp." + std::to_string(dead) + ".1"}) {
    WriteWholeFile(dir_.path() / name, "partial");
  }
  // Of the five files only deadName qualifies.
  EXPECT_EQ(RemoveStaleTemporaries(file_), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / deadName));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / liveName));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / ownName));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "mac_set.ini.tmp.x.1"));
}

}  // namespace
}  // namespace brenlow
