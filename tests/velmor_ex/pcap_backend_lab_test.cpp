// The libpcap backend on real frames: the test body runs inside the pc
// namespace of a lab, brenlow_lab_responder on the devices side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/velmor_ex/pcap_backend.h"
#include "tests/support/namespace_lab.h"
#include "tests/velmor_ex/frame_collector.h"

namespace brenlow {
namespace {

using testing::Bytes;
using testing::EtherTypeOf;
using testing::FrameCollector;
using testing::LabSide;
using testing::NamespaceLab;
using testing::Text;

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

bool ParseMac(const std::string& text, uint8_t (&mac)[6]) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) !=
      6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  return true;
}

class PcapLabTest : public testing::LabTest {
 protected:
  // Starts the responder on the devices side and waits until it listens.
  void StartResponder(const char* mode) {
    responder_ =
        lab().Spawn(LabSide::kDev, {BRENLOW_LAB_RESPONDER, mode, lab().Interface(LabSide::kDev)});
    ASSERT_TRUE(responder_->Started());
    std::optional<std::string> line = responder_->ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(line && line->starts_with("ready ")) << "responder: " << line.value_or("(nothing)");
    ASSERT_TRUE(ParseMac(line->substr(6), responderMac_));
  }

  // Lists the adapters and opens the lab's veth end with the discovery
  // filter, collecting captured frames.
  void OpenPcSide() {
    library_.ListAdapters(table_);
    ASSERT_EQ(table_.count, 1) << "only the lab's veth end is an Ethernet adapter here";
    ASSERT_EQ(library_.OpenAdapter(pc()), 0);
    ASSERT_EQ(library_.SetCaptureFilter(pc(), kDiscoveryFilter), 0);
    ASSERT_EQ(library_.StartCapture(
                  pc(),
                  [this](int32_t, const uint8_t* frame, int32_t length) {
                    if (closed_.load()) ++late_;
                    frames_.Add(frame, static_cast<size_t>(length));
                  },
                  17),
              0);
  }

  AdapterInfo& pc() { return table_.adapters[0]; }

  FrameCollector frames_;
  std::atomic<bool> closed_{false};
  std::atomic<int> late_{0};
  PcapPacketLibrary library_;
  AdapterTable table_{};
  std::unique_ptr<testing::Subprocess> responder_;
  uint8_t responderMac_[6] = {};
};

TEST_F(PcapLabTest, ListAdaptersShowsTheVethWithItsMacAndSubnet) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  library_.ListAdapters(table_);
  ASSERT_EQ(table_.count, 1);
  std::string name = lab().Interface(LabSide::kPc);
  EXPECT_STREQ(pc().caption, name.c_str());
  EXPECT_STREQ(reinterpret_cast<const char*>(pc().libraryData1), name.c_str());
  EXPECT_STREQ(pc().detail, NamespaceLab::kPcAddress);

  std::string macText;
  std::ifstream("/sys/class/net/" + name + "/address") >> macText;
  uint8_t mac[6];
  ASSERT_TRUE(ParseMac(macText, mac)) << macText;
  EXPECT_EQ(0, std::memcmp(pc().macAddress, mac, 6));

  std::vector<Ipv4Subnet> subnets = AdapterSubnets(pc());
  ASSERT_EQ(subnets.size(), 1u);
  EXPECT_EQ(subnets[0].address, 0x0a530001u);
  EXPECT_EQ(subnets[0].mask, 0xffff0000u);
}

TEST_F(PcapLabTest, FramesReachTheResponderAndItsReplyIsCaptured) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartResponder("echo");
  OpenPcSide();

  Bytes header;
  header.reserve(14);
  header.insert(header.end(), kBroadcast, kBroadcast + 6);
  header.insert(header.end(), pc().macAddress, pc().macAddress + 6);
  header.insert(header.end(), {0x83, 0x33});
  Bytes payload(148);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x40 + i % 61);
  Bytes echo = Text("ECHO");
  echo.reserve(echo.size() + payload.size());
  echo.insert(echo.end(), payload.begin(), payload.end());

  // The first frames may meet a link that is still settling: send until
  // the reply is captured.
  bool replied = false;
  for (int attempt = 0; attempt < 20 && !replied; ++attempt) {
    ASSERT_EQ(library_.SendFrame(pc(), header.data(), payload.data(),
                                 static_cast<int32_t>(payload.size())),
              0);
    replied = frames_.WaitUntil(
        [&](const std::vector<Bytes>& frames) {
          for (const Bytes& f : frames) {
            if (f.size() == 14 + echo.size() &&
                std::equal(echo.begin(), echo.end(), f.begin() + 14)) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(1));
  }
  ASSERT_TRUE(replied) << "no reply captured from the responder";

  for (const Bytes& frame : frames_.Frames()) {
    // The responder's decoy of ethertype 0x88b5 precedes each reply; the
    // filter keeps it out.
    EXPECT_EQ(EtherTypeOf(frame), 0x8333);
    if (std::equal(frame.begin() + 6, frame.begin() + 12, responderMac_)) {
      EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 6, pc().macAddress));
    }
  }
  CaptureStats stats;
  ASSERT_TRUE(library_.Statistics(pc(), stats));
  EXPECT_GE(stats.received, 1u);
  EXPECT_EQ(library_.CloseAdapter(pc()), 0);
}

// How the capture is ended: CloseAdapter alone, or StopCapture first (twice:
// a second request is harmless), as a search closing several adapters does.
class PcapCloseTest : public PcapLabTest, public ::testing::WithParamInterface<int> {};

TEST_P(PcapCloseTest, CloseAdapterStopsDelivery) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartResponder("flood");
  OpenPcSide();
  ASSERT_TRUE(frames_.WaitUntil([](const std::vector<Bytes>& f) { return f.size() >= 100; }));

  for (int i = 0; i < GetParam(); ++i) library_.StopCapture(pc());
  if (GetParam() > 0) {
    // A stopped capture closes its handle on its own thread; what it had
    // counted is still read until the adapter closes (a search keeps it).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CaptureStats stats;
    ASSERT_TRUE(library_.Statistics(pc(), stats));
    EXPECT_GE(stats.received, 100u);
  }
  EXPECT_EQ(library_.CloseAdapter(pc()), 0);
  closed_ = true;
  size_t atClose = frames_.Frames().size();
  // The flood goes on; give it the chance to reach a capture that should be gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  responder_->CloseStdin();
  EXPECT_EQ(responder_->Wait(), 0);

  EXPECT_EQ(late_.load(), 0);
  EXPECT_EQ(frames_.Frames().size(), atClose);
  CaptureStats stats;
  EXPECT_FALSE(library_.Statistics(pc(), stats));
  library_.StopCapture(pc());  // closed: harmless
}

INSTANTIATE_TEST_SUITE_P(Ways, PcapCloseTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("CloseOnly")
                                                  : std::string("StopFirst");
                         });

}  // namespace
}  // namespace brenlow
