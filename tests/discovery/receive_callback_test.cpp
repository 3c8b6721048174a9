/*
 * Feeds frames straight to OnFrame and checks which entries reach the sink, with their kinds and
 * gateway notes, then checks what opening an adapter returns and reports. The frame table holds
 * accepted frames beside near misses that differ in one address, command or length. Its tests open
 * no adapter first, since OnFrame can be called without a capture running.
 */
#include <gtest/gtest.h>

#include "tests/discovery/discovery_fixture.h"

namespace brenlow::testing {
namespace {

struct FrameCase {
  const char* name;
  std::vector<uint8_t> frame;
  size_t entries;  // entries handed on
};

std::vector<FrameCase> FrameCases() {
  // Sizes of frames with one and two whole entries, 510 and 986 bytes. In the table the smaller of
  // the announced and present lengths decides: 952 announced in 810 bytes leaves 776 of body and
  // so one entry, while 0xffffffff announced in 986 bytes still gives two.
  const size_t one = 34 + 476, two = 34 + 952;
  auto velmorWithLength = [](size_t n) { return SearchReply(kPcMac0, kDeviceMac, 1, 0, n); };
  std::vector<uint8_t> legacyVelmor = LegacyReply(kDeviceMac, "00:11:22:33:44:55");
  // The magic is checked ahead of the legacy size, so this frame must not fall back to being read
  // as a legacy reply.
  std::memcpy(legacyVelmor.data() + 14, "VELMOR", 6);  // 280 bytes, but a (bad) search reply
  return {
      {"one_entry_to_current_adapter", SearchReply(kPcMac0, kDeviceMac, 1, 476, one), 1},
      {"to_the_other_adapter", SearchReply(kPcMac1, kDeviceMac, 1, 476, one), 1},
      {"own_source_search_reply", SearchReply(kPcMac0, kPcMac1, 1, 476, one), 0},
      {"own_probe_captured_back", SearchReply(kBroadcast, kPcMac0, 0, 128, 162), 0},
      {"command_0", SearchReply(kPcMac0, kDeviceMac, 0, 476, one), 0},
      {"command_2", SearchReply(kPcMac0, kDeviceMac, 2, 476, one), 0},
      {"foreign_destination", SearchReply(kForeignMac, kDeviceMac, 1, 476, one), 0},
      {"broadcast_destination", SearchReply(kBroadcast, kDeviceMac, 1, 476, one), 0},
      {"body_length_0", SearchReply(kPcMac0, kDeviceMac, 1, 0, one), 0},
      {"body_length_475", SearchReply(kPcMac0, kDeviceMac, 1, 475, one), 0},
      {"body_length_952", SearchReply(kPcMac0, kDeviceMac, 1, 952, two), 2},
      {"remainder_ignored", SearchReply(kPcMac0, kDeviceMac, 1, 952 + 475, two + 475), 2},
      {"body_longer_than_frame", SearchReply(kPcMac0, kDeviceMac, 1, 952, one + 300), 1},
      {"body_length_huge", SearchReply(kPcMac0, kDeviceMac, 1, 0xffffffffu, two), 2},
      {"velmor_280_bytes", velmorWithLength(280), 0},
      {"velmor_280_bytes_legacy_shaped", legacyVelmor, 0},
      {"velmor_33_bytes", velmorWithLength(33), 0},
      {"velmor_34_bytes", SearchReply(kPcMac0, kDeviceMac, 1, 476, 34), 0},
      {"velmor_20_bytes", velmorWithLength(20), 0},
      {"legacy_280", LegacyReply(kDeviceMac, "00:11:22:33:44:55"), 1},
      {"legacy_279", LegacyReply(kDeviceMac, "00:11:22:33:44:55", 279), 0},
      {"legacy_281", LegacyReply(kDeviceMac, "00:11:22:33:44:55", 281), 0},
      {"legacy_own_source", LegacyReply(kPcMac1, "00:11:22:33:44:55"), 0},
      {"thirteen_bytes", std::vector<uint8_t>(13, 0x41), 0},
      {"empty", {}, 0},
  };
}

// The fixture already brings in the gtest Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class ReceiveCallback : public DiscoveryFixture, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ReceiveCallback, HandsOnOnlyWhatTheRulesAccept) {
  const FrameCase& c = GetParam();
  // An exact-size heap copy, so any read past the frame shows under ASan.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[c.frame.size() + (c.frame.empty() ? 1 : 0)]);
  std::copy(c.frame.begin(), c.frame.end(), exact.get());
  // The empty case has one byte allocated behind its pointer, but the length passed is still 0.
  discovery.OnFrame(exact.get(), c.frame.size());
  ASSERT_EQ(added.size(), c.entries);
  // Cases whose name starts with "legacy" are skipped, because their entry takes its MAC from the
  // reply's text and is not numbered like those of SearchReply. A new legacy case must keep that
  // prefix.
  for (size_t k = 0; k < added.size() && std::string(c.name).rfind("legacy", 0) != 0; ++k) {
    EXPECT_EQ(added[k].macAddress[5], k);
    EXPECT_EQ(ReadText(added[k].deviceName), "dev" + std::to_string(k));
  }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, ReceiveCallback, ::testing::ValuesIn(FrameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryFixture, SinkLearnsEachReplysKind) {
  std::vector<uint8_t> current = SearchReply(kPcMac0, kDeviceMac, 1, 476, 34 + 476);
  std::vector<uint8_t> legacy = LegacyReply(kDeviceMac, "0a:5c:e1:01:02:03");
  discovery.OnFrame(legacy.data(), legacy.size());
  discovery.OnFrame(current.data(), current.size());
  ASSERT_EQ(kinds, (std::vector<ReplyKind>{ReplyKind::kLegacy, ReplyKind::kCurrent}));
  // Without lookups a legacy entry comes at once, unnamed "unknown", and no
  // reason is given for its empty gateway.
  EXPECT_EQ(ReadText(added[0].deviceName), "unknown");
  // The MAC comes from the text inside the legacy record, not from the Ethernet source kDeviceMac.
  EXPECT_EQ(FormatMac(added[0].macAddress), "0a:5c:e1:01:02:03");
  EXPECT_EQ(added[0].deviceType, 41000u);
  EXPECT_EQ(notes, (std::vector<std::string>{"", ""}));
}

TEST_F(DiscoveryFixture, OpenCaptureReportsWhetherTheAdapterOpened) {
  EXPECT_TRUE(discovery.OpenCapture(0));
  EXPECT_TRUE(discovery.OpenCapture(0));   // already open: still capturing
  EXPECT_FALSE(discovery.OpenCapture(7));  // beyond the table
  // The failed index became the current one, so asking for it again makes no new attempt and shows
  // no second message.
  EXPECT_FALSE(discovery.OpenCapture(7));  // stays current, still not open, no second message
  EXPECT_EQ(messenger.Texts(), std::vector<std::string>{"打开网络设备失败"});
}

// The quiet open hands its outcome back and tells the operator nothing:
// the caller picks the message.
TEST_F(DiscoveryFixture, TryOpenCaptureReturnsEachOutcomeAndShowsNothing) {
  using Result = Discovery::OpenResult;
  struct Step {
    int index;
    bool failOpen;
    Result expected;
  };
  // The steps build on one another, so their order matters. Adapter 0 stays open in the second
  // step although opening would now fail, because nothing is reopened. Adapter 1 fails, then gives
  // kStillFailed even though an open would now succeed: the same index is not retried. After 7,
  // adapter 0 is no longer current and is opened afresh.
  const Step steps[] = {
      {0, false, Result::kOpened},      {0, true, Result::kAlreadyOpen}, {1, true, Result::kFailed},
      {1, false, Result::kStillFailed}, {7, false, Result::kFailed},  // beyond the table
      {0, false, Result::kOpened},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.index);
    library.failOpen = step.failOpen;
    EXPECT_EQ(discovery.TryOpenCapture(step.index), step.expected);
    // The index becomes current whatever the outcome, which is how the next step can tell a repeat
    // from a change.
    EXPECT_EQ(discovery.CurrentAdapter(), step.index);
  }
  EXPECT_TRUE(messenger.Texts().empty());
}

TEST_F(DiscoveryFixture, LegacyReplyWithoutLookupsHasEmptyGateway) {
  std::vector<uint8_t> frame = LegacyReply(kDeviceMac, "garbage");
  discovery.OnFrame(frame.data(), frame.size());
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(ReadText(added[0].netParams.gateway), "");
  // A MAC text that cannot be read gives an all-zero address, and the entry is still handed on.
  EXPECT_EQ(FormatMac(added[0].macAddress), "00:00:00:00:00:00");
}

}  // namespace
}  // namespace brenlow::testing
