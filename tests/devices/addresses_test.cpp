/*
 * Checks the MAC and IPv4 address types against tables of texts, numbers and bytes. The value
 * types and the free functions on bare bytes or integers are mostly run on the same row, so a
 * difference between the two forms shows up as a failure. Conversions are followed in both
 * directions, from text to number and back, and the plain tests add ordering and truncation, which
 * do not fit a row. No state is shared between cases.
 */
#include "devices/addresses.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brenlow {
namespace {

struct MacParseCase {
  const char* text;
  // Empty when the text must be refused.
  std::optional<MacAddress> mac;
};

class MacParse : public ::testing::TestWithParam<MacParseCase> {};

TEST_P(MacParse, TakesOnlyTwoHexDigitsPerByteWithOneSeparator) {
  const MacParseCase& c = GetParam();
  // Comparing the optionals catches a wrongly accepted text as well as a wrong value, since an
  // empty optional equals only another empty one.
  EXPECT_EQ(MacAddress::Parse(c.text), c.mac) << c.text;
}

// Six of the refused texts are exactly 17 characters long, like a valid one, so a length check
// alone would let them through. The space and sign rows matter because the standard number
// parsers, such as strtoul, skip or accept both.
INSTANTIATE_TEST_SUITE_P(
    Cases, MacParse,
    ::testing::Values(
        MacParseCase{"00:1a:2b:3c:4d:5e", MacAddress{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        MacParseCase{"0A:5C:E1:F0:0d:Ee", MacAddress{0x0a, 0x5c, 0xe1, 0xf0, 0x0d, 0xee}},
        MacParseCase{"02-83-00-00-00-21", MacAddress{0x02, 0x83, 0, 0, 0, 0x21}},
        MacParseCase{"ff:ff:ff:ff:ff:ff", MacAddress{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        MacParseCase{"02:83:00-00:00:21", std::nullopt},   // mixed separators
        MacParseCase{"02.83.00.00.00.21", std::nullopt},   // another separator
        MacParseCase{"2:83:0:0:0:21", std::nullopt},       // one digit per byte
        MacParseCase{"02:83:00:00:00:2", std::nullopt},    // short
        MacParseCase{"02:83:00:00:00:210", std::nullopt},  // long
        MacParseCase{"02:83:00:00:00:2g", std::nullopt},   // not hex
        MacParseCase{" 2:83:00:00:00:21", std::nullopt},   // white space
        MacParseCase{"+2:83:00:00:00:21", std::nullopt},   // sign
        MacParseCase{"0283:0000:0021:00", std::nullopt},   // separators misplaced
        MacParseCase{"", std::nullopt}));

struct MacKeyCase {
  MacAddress mac;
  uint64_t key;
  const char* text;
};

class MacKey : public ::testing::TestWithParam<MacKeyCase> {};

// The first byte lands in bits 40 to 47: 0a:5c:e1:20:00:7f gives 0x0a5ce120007f. Every conversion
// is compared with the row and not with another conversion's result, so two matching mistakes
// cannot cancel out.
TEST_P(MacKey, FirstByteIsMostSignificantAndRoundTrips) {
  const MacKeyCase& c = GetParam();
  EXPECT_EQ(c.mac.Key(), c.key);
  EXPECT_EQ(MacKeyOf(c.mac.data()), c.key);
  EXPECT_EQ(MacAddress::FromKey(c.key), c.mac);
  uint8_t bytes[6];
  MacOfKey(c.key, bytes);
  EXPECT_EQ(MacAddress::FromBytes(bytes), c.mac);
  EXPECT_EQ(c.mac.ToString(), c.text);
  EXPECT_EQ(FormatMac(c.mac.data()), c.text);
  EXPECT_EQ(MacAddress::Parse(c.text), c.mac);
}

// Six different bytes expose a reversed order, which would give 0x060504030201; all zeros and all
// ones are the ends of the 48-bit range.
INSTANTIATE_TEST_SUITE_P(
    Cases, MacKey,
    ::testing::Values(
        MacKeyCase{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x010203040506u, "01:02:03:04:05:06"},
        MacKeyCase{{0, 0, 0, 0, 0, 0}, 0, "00:00:00:00:00:00"},
        MacKeyCase{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xffffffffffffu, "ff:ff:ff:ff:ff:ff"},
        MacKeyCase{{0x0a, 0x5c, 0xe1, 0x20, 0x00, 0x7f}, 0x0a5ce120007fu, "0a:5c:e1:20:00:7f"}));

// The set hands out its texts in string order, so strictly rising keys prove that both orders
// agree. This holds for lower-case, fixed-width hex, where the digits sort before a to f.
TEST(MacAddressTest, KeysOrderAsTheTexts) {
  const std::set<std::string> texts = {"00:ff:ff:ff:ff:ff", "01:00:00:00:00:00",
                                       "01:00:00:00:00:01", "fe:00:00:00:00:00"};
  std::vector<uint64_t> keys;
  for (const std::string& text : texts) keys.push_back(MacAddress::Parse(text)->Key());
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]) << i;
}

TEST(MacAddressTest, FromKeyTakesTheLow48Bits) {
  // The upper 16 bits, 0xabcd, are dropped and do not shift into the first byte.
  EXPECT_EQ(MacAddress::FromKey(0xabcd'0102'0304'0506u),
            (MacAddress{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
}

TEST(MacAddressTest, OtherSeparatorInText) {
  EXPECT_EQ((MacAddress{0x0a, 0x5c, 0xe1, 0, 0, 1}).ToString('-'), "0a-5c-e1-00-00-01");
}

struct Ipv4ParseCase {
  const char* text;
  std::optional<uint32_t> value;
};

class Ipv4Parse : public ::testing::TestWithParam<Ipv4ParseCase> {};

TEST_P(Ipv4Parse, TakesFourDecimalPartsUpTo255) {
  const Ipv4ParseCase& c = GetParam();
  const std::optional<Ipv4Address> parsed = Ipv4Address::Parse(c.text);
  // Must be an ASSERT: the test goes on to dereference the parsed value, which is only valid once
  // presence is known to match.
  ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
  // A start value that no row expects, so an output left alone can be told from one overwritten
  // with 0.
  uint32_t bare = 0x5a5a5a5a;
  EXPECT_EQ(ParseIpv4(c.text, bare), c.value.has_value()) << c.text;
  if (c.value) {
    EXPECT_EQ(parsed->Value(), *c.value) << c.text;
    EXPECT_EQ(bare, *c.value) << c.text;
  } else {
    EXPECT_EQ(bare, 0x5a5a5a5au) << "left untouched: " << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv4Parse,
    ::testing::Values(
        Ipv4ParseCase{"192.168.1.10", 0xc0a8010au}, Ipv4ParseCase{"0.0.0.0", 0u},
        Ipv4ParseCase{"255.255.255.255", 0xffffffffu}, Ipv4ParseCase{"10.83.9.1", 0x0a530901u},
        Ipv4ParseCase{"010.001.000.009", 0x0a010009u}, Ipv4ParseCase{"256.0.0.1", std::nullopt},
        Ipv4ParseCase{"1.2.3.300", std::nullopt}, Ipv4ParseCase{"0001.2.3.4", std::nullopt},
        Ipv4ParseCase{"1.2.3", std::nullopt}, Ipv4ParseCase{"1.2.3.4.5", std::nullopt},
        Ipv4ParseCase{"1.2.3.4.", std::nullopt}, Ipv4ParseCase{".1.2.3.4", std::nullopt},
        Ipv4ParseCase{"1..3.4", std::nullopt}, Ipv4ParseCase{" 1.2.3.4", std::nullopt},
        Ipv4ParseCase{"1.2.3.4 ", std::nullopt}, Ipv4ParseCase{"1.2.+3.4", std::nullopt},
        Ipv4ParseCase{"1.2.3.0x4", std::nullopt}, Ipv4ParseCase{"16909060", std::nullopt},
        Ipv4ParseCase{"localhost", std::nullopt}, Ipv4ParseCase{"", std::nullopt}));

struct Ipv4FormatCase {
  uint32_t value;
  const char* text;
};

class Ipv4Format : public ::testing::TestWithParam<Ipv4FormatCase> {};

TEST_P(Ipv4Format, TopByteFirstAndParsesBack) {
  const Ipv4FormatCase& c = GetParam();
  EXPECT_EQ(Ipv4Address(c.value).ToString(), c.text);
  EXPECT_EQ(FormatIpv4(c.value), c.text);
  // The optional is compared directly with an address, so a failed parse counts as unequal.
  EXPECT_EQ(Ipv4Address::Parse(c.text), Ipv4Address(c.value));
}

INSTANTIATE_TEST_SUITE_P(Cases, Ipv4Format,
                         ::testing::Values(Ipv4FormatCase{0xc0a8010au, "192.168.1.10"},
                                           Ipv4FormatCase{0u, "0.0.0.0"},
                                           Ipv4FormatCase{0xffffffffu, "255.255.255.255"},
                                           Ipv4FormatCase{0x01020304u, "1.2.3.4"},
                                           Ipv4FormatCase{0x0a00ff00u, "10.0.255.0"}));

struct Ipv4CanonicalCase {
  const char* text;
  bool taken;
};

class Ipv4Canonical : public ::testing::TestWithParam<Ipv4CanonicalCase> {};

// Both canonical parsers must agree on each text, and a refused one must leave the output at its
// start value, 7.
TEST_P(Ipv4Canonical, TakesOnlyTheWrittenForm) {
  const Ipv4CanonicalCase& c = GetParam();
  EXPECT_EQ(Ipv4Address::ParseCanonical(c.text).has_value(), c.taken) << c.text;
  uint32_t bare = 7;
  EXPECT_EQ(ParseCanonicalIpv4(c.text, bare), c.taken) << c.text;
  // The plain parse is dereferenced only for accepted texts; for a refused one such as 1.2.3 it
  // would be empty.
  const uint32_t expected = c.taken ? Ipv4Address::Parse(c.text)->Value() : 7u;
  EXPECT_EQ(bare, expected) << c.text;
}

// The rows with 05 and 00 are refused for their leading zeros alone, which the plain parse
// permits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv4Canonical,
    ::testing::Values(Ipv4CanonicalCase{"192.168.1.10", true}, Ipv4CanonicalCase{"0.0.0.0", true},
                      Ipv4CanonicalCase{"127.0.0.05", false}, Ipv4CanonicalCase{"00.0.0.0", false},
                      Ipv4CanonicalCase{"1.2.3", false}, Ipv4CanonicalCase{"1.2.3.256", false}));

TEST(Ipv4AddressTest, OrdersByValue) {
  EXPECT_LT(Ipv4Address(0x0a000002u), Ipv4Address(0x0a00000au));
  // As strings these would sort the other way, since 9 comes after 1; by value 0x09ffffff is below
  // 0x0a000000.
  EXPECT_LT(*Ipv4Address::Parse("9.255.255.255"), *Ipv4Address::Parse("10.0.0.0"));
}

}  // namespace
}  // namespace brenlow
