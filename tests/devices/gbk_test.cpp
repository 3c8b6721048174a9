#include "platform/text/gbk.h"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

TEST(Gbk, RoundTripsChineseText) {
  // "设备" in GBK is C9 E8 B1 B8.
  EXPECT_EQ(GbkToUtf8("\xC9\xE8\xB1\xB8"), "设备");
  EXPECT_EQ(Utf8ToGbk("设备"), std::string("\xC9\xE8\xB1\xB8"));
  EXPECT_EQ(GbkToUtf8("abc"), "abc");
  // Every byte below 0x80 is the same character in both, control bytes and
  // NUL included; one byte above it in the text converts the whole text.
  const std::string ascii("a\0\x1b\x7f~", 5);
  EXPECT_EQ(GbkToUtf8(ascii), ascii);
  EXPECT_EQ(GbkToUtf8(ascii + "\xC9\xE8"), ascii + "设");
}

TEST(Gbk, BadSequencesShowReplacementAndNeverStopConversion) {
  const std::string kBad = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"ab\xC9", "ab" + kBad},  // lead byte cut off at the end
      {"\xC9"
       " "
       "\xB1\xB8",
       kBad + " 备"},         // lead byte without a valid trail
      {"\xFFx", kBad + "x"},  // not a lead byte in GBK
      {"\xFF\xFF", kBad + kBad},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GbkToUtf8(in), want);
}

TEST(Gbk, Utf8WithoutGbkFormIsRefused) {
  EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80").has_value());  // emoji
  EXPECT_FALSE(Utf8ToGbk("\xC3").has_value());              // cut-off UTF-8
  // A character the converter would drop silently: U+E0021, a tag
  // character, alone and between letters.
  EXPECT_FALSE(Utf8ToGbk("\xF3\xA0\x80\xA1").has_value());
  EXPECT_FALSE(Utf8ToGbk("a\xF3\xA0\x80\xA1"
                         "b")
                   .has_value());
}

}  // namespace
}  // namespace brenlow
