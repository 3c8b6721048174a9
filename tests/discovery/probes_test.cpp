/*
 * Compares the frames a search sends, byte for byte, with frames built from literal offsets, and
 * checks the order of calls made to the packet library. The fixture's library records both, and
 * its messenger records what the operator is told. OpenCapture picks the adapter that later
 * searches send from, so it comes first in the tests that expect frames.
 */
#include <gtest/gtest.h>

#include "tests/discovery/discovery_fixture.h"

namespace brenlow::testing {
namespace {

using Calls = std::vector<std::string>;

// The search probe as it must leave the adapter, built at literal offsets.
std::vector<uint8_t> ExpectedSearchProbeFrame(const std::vector<uint8_t>& source,
                                              uint32_t sequence) {
  // 162 bytes: 14 of Ethernet, 20 of header and the 128 of body announced at byte 22.
  std::vector<uint8_t> f = EthernetFrame(kBroadcast, source, 14 + 148);
  std::memcpy(f.data() + 14, "VELMOR", 6);
  f[20] = 1;    // version
  f[22] = 128;  // bodyLength
  f[26] = 0;    // command 0
  for (int i = 0; i < 4; ++i) f[30 + i] = static_cast<uint8_t>(sequence >> (8 * i));
  // Four bytes, so that the terminating NUL is copied with "all".
  std::memcpy(f.data() + 34, "all", 4);
  return f;
}

TEST_F(DiscoveryFixture, CombinedSearchSendsOneBufferTwiceWithOneSequence) {
  discovery.OpenCapture(1);
  discovery.SendCombinedSearch();
  discovery.SendCombinedSearch();
  ASSERT_EQ(library.sent.size(), 4u);
  for (uint32_t seq = 0; seq < 2; ++seq) {
    std::vector<uint8_t> probe = ExpectedSearchProbeFrame(kPcMac1, seq);
    EXPECT_EQ(library.sent[2 * seq].bytes, probe) << seq;
    // The legacy probe is the first 80 bytes of the same frame. That cut lies behind the sequence
    // at bytes 30 to 33, so both frames of a search carry the same number.
    std::vector<uint8_t> legacy(probe.begin(), probe.begin() + 14 + 66);
    EXPECT_EQ(library.sent[2 * seq + 1].bytes, legacy) << seq;
  }
  EXPECT_EQ(discovery.PeekSequence(), 2u);
}

TEST_F(DiscoveryFixture, LegacyOnlySearchSendsZerosAndKeepsTheCounter) {
  discovery.OpenCapture(0);
  discovery.SendLegacyProbe();
  discovery.SendSearchProbe();
  ASSERT_EQ(library.sent.size(), 2u);
  std::vector<uint8_t> legacy = EthernetFrame(kBroadcast, kPcMac0, 14 + 66);
  EXPECT_EQ(library.sent[0].bytes, legacy);
  // Sequence 0 here shows that the legacy-only probe before it used up no number.
  EXPECT_EQ(library.sent[1].bytes, ExpectedSearchProbeFrame(kPcMac0, 0));
}

TEST_F(DiscoveryFixture, OpenCaptureOrderAndReuse) {
  discovery.OpenCapture(0);
  discovery.OpenCapture(0);  // same adapter: nothing more
  discovery.OpenCapture(1);  // another: close the first, then open
  EXPECT_EQ(library.calls,
            (Calls{"ListAdapters", "OpenAdapter(0)", "SetCaptureFilter(0,ether proto 0x8333)",
                   "StartCapture(0,17)", "CloseAdapter(0)", "OpenAdapter(1)",
                   "SetCaptureFilter(1,ether proto 0x8333)", "StartCapture(1,17)"}));
  EXPECT_TRUE(messenger.Texts().empty());
}

TEST_F(DiscoveryFixture, FailedOpenIsReportedOnceAndProbesStillGo) {
  library.failOpen = true;
  discovery.OpenCapture(1);
  discovery.SendCombinedSearch();
  discovery.OpenCapture(1);  // the same adapter again: no reopen, no message
  discovery.SendCombinedSearch();
  EXPECT_EQ(messenger.Texts(), std::vector<std::string>{"打开网络设备失败"});
  // The recorded sizes leave out the Ethernet header, hence 148 and 66. A failed open leaves the
  // adapter current, so sending goes on while the second OpenCapture makes no library call.
  EXPECT_EQ(library.calls, (Calls{"ListAdapters", "OpenAdapter(1)", "SendFrame(1,148)",
                                  "SendFrame(1,66)", "SendFrame(1,148)", "SendFrame(1,66)"}));
  EXPECT_EQ(discovery.CurrentAdapter(), 1);
}

TEST_F(DiscoveryFixture, NegativeOrOutOfRangeIndexSendsNothing) {
  discovery.SendCombinedSearch();  // no adapter yet
  discovery.OpenCapture(5);        // beyond the table
  discovery.SendCombinedSearch();
  EXPECT_TRUE(library.sent.empty());
  // The one message comes from opening index 5; neither search adds another.
  EXPECT_EQ(messenger.Texts(), std::vector<std::string>{"打开网络设备失败"});
}

TEST_F(DiscoveryFixture, CapturedFramesReachTheCallbackRegistered) {
  discovery.OpenCapture(0);
  ASSERT_TRUE(library.callback);
  std::vector<uint8_t> reply = SearchReply(kPcMac0, kDeviceMac, 1, 476, 34 + 476);
  library.callback(0, reply.data(), static_cast<int32_t>(reply.size()));
  EXPECT_EQ(added.size(), 1u);
}

}  // namespace
}  // namespace brenlow::testing
