// The captures of a search session, fed by hand through each adapter's
// receive callback: which adapters are open after each choice, who hears a
// reply, and a line search run on a session it was given (as a batch runs on
// the window's captures) next to the session's own subscriber.
#include "line/search_captures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devices/addresses.h"
#include "discovery/frames.h"
#include "line/line_search.h"
#include "line/search_session.h"
#include "platform/text/fixed_text.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow {
namespace {

using testing::RecordingMessenger;
using testing::RecordingPacketLibrary;

std::vector<uint8_t> PcMac(uint8_t last) {
  return {0x02, 0x00, 0x00, 0x00, 0x00, last};
}

class SearchCapturesTest : public ::testing::Test {
 protected:
  SearchCapturesTest()
      : library_({RecordingPacketLibrary::MakeAdapter(PcMac(1), "eth-a"),
                  RecordingPacketLibrary::MakeAdapter(PcMac(2), "eth-b"),
                  RecordingPacketLibrary::MakeAdapter(PcMac(3), "eth-c")}) {
    library_.ListAdapters(adapters_);
  }

  // A one-entry search reply from the device whose MAC ends in `device`,
  // sent to adapter `adapter`, as its capture thread hands it over.
  void Reply(int adapter, uint8_t device) {
    std::vector<uint8_t> frame(kEthernetHeaderSize + sizeof(DiscoveryHeader) + sizeof(DeviceEntry));
    const std::vector<uint8_t> pc = PcMac(static_cast<uint8_t>(adapter + 1));
    std::memcpy(frame.data(), pc.data(), 6);
    DeviceEntry entry{};
    MacOfKey(0x0a0000000000ULL + device, entry.macAddress);
    std::memcpy(frame.data() + 6, entry.macAddress, 6);
    frame[12] = 0x83;
    frame[13] = 0x33;
    const DiscoveryHeader header = MakeDiscoveryHeader(sizeof(DeviceEntry), kCommandSearchReply, 0);
    std::memcpy(frame.data() + kEthernetHeaderSize, &header, sizeof header);
    WriteText(entry.netParams.ipAddress, "10.0.0." + std::to_string(device));
    WriteText(entry.netParams.subnetMask, "255.255.255.0");
    std::memcpy(frame.data() + kEthernetHeaderSize + sizeof header, &entry, sizeof entry);
    ASSERT_TRUE(library_.callbacks.count(adapter)) << "adapter " << adapter << " never captured";
    library_.callbacks[adapter](adapter, frame.data(), static_cast<int32_t>(frame.size()));
  }

  // The library's calls since the last look, opens and closes only.
  std::vector<std::string> OpensAndCloses() {
    std::vector<std::string> seen;
    for (size_t i = seen_; i < library_.calls.size(); ++i) {
      const std::string& call = library_.calls[i];
      if (call.rfind("OpenAdapter", 0) == 0 || call.rfind("CloseAdapter", 0) == 0)
        seen.push_back(call);
    }
    seen_ = library_.calls.size();
    return seen;
  }

  // Search probes sent, as (adapter, sequence number).
  std::vector<std::pair<int, uint32_t>> Probes() const {
    std::vector<std::pair<int, uint32_t>> probes;
    for (const testing::SentFrame& frame : library_.sent) {
      if (frame.bytes.size() != kEthernetHeaderSize + kSearchProbeSize) continue;
      DiscoveryHeader header{};
      std::memcpy(&header, frame.bytes.data() + kEthernetHeaderSize, sizeof header);
      probes.emplace_back(frame.adapter, header.sequence);
    }
    return probes;
  }

