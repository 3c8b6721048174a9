// The frame formats both ends share: each parser against frames laid out at
// literal offsets, and against the builder beside it, with the lengths and
// fields that make a frame unreadable.
#include "discovery/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text/fixed_text.h"

namespace brenlow {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kPc[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kDevice[6] = {0x0a, 0x5c, 0xe1, 0, 0, 0x2a};

// Lays out the 14-byte Ethernet header by hand: destination at 0, source at 6, EtherType 0x8333 at
// 12 with its high byte first. Payload byte n therefore lands at frame byte 14 + n, the sum the
// offsets in the tests below rely on.
Bytes WithEthernet(const uint8_t* destination, const uint8_t* source, const uint8_t* payload,
                   size_t length) {
  Bytes frame(14 + length, 0);
  std::memcpy(frame.data(), destination, 6);
  std::memcpy(frame.data() + 6, source, 6);
  frame[12] = 0x83;
  frame[13] = 0x33;
  // The legacy probe test passes a null payload with length 0, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (length > 0) std::memcpy(frame.data() + 14, payload, length);
  return frame;
}

// A change-IP frame at literal offsets: command at frame byte 28, texts at
// 32, 64 and 96 (the payload starts at frame byte 14).
Bytes LiteralChangeIpFrame(const char* mac, const char* ip, const char* mask) {
  constexpr size_t kPayloadStart = 14;
  // With the Ethernet header, 1010 payload bytes make a frame of 1024. The zero fill also
  // terminates the texts, since the copies below leave out the NUL, so each text must stay under
  // 32 bytes.
  Bytes payload(1010, 0);
  payload[28 - kPayloadStart] = 1;
  std::memcpy(payload.data() + 32 - kPayloadStart, mac, std::strlen(mac));
  std::memcpy(payload.data() + 64 - kPayloadStart, ip, std::strlen(ip));
  std::memcpy(payload.data() + 96 - kPayloadStart, mask, std::strlen(mask));
  return WithEthernet(kBroadcastMac, kPc, payload.data(), payload.size());
}

TEST(ChangeIpFrameTest, BuilderMatchesLiteralLayoutAndParsesBack) {
  auto payload = BuildChangeIpPayload("0a:5c:e1:00:00:2a", "10.1.2.3", "255.255.0.0");
  Bytes built = WithEthernet(kBroadcastMac, kPc, payload.data(), payload.size());
  Bytes literal = LiteralChangeIpFrame("0a:5c:e1:00:00:2a", "10.1.2.3", "255.255.0.0");
  // Comparing whole frames also covers the total size and the zero bytes between the fields, which
  // the parsed texts would not show.
  EXPECT_EQ(built, literal);
  auto parsed = ParseChangeIpFrame(built.data(), built.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->macText, "0a:5c:e1:00:00:2a");
  EXPECT_EQ(parsed->ipAddress, "10.1.2.3");
  EXPECT_EQ(parsed->subnetMask, "255.255.0.0");
}

struct BadChangeIp {
  const char* name;
  // The buffer stays 1024 bytes whatever stands here, so a case may cut the frame short but must
  // not go above 1024.
  size_t length;  // frame bytes handed to the parser
  // 0 can mean none because no case needs to change the first destination byte.
  size_t poke;    // frame offset to change, 0 for none
  uint8_t value;
  bool accepted;
};

class ChangeIpParseTest : public ::testing::TestWithParam<BadChangeIp> {};

TEST_P(ChangeIpParseTest, AcceptsOnlyAWholeLeadAndCommand) {
  const BadChangeIp& c = GetParam();
  Bytes frame = LiteralChangeIpFrame("0a:5c:e1:00:00:2a", "10.1.2.3", "255.0.0.0");
  if (c.poke != 0) frame[c.poke] = c.value;
  EXPECT_EQ(ParseChangeIpFrame(frame.data(), c.length).has_value(), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeIpParseTest,
                         ::testing::Values(BadChangeIp{"Whole", 1024, 0, 0, true},
                                           BadChangeIp{"TextsOnly", 128, 0, 0, true},
                                           BadChangeIp{"MaskCut", 127, 0, 0, false},
                                           BadChangeIp{"EthernetOnly", 14, 0, 0, false},
                                           BadChangeIp{"LeadInNotZero", 1024, 20, 1, false},
                                           BadChangeIp{"CommandTwo", 1024, 28, 2, false},
                                           BadChangeIp{"CommandHighByte", 1024, 31, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetNetworkTest, BuilderMatchesLiteralLayoutAndParsesBack) {
  NetParams params{};
  WriteText(params.ipAddress, "10.0.0.9");
  params.reserved3[5] = 0x77;
  auto payload = BuildSetNetworkPayload(params, 0x01020304);
  // 188 is the 20-byte header plus a body of 168 bytes, the length announced at payload byte 8.
  ASSERT_EQ(payload.size(), 188u);
  EXPECT_EQ(std::memcmp(payload.data(), "VELMOR", 6), 0);
  EXPECT_EQ(payload[6], 1);
  EXPECT_EQ(payload[8], 168);
  EXPECT_EQ(payload[12], 2);
  // The sequence is stored low byte first, so 0x01020304 puts 04 at byte 16 and 01 at byte 19.
  EXPECT_EQ(payload[16], 0x04);
  EXPECT_EQ(payload[19], 0x01);
  EXPECT_EQ(payload[20 + 2], '1');
  // Byte 187 is 20 + 167, the last of the body, so finding reserved3[5] there proves that the
  // record is sent to its end, reserved bytes included.
  EXPECT_EQ(payload[187], 0x77);

  Bytes frame = WithEthernet(kDevice, kPc, payload.data(), payload.size());
  auto header = ReadDiscoveryHeader(frame.data(), frame.size());
  ASSERT_TRUE(header);
  auto parsed = ParseSetNetworkRequest(frame.data(), frame.size(), *header);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::memcmp(&*parsed, &params, sizeof params), 0);

  // A cut body, another command, another announced length.
  EXPECT_FALSE(ParseSetNetworkRequest(frame.data(), frame.size() - 1, *header));
  // The header is passed separately from the frame, so changing a copy tests the command and
  // length checks while the frame bytes stay valid.
  DiscoveryHeader other = *header;
  other.command = kCommandSearchProbe;
  EXPECT_FALSE(ParseSetNetworkRequest(frame.data(), frame.size(), other));
  other = *header;
  other.bodyLength = 167;
  EXPECT_FALSE(ParseSetNetworkRequest(frame.data(), frame.size(), other));
}

TEST(DiscoveryHeaderTest, NeedsMagicAndWholeHeader) {
  auto probe = BuildSearchProbe(5);
  Bytes frame = WithEthernet(kBroadcastMac, kPc, probe.data(), probe.size());
  EXPECT_TRUE(IsDiscoveryFrame(frame.data(), frame.size()));
  // 34 is 14 Ethernet bytes plus the 20-byte header. The magic alone needs only 14 + 6 = 20, so
  // the two checks have different shortest lengths.
  EXPECT_TRUE(ReadDiscoveryHeader(frame.data(), 34));
  EXPECT_FALSE(ReadDiscoveryHeader(frame.data(), 33));
  EXPECT_TRUE(HasDiscoveryMagic(frame.data(), 20));
  EXPECT_FALSE(HasDiscoveryMagic(frame.data(), 19));
  // Byte 19 is the last letter of the magic, so five matching letters are not enough.
  frame[19] = 'X';
  EXPECT_FALSE(ReadDiscoveryHeader(frame.data(), frame.size()));
  frame[13] = 0x34;
  EXPECT_FALSE(IsDiscoveryFrame(frame.data(), frame.size()));
  EXPECT_FALSE(IsDiscoveryFrame(frame.data(), 13));
}

TEST(LegacyFramesTest, ProbeIsZerosOrTheSearchProbesHead) {
  Bytes zeros = WithEthernet(kBroadcastMac, kPc, nullptr, 0);
  // A legacy probe is 14 + 66 = 80 bytes, and the length must match exactly: 79 and 81 are both
  // refused.
  zeros.resize(80, 0);
  EXPECT_TRUE(IsLegacyProbe(zeros.data(), zeros.size()));
  EXPECT_FALSE(IsLegacyProbe(zeros.data(), 79));
  zeros.push_back(0);
  EXPECT_FALSE(IsLegacyProbe(zeros.data(), zeros.size()));

  auto probe = BuildSearchProbe(1);
  Bytes head = WithEthernet(kBroadcastMac, kPc, probe.data(), 66);
  EXPECT_TRUE(IsLegacyProbe(head.data(), head.size()));
  // Byte 26 is header byte 12 behind the Ethernet header. Only this byte changes, so the refusal
  // shows that a 66-byte head is accepted for its contents and not just its size.
  head[26] = static_cast<uint8_t>(kCommandSetNetwork);  // command byte of the header
  EXPECT_FALSE(IsLegacyProbe(head.data(), head.size()));
}

TEST(LegacyFramesTest, ReplyCarriesTheRecordAt28) {
  LegacyDeviceInfo info{};
  WriteText(info.macText, "0a:5c:e1:00:00:2a");
  info.controlPort = 5198;
  Bytes frame = BuildLegacyReply(kPc, kDevice, info);
  ASSERT_EQ(frame.size(), 280u);
  EXPECT_EQ(std::memcmp(frame.data(), kPc, 6), 0);
  EXPECT_EQ(std::memcmp(frame.data() + 6, kDevice, 6), 0);
  EXPECT_EQ(std::memcmp(frame.data() + 28 + 80, "0a:5c:e1:00:00:2a", 17), 0);
  EXPECT_EQ(frame[28 + 180], 0x4e);  // 5198 = 0x144e
  EXPECT_EQ(frame[28 + 181], 0x14);
  for (size_t i = 14; i < 28; ++i) EXPECT_EQ(frame[i], 0) << i;

  auto parsed = ParseLegacyReply(frame.data(), frame.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::memcmp(&*parsed, &info, sizeof info), 0);
  // As with the legacy probe the size is exact: a reply one byte short or one byte long is
  // refused.
  EXPECT_FALSE(ParseLegacyReply(frame.data(), 279));
  frame.push_back(0);
  EXPECT_FALSE(ParseLegacyReply(frame.data(), frame.size()));
}

// The number of entries read is the smaller of what the header announces and what the frame holds,
// in whole entries of 476 bytes. One byte less in either, 1427 instead of 1428, drops the third
// entry.
TEST(SearchReplyTest, ReadsTheEntriesBothAnnouncedAndPresent) {
  DeviceEntry a{}, b{}, c{};
  WriteText(a.deviceName, "A");
  WriteText(b.deviceName, "B");
  WriteText(c.deviceName, "C");
  const DeviceEntry* entries[] = {&a, &b, &c};
  Bytes frame = BuildSearchReply(kPc, kDevice, 7, entries, 3);
  ASSERT_EQ(frame.size(), 34u + 3 * 476);
  EXPECT_EQ(frame[12 + 14], 1);    // command 1
  EXPECT_EQ(frame[8 + 14], 0x94);  // 1428 = 0x0594
  EXPECT_EQ(frame[9 + 14], 0x05);
  EXPECT_EQ(frame[16 + 14], 7);  // the probe's sequence
  EXPECT_EQ(frame[34 + 476], 'B');

  struct Case {
    size_t length;
    uint32_t announced;
    std::string names;
  } cases[] = {
      {frame.size(), 3 * 476, "ABC"},
      {frame.size() - 1, 3 * 476, "AB"},    // the last entry cut
      {frame.size(), 2 * 476 + 475, "AB"},  // announced short of a third
      {frame.size(), 10 * 476, "ABC"},      // announced more than present
      {33, 3 * 476, ""},
  };
  for (const Case& c : cases) {
    // The header is built for each case, so the announced length can differ from the 1428 written
    // in the frame itself.
    DiscoveryHeader header = MakeDiscoveryHeader(c.announced, kCommandSearchReply, 7);
    std::string names;
    // Names are appended as the entries arrive, so the comparison checks their order as well as
    // their number.
    ReadSearchReplyEntries(frame.data(), c.length, header,
                           [&](const DeviceEntry& e) { names += ReadText(e.deviceName); });
    EXPECT_EQ(names, c.names) << c.length << " " << c.announced;
  }
}

}  // namespace
}  // namespace brenlow
