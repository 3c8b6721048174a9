#include "devices/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text/fixed_text.h"

namespace brenlow {
namespace {

// Writes at literal offsets, independent of the struct declarations, so a
// shifted field cannot pass.
struct Bytes {
  std::vector<uint8_t> b;
  explicit Bytes(size_t n) : b(n, 0) {}
  void Text(size_t off, std::string_view s) { std::memcpy(b.data() + off, s.data(), s.size()); }
  void U32(size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
  void Raw(size_t off, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + off);
  }
};

template <typename T>
T FromBytes(const Bytes& bytes) {
  T t;
  EXPECT_EQ(bytes.b.size(), sizeof t);
  std::memcpy(&t, bytes.b.data(), sizeof t);
  return t;
}

template <typename T>
std::vector<uint8_t> ToBytes(const T& t) {
  std::vector<uint8_t> v(sizeof t);
  std::memcpy(v.data(), &t, sizeof t);
  return v;
}

// A search-reply entry with a distinct value in every field.
Bytes GoldenEntryBytes() {
  Bytes e(476);
  e.Text(0, "cam-front-door");
  e.Raw(128, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  e.Raw(134, {0xa1, 0xa2});
  e.Raw(136, {0xb1, 0xb2});
  e.Text(138, "192.168.1.10");
  e.Text(170, "255.255.255.0");
  e.Text(202, "8.8.4.4");
  for (int i = 0; i < 32; ++i) e.b[234 + i] = static_cast<uint8_t>(0xc0 + i);
  e.Text(266, "192.168.1.1");
  e.Raw(298, {0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6});
  e.U32(304, 61234);
  e.U32(308, 0x11223344);
  e.U32(312, 0x55667788);
  e.Text(316, "V2.6.1 build 20261201");
  e.Text(348, "aux-name");
  e.Text(380, "aux text of the entry");
  return e;
}

TEST(DeviceEntryLayout, FieldsReadFromTheirOffsets) {
  DeviceEntry entry = FromBytes<DeviceEntry>(GoldenEntryBytes());
  EXPECT_EQ(ReadText(entry.deviceName), "cam-front-door");
  EXPECT_EQ(FormatMac(entry.macAddress), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(entry.reserved[1], 0xa2);
  EXPECT_EQ(entry.netParams.reserved1[0], 0xb1);
  EXPECT_EQ(ReadText(entry.netParams.ipAddress), "192.168.1.10");
  EXPECT_EQ(ReadText(entry.netParams.subnetMask), "255.255.255.0");
  EXPECT_EQ(ReadText(entry.netParams.dnsServer), "8.8.4.4");
  EXPECT_EQ(entry.netParams.reserved2[31], 0xdf);
  EXPECT_EQ(ReadText(entry.netParams.gateway), "192.168.1.1");
  EXPECT_EQ(entry.netParams.reserved3[5], 0xd6);
  EXPECT_EQ(entry.deviceType, 61234u);
  EXPECT_EQ(entry.auxValue1, 0x11223344u);
  EXPECT_EQ(entry.auxValue2, 0x55667788u);
  EXPECT_EQ(ReadText(entry.versionText), "V2.6.1 build 20261201");
  EXPECT_EQ(ReadText(entry.auxName), "aux-name");
  EXPECT_EQ(ReadText(entry.auxText), "aux text of the entry");
}

TEST(LegacyConversion, ToLegacyDeviceInfoGoldenBytes) {
  DeviceEntry entry = FromBytes<DeviceEntry>(GoldenEntryBytes());
  Bytes want(192);
  want.Text(0, "V2.6.1 build 20261201");
  want.Text(40, "aux text of the entry");
  want.Text(80, "00:1a:2b:3c:4d:5e");
  want.Text(112, "192.168.1.10");
  want.Text(144, "255.255.255.0");
  want.U32(176, 61234);
  want.U32(180, 5198);
  want.U32(184, 0x11223344);
  want.U32(188, 0x55667788);
  EXPECT_EQ(ToBytes(ToLegacyDeviceInfo(entry)), want.b);
}

TEST(LegacyConversion, ToLegacyDeviceInfoCutsAuxTextAndAlwaysPort5198) {
  DeviceEntry entry = FromBytes<DeviceEntry>(GoldenEntryBytes());
  std::memset(entry.auxText, 'x', sizeof entry.auxText);  // 96 bytes, no NUL
  LegacyDeviceInfo info = ToLegacyDeviceInfo(entry);
  EXPECT_EQ(ReadText(info.auxText), std::string(39, 'x'));
  EXPECT_EQ(info.auxText[39], '\0');
  EXPECT_EQ(info.controlPort, 5198);
  // A legacy-built entry gives 5198 as well.
  EXPECT_EQ(ToLegacyDeviceInfo(FromLegacyDeviceInfo(info)).controlPort, 5198);
}

Bytes GoldenLegacyBytes() {
  Bytes l(192);
  l.Text(0, "legacy-ver-1.0");
  l.Text(40, "legacy aux");
  l.Text(80, "0A:5c:E1:00:01:ff");
  l.Text(112, "10.1.2.3");
  l.Text(144, "255.255.0.0");
  l.U32(176, 41500);
  l.U32(180, 9999);  // never used
  l.U32(184, 0xaabbccdd);
  l.U32(188, 0x01020304);
  return l;
}

TEST(LegacyConversion, FromLegacyDeviceInfoGoldenBytes) {
  LegacyDeviceInfo info = FromBytes<LegacyDeviceInfo>(GoldenLegacyBytes());
  Bytes want(476);
  want.Text(0, "unknown");
  want.Raw(128, {0x0a, 0x5c, 0xe1, 0x00, 0x01, 0xff});
  want.Text(138, "10.1.2.3");
  want.Text(170, "255.255.0.0");
  want.U32(304, 41500);
  want.U32(308, 0xaabbccdd);
  want.U32(312, 0x01020304);
  want.Text(316, "legacy-ver-1.0");
  want.Text(348, "unknown");
  want.Text(380, "legacy aux");
  EXPECT_EQ(ToBytes(FromLegacyDeviceInfo(info)), want.b);
}

TEST(LegacyConversion, FromLegacyDeviceInfoCutsVersionWithoutNul) {
  LegacyDeviceInfo info = FromBytes<LegacyDeviceInfo>(GoldenLegacyBytes());
  std::memset(info.versionText, 'v', sizeof info.versionText);  // 40 bytes, no NUL
  std::memset(info.auxText, 'a', sizeof info.auxText);          // 40 bytes, no NUL
  DeviceEntry entry = FromLegacyDeviceInfo(info);
  EXPECT_EQ(ReadText(entry.versionText), std::string(31, 'v'));
  EXPECT_EQ(ReadText(entry.auxText), std::string(40, 'a'));
  EXPECT_EQ(ReadText(entry.netParams.gateway), "");
}

struct MacTextCase {
  const char* text;
  bool readable;
  MacAddress mac;
};

class MacText : public ::testing::TestWithParam<MacTextCase> {};

TEST_P(MacText, ScannedLikeTheDevicePattern) {
  const MacTextCase& c = GetParam();
  LegacyDeviceInfo info = FromBytes<LegacyDeviceInfo>(GoldenLegacyBytes());
  WriteText(info.macText, c.text);
  DeviceEntry entry = FromLegacyDeviceInfo(info);
  MacAddress got;
  std::memcpy(got.data(), entry.macAddress, 6);
  EXPECT_EQ(got, c.readable ? c.mac : MacAddress{}) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacText,
    ::testing::Values(MacTextCase{"00:1a:2B:3c:4D:5e", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
                      MacTextCase{"1:2:3:4:5:6", true, {1, 2, 3, 4, 5, 6}},
                      MacTextCase{" a: b: c: d: e: f", true, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}},
                      MacTextCase{
                          "00:11:22:33:44:55trailing", true, {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
                      MacTextCase{"00:11:22:33:44:555", true, {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
                      MacTextCase{"00:11:22:33:44", false, {}},
                      MacTextCase{"001:22:33:44:55:66", false, {}},
                      MacTextCase{"00-11-22-33-44-55", false, {}},
                      MacTextCase{"zz:11:22:33:44:55", false, {}}, MacTextCase{"", false, {}}));

TEST(DeviceTypeLabel, EveryBoundary) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "未知"},
      {39999, "未知"},
      {40000, "3511"},
      {40999, "3511"},
      {41000, "3512"},
      {41999, "3512"},
      {42000, "3515"},
      {42999, "3515"},
      {43000, "35XX"},
      {49999, "35XX"},
      {50000, "NVR"},
      {59999, "NVR"},
      {60000, "IP摄像机"},
      {69999, "IP摄像机"},
      {70000, "未知"},
      {99999, "未知"},
      {100000, "NVR"},
      {109999, "NVR"},
      {110000, "未知"},
      {119999, "未知"},
      {120000, "硬件解码器"},
      {129999, "硬件解码器"},
      {130000, "硬件解码器"},
      {130001, "未知"},
      {0xffffffffu, "未知"},
  };
  for (const auto& [type, label] : cases) EXPECT_EQ(DeviceTypeLabel(type), label) << type;
}

TEST(FixedText, ReadStopsAtNulOrFieldEndAndWriteCutsToFit) {
  char field[8];
  std::memcpy(field, "abcdefgh", 8);
  EXPECT_EQ(ReadText(field), "abcdefgh");
  WriteText(field, "abcdefghijk");
  EXPECT_EQ(std::string(field, 8), std::string("abcdefg\0", 8));
  WriteText(field, "ab");
  EXPECT_EQ(std::string(field, 8), std::string("ab\0\0\0\0\0\0", 8));
  std::memcpy(field, "xxxxxxxx", 8);
  OverwriteText(field, "1.2");
  EXPECT_EQ(std::string(field, 8), std::string("1.2\0xxxx", 8));
}

TEST(DeviceRowTexts, ColumnsInOrderWithLowerCaseMac) {
  DeviceEntry entry = FromBytes<DeviceEntry>(GoldenEntryBytes());
  entry.macAddress[5] = 0xAE;
  auto texts = DeviceRowTexts(entry);
  EXPECT_EQ(texts[0], "IP摄像机");
  EXPECT_EQ(texts[1], "192.168.1.10");
  EXPECT_EQ(texts[2], "255.255.255.0");
  EXPECT_EQ(texts[3], "192.168.1.1");
  EXPECT_EQ(texts[4], "00:1a:2b:3c:4d:ae");
  EXPECT_EQ(texts[5], "V2.6.1 build 20261201");
}

}  // namespace
}  // namespace brenlow
