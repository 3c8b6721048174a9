// ARP packets and frames: golden bytes with every field distinct, and which
// frames the parser takes.
#include "discovery/arp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace brenlow {
namespace {

// Checks the ARP code in both directions against one hand-written 42-byte reply: 14 bytes of
// Ethernet header, then the 28-byte packet. The builder tests must produce those bytes exactly.
// The parser cases start from them, change one byte or the length handed over, and say whether a
// packet comes out. Sender and target differ in both MAC and address, so swapping them cannot go
// unnoticed.
const MacAddress kAsker = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const MacAddress kDevice = {0x0a, 0x5c, 0xe1, 0x66, 0x77, 0x88};

// A reply from kDevice at 192.168.1.10 to kAsker at 192.168.1.1.
const std::vector<uint8_t> kGoldenReplyFrame = {
    0x02, 0x11, 0x22, 0x33, 0x44, 0x55,  // destination: the asker
    0x0a, 0x5c, 0xe1, 0x66, 0x77, 0x88,  // source: the device
    0x08, 0x06,                          // ARP
    0x00, 0x01, 0x08, 0x00, 6,    4,     // Ethernet, IPv4, lengths
    0x00, 0x02,                          // reply
    0x0a, 0x5c, 0xe1, 0x66, 0x77, 0x88,  // sender MAC
    192,  168,  1,    10,                // sender address
    0x02, 0x11, 0x22, 0x33, 0x44, 0x55,  // target MAC
    192,  168,  1,    1};                // target address

TEST(ArpBuilderTest, ReplyFrameHasEveryFieldInPlace) {
  ArpPacket request = ArpProbe(kAsker, 0xc0a8010a);
  request.senderIp = 0xc0a80101;
  const ArpPacket reply = ArpReplyTo(request, kDevice);
  EXPECT_EQ(BuildArpFrame(kAsker, kDevice, reply), kGoldenReplyFrame);
  EXPECT_EQ(BuildArpPacket(reply),
            std::vector<uint8_t>(kGoldenReplyFrame.begin() + 14, kGoldenReplyFrame.end()));
}

TEST(ArpBuilderTest, ProbeHasSenderAddressAndTargetMacZero) {
  EXPECT_EQ(BuildArpPacket(ArpProbe(kDevice, 0x0a010203)),
            (std::vector<uint8_t>{0, 1, 8, 0, 6, 4, 0, 1, 0x0a, 0x5c, 0xe1, 0x66, 0x77, 0x88,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    10,   1,    2,    3}));
}

TEST(ArpBuilderTest, WriterThatHasNoRoomFails) {
  // One byte less than the 28 a packet takes, so the write has to report failure.
  uint8_t buffer[27] = {};
  ByteWriter writer(buffer, sizeof buffer);
  EXPECT_FALSE(WriteArpPacket(writer, ArpProbe(kDevice, 1)));
}

struct ArpParseCase {
  const char* name;
  // Counts from the start of the frame: 12 and 13 are the frame type, 14 to 19 the ARP types and
  // lengths, 21 the low byte of the operation. Offset 42 is the appended byte, and writing 0xee
  // there changes nothing, so those cases vary only the length.
  size_t offset;  // byte of the golden frame to change
  uint8_t value;  // its new value
  size_t length;  // bytes of the frame handed over
  bool taken;
  uint16_t operation;
};

class ArpParse : public ::testing::TestWithParam<ArpParseCase> {};

TEST_P(ArpParse, TakesOnlyWholeEthernetIpv4Packets) {
  const ArpParseCase& c = GetParam();
  std::vector<uint8_t> frame = kGoldenReplyFrame;
  frame.push_back(0xee);  // a trailing byte (padding) is not read
  frame[c.offset] = c.value;
  const std::optional<ArpPacket> packet = ParseArpFrame(frame.data(), c.length);
  ASSERT_EQ(packet.has_value(), c.taken) << c.name;
  // This check covers length and frame type alone. With hardware length 8 it still expects true,
  // although ParseArpFrame refuses the same frame.
  EXPECT_EQ(IsArpFrame(frame.data(), c.length),
            c.length >= 42 && frame[12] == 0x08 && frame[13] == 0x06)
      << c.name;
  if (!packet) return;
  EXPECT_EQ(packet->operation, c.operation) << c.name;
  EXPECT_EQ(packet->senderMac, kDevice);
  EXPECT_EQ(packet->senderIp, 0xc0a8010au);
  EXPECT_EQ(packet->targetMac, kAsker);
  EXPECT_EQ(packet->targetIp, 0xc0a80101u);
}

// Operation 8 is taken, so the parser passes on operations other than request and reply and leaves
// the choice to its caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArpParse,
    ::testing::Values(ArpParseCase{"reply", 42, 0xee, 43, true, kArpReply},
                      ArpParseCase{"request", 21, 0x01, 42, true, kArpRequest},
                      ArpParseCase{"other operation", 21, 0x08, 42, true, 8},
                      ArpParseCase{"one byte short", 42, 0xee, 41, false, 0},
                      ArpParseCase{"header only", 42, 0xee, 14, false, 0},
                      ArpParseCase{"nothing", 42, 0xee, 0, false, 0},
                      ArpParseCase{"wrong hardware type", 15, 0x06, 42, false, 0},
                      ArpParseCase{"wrong protocol type", 16, 0x86, 42, false, 0},
                      ArpParseCase{"wrong hardware length", 18, 8, 42, false, 0},
                      ArpParseCase{"wrong protocol length", 19, 16, 42, false, 0},
                      ArpParseCase{"not an ARP frame", 13, 0x00, 42, false, 0},
                      ArpParseCase{"discovery type", 12, 0x83, 42, false, 0}),
    [](const ::testing::TestParamInfo<ArpParseCase>& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so "one byte
      // short" becomes "one_byte_short".
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

TEST(ArpParseTest, NoFrameIsNoPacket) {
  // The length is that of a whole frame, so only the null pointer can be the reason for refusing.
  EXPECT_FALSE(ParseArpFrame(nullptr, 42).has_value());
  EXPECT_FALSE(IsArpFrame(nullptr, 42));
}

TEST(ArpParseTest, ReadAtTheCursorLeavesTheRest) {
  std::vector<uint8_t> bytes = BuildArpPacket(ArpProbe(kAsker, 0x0a000001));
  bytes.push_back(0x5a);
  ByteReader reader(bytes.data(), bytes.size());
  const std::optional<ArpPacket> probe = ReadArpPacket(reader);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->operation, kArpRequest);
  EXPECT_EQ(probe->senderMac, kAsker);
  EXPECT_EQ(probe->senderIp, 0u);
  EXPECT_EQ(probe->targetMac, MacAddress{});
  EXPECT_EQ(probe->targetIp, 0x0a000001u);
  EXPECT_EQ(reader.Remaining(), 1u);
}

}  // namespace
}  // namespace brenlow
