// ParseDottedQuad and the packing of its four numbers into a control value.
#include "netdialogs/dotted_quad.h"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

// A row with ok false leaves parts empty, since the loop then expects the caller's array untouched
// instead of reading them.
struct ParseCase {
  std::string text;
  bool ok;
  int parts[4];
};

TEST(ParseDottedQuadTest, Table) {
  const ParseCase cases[] = {
      {"192.168.1.10", true, {192, 168, 1, 10}},
      {"192.168.001.010", true, {192, 168, 1, 10}},
      {"1.2.3.4.5", true, {1, 2, 3, 4}},
      {"1.2.3.300", true, {1, 2, 3, 300}},
      {" 7.+8.-9.  10x", true, {7, 8, -9, 10}},
      {"a.b.c.d", true, {0, 0, 0, 0}},
      {"1.2.3.", true, {1, 2, 3, 0}},
      {"...", true, {0, 0, 0, 0}},
      {"99999999999.1.2.3", true, {2147483647, 1, 2, 3}},
      {std::string("1.2.3.4\0.9", 10), true, {1, 2, 3, 4}},
      {"10.0.0", false, {}},
      {"1.2", false, {}},
      {"1234", false, {}},
      {"", false, {}},
      {std::string("1.2\0.3.4", 8), false, {}},  // the text ends at its NUL
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -7, so a part that was never written shows up.
    int parts[4] = {-7, -7, -7, -7};
    ASSERT_EQ(ParseDottedQuad(c.text, parts), c.ok);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(parts[i], c.ok ? c.parts[i] : -7) << i;  // failure writes nothing
  }
}

TEST(ParseDottedQuadTest, ControlValueTakesTheLowEightBitsOfEachPartAndZeroOnFailure) {
  // 300 is 0x12c and keeps 0x2c; -1 keeps 0xff.
  const std::pair<const char*, uint32_t> cases[] = {
      {"192.168.1.10", 0xc0a8010a},
      {"1.2.3.300", 0x0102032c},
      {"1.2.3.-1", 0x010203ff},
      {"10.0.0", 0},
      {"garbage", 0},
      {"1.2.3.4.5", 0x01020304},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(AddressValueOf(text), value) << text;
  }
  // The first number sits in the highest byte: 0x0a, 0x00, 0xfe, 0x01 give 10, 0, 254, 1.
  EXPECT_EQ(FormatAddress(UnpackAddress(0x0a00fe01)), "10.0.254.1");
}

}  // namespace
}  // namespace brenlow
