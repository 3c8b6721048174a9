#include "platform/text/csv.h"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

TEST(CsvField, QuotesOnlyWhatNeedsQuotingAndDoublesQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"tab\there", "tab\there"},
      {"\xC9\xE8\xB1\xB8", "\xC9\xE8\xB1\xB8"},  // GBK bytes pass as they are
      {std::string("nul\0,", 5), std::string("\"nul\0,\"", 7)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CsvField(in), want) << in;
}

}  // namespace
}  // namespace brenlow
