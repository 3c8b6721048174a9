/*
 * Compares CsvField with exact outputs: commas, quotes and line breaks force quoting, and a
 * leading formula character gets an apostrophe, inside any quotes.
 */
#include "platform/text/csv.h"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

TEST(CsvField, QuotesOnlyWhatNeedsQuotingAndNeutralisesFormulas) {
  // Only the first character decides on the apostrophe, so " =x" stays. The NUL row needs explicit
  // lengths, or its strings would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"tab\there", "tab\there"},
      {"-", "'-"},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tlead", "'\tlead"},
      {"\rlead", "\"'\rlead\""},
      {"a=b", "a=b"},
      {" =x", " =x"},
      {"'=already", "'=already"},
      {"\xC9\xE8\xB1\xB8", "\xC9\xE8\xB1\xB8"},  // GBK bytes pass as they are
      {std::string("nul\0,", 5), std::string("\"nul\0,\"", 7)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CsvField(in), want) << in;
}

}  // namespace
}  // namespace brenlow