  RecordingPacketLibrary library_;
  RecordingMessenger messenger_;
  AdapterTable adapters_{};
  size_t seen_ = 0;
};

TEST_F(SearchCapturesTest, ChoosingOpensTheChosenClosesTheRestAndTriesAFailedOneOnce) {
  SearchCaptures captures(library_, adapters_, messenger_);
  struct Step {
    std::vector<int32_t> chosen;
    bool failOpen;
    int failed;
    std::vector<std::string> calls;
  };
  const std::vector<Step> steps = {
      {{0}, false, 0, {"OpenAdapter(0)"}},
      // "全部网卡" after one: the open one stays as it is.
      {{0, 1, 2}, false, 0, {"OpenAdapter(1)", "OpenAdapter(2)"}},
      {{1}, false, 0, {"CloseAdapter(0)", "CloseAdapter(2)"}},
      {{1}, false, 0, {}},
      // An adapter that will not open is counted once, and stays chosen
      // without being tried again while the choice stays the same.
      {{1, 2}, true, 1, {"OpenAdapter(2)"}},
      {{1, 2}, true, 0, {}},
      // Another choice tries it again.
      {{2}, true, 1, {"CloseAdapter(1)", "CloseAdapter(2)", "OpenAdapter(2)"}},
      {{0}, false, 0, {"CloseAdapter(2)", "OpenAdapter(0)"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    library_.failOpen = steps[i].failOpen;
    EXPECT_EQ(captures.Choose(steps[i].chosen), steps[i].failed);
    EXPECT_EQ(OpensAndCloses(), steps[i].calls);
    EXPECT_EQ(captures.Chosen(), steps[i].chosen);
    EXPECT_EQ(captures.First().CurrentAdapter(), steps[i].chosen.front());
  }
  captures.CloseAll();
  EXPECT_EQ(OpensAndCloses(), std::vector<std::string>{"CloseAdapter(0)"});
  EXPECT_TRUE(captures.Chosen().empty());
  EXPECT_EQ(captures.First().CurrentAdapter(), -1);
  EXPECT_TRUE(messenger_.Texts().empty()) << "the chooser picks the message";
}

// The frames the captures dropped are summed over every adapter, and kept
// when a capture closes: each way a capture goes (another choice, a
// release for an ARP probe and the open after it, a close, all closed)
// leaves the sum as it was, and a new capture adds from 0.
TEST_F(SearchCapturesTest, DroppedFramesSumEveryCaptureAndOutliveTheirClose) {
  SearchCaptures captures(library_, adapters_, messenger_);
  EXPECT_EQ(captures.DroppedFrames(), 0u);
  ASSERT_EQ(captures.Choose({0, 1}), 0);
  library_.dropped[0] = 3;
  library_.dropped[1] = 2;
  EXPECT_EQ(captures.DroppedFrames(), 5u);

  struct Step {
    const char* what;
    std::function<void()> act;
    uint64_t droppedAfter;  // by the capture of adapter 0 after the step
    uint64_t total;
  } steps[] = {
      {"released for a probe", [&] { EXPECT_TRUE(captures.Release(0)); }, 0, 5},
      {"opened again", [&] { captures.Open(0); }, 4, 9},
      {"another choice closes it", [&] { captures.Choose({1}); }, 0, 9},
      {"chosen again",
       [&] {
         captures.Choose({0, 1});
       },
       1, 10},
      {"closed", [&] { captures.Close(0); }, 0, 10},
      {"all closed", [&] { captures.CloseAll(); }, 0, 10},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    if (step.droppedAfter > 0) library_.dropped[0] = step.droppedAfter;
    EXPECT_EQ(captures.DroppedFrames(), step.total);
  }
}

TEST_F(SearchCapturesTest, EverySubscriberHearsEachReplyWithItsAdapterUntilItGoes) {
  SearchCaptures captures(library_, adapters_, messenger_);
  std::vector<std::pair<int, uint64_t>> first, second;
  const SearchCaptures::Subscription one =
      captures.Subscribe([&first](const DeviceEntry& entry, const ReplyDetails&, int32_t adapter) {
        first.emplace_back(adapter, MacKeyOf(entry.macAddress));
      });
  captures.Subscribe([&second](const DeviceEntry& entry, const ReplyDetails&, int32_t adapter) {
    second.emplace_back(adapter, MacKeyOf(entry.macAddress));
  });
  ASSERT_EQ(captures.Choose({0, 2}), 0);
  Reply(2, 7);
  Reply(0, 8);
  captures.Unsubscribe(one);
  Reply(0, 9);
  const std::vector<std::pair<int, uint64_t>> both = {{2, 0x0a0000000007ULL},
                                                      {0, 0x0a0000000008ULL}};
  EXPECT_EQ(first, both);
  std::vector<std::pair<int, uint64_t>> all = both;
  all.emplace_back(0, 0x0a0000000009ULL);
  EXPECT_EQ(second, all);
  EXPECT_EQ(captures.Chosen(), (std::vector<int32_t>{0, 2}))
      << "a subscriber's going closes nothing";
}

TEST_F(SearchCapturesTest, ALineSearchOnASessionListsItsOwnAdaptersAndClosesOnlyWhatItOpened) {
  SearchSession window(library_, adapters_, messenger_);
  SearchCaptures& session = window.Captures();
  std::vector<int> heard;  // another subscriber of the session's captures
  session.Subscribe([&heard](const DeviceEntry&, const ReplyDetails&, int32_t adapter) {
    heard.push_back(adapter);
  });
  ASSERT_EQ(session.Choose({0, 1}), 0);
  session.Sequence().Next();  // the session's own probe took 0
  OpensAndCloses();
  {
    LineSearch::Options options;
    options.session = &window;
    LineSearch search(library_, messenger_, options);
    EXPECT_EQ(search.Adapters().count, 3);
    ASSERT_TRUE(search.Open(1));  // already open: taken as it is
    ASSERT_TRUE(search.Open(2));
    EXPECT_EQ(OpensAndCloses(), std::vector<std::string>{"OpenAdapter(2)"});
    Reply(0, 1);
    Reply(1, 2);
    Reply(2, 3);
    std::vector<int32_t> listed;
    for (const LineDevice& device : search.Devices()) listed.push_back(device.adapter);
    EXPECT_EQ(listed, (std::vector<int32_t>{1, 2}))
        << "adapter 0 is the session's, not the search's";
    // Its requests take their numbers from the session's counter.
    search.Probe(LineProtocol::kCurrent);
    EXPECT_EQ(Probes(), (std::vector<std::pair<int, uint32_t>>{{1, 1}, {2, 2}}));
    EXPECT_EQ(session.Sequence().Peek(), 3u);
    search.Close();
    EXPECT_EQ(OpensAndCloses(), std::vector<std::string>{"CloseAdapter(2)"});
    EXPECT_NE(session.OpenOn(0), nullptr);
    EXPECT_NE(session.OpenOn(1), nullptr);
  }
  // Gone: the session goes on listing for its own subscriber alone.
  Reply(1, 4);
  EXPECT_EQ(heard, (std::vector<int>{0, 1, 2, 1}));
  // The session's own list took every reply of its captures, the search's
  // adapters' too: the window shows what a batch's search saw.
  std::vector<int32_t> windowListed;
  for (const LineDevice& device : window.Devices().Devices())
    windowListed.push_back(device.adapter);
  EXPECT_EQ(windowListed, (std::vector<int32_t>{0, 1, 2, 1}));
  EXPECT_TRUE(OpensAndCloses().empty());
}

TEST_F(SearchCapturesTest, ALineSearchOfItsOwnClosesEveryAdapterItOpened) {
  LineSearch::Options options;
  options.legacyGatewayLookup = false;
  {
    LineSearch search(library_, messenger_, options);
    ASSERT_TRUE(search.Open(2));
    ASSERT_TRUE(search.Open(0));
    library_.failOpen = true;
    EXPECT_FALSE(search.Open(1));
    EXPECT_EQ(messenger_.Texts(), std::vector<std::string>{"打开网络设备失败"});
    EXPECT_EQ(search.OpenAdapters(), (std::vector<int32_t>{2, 0}));
    Reply(2, 5);
    ASSERT_EQ(search.Devices().size(), 1u);
    EXPECT_EQ(search.Devices()[0].adapterName, "eth-c");
    OpensAndCloses();
  }
  std::vector<std::string> closes = OpensAndCloses();
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"CloseAdapter(0)", "CloseAdapter(2)"}));
}

}  // namespace
}  // namespace brenlow
