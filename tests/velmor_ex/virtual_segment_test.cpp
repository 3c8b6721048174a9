/*
 * Tests an in-memory Ethernet segment and the packet library built on it, with no real network
 * involved. Frames enter through a port attached directly, which plays a device, or through the
 * library's SendFrame, and come out on callbacks that store them in FrameCollectors. Delivery is
 * asynchronous, so the tests send a last marker frame and wait for it before they count or compare
 * what came earlier; this relies on frames reaching a port in sending order. The library tests
 * share a fixture with one PC port and one device, and follow the order open, optional filter,
 * start capture, close. The failure tests break that order, or the adapter record, and check that
 * nothing reaches the segment.
 */
#include "platform/velmor_ex/virtual_segment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "devices/addresses.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "tests/velmor_ex/frame_collector.h"

namespace brenlow {
namespace {

using testing::Bytes;
using testing::EthernetFrame;
using testing::EtherTypeOf;
using testing::FrameCollector;
using testing::Text;

constexpr MacAddress kPcMac = {0x02, 0x83, 0x00, 0x00, 0x00, 0x01};
constexpr MacAddress kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr MacAddress kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
constexpr MacAddress kMacC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};
constexpr MacAddress kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The lowest bit of the first byte marks a group address: 0x01 has it set, while the 0x02
// addresses above are unicast.
constexpr MacAddress kMulticast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr MacAddress kNobody = {0x02, 0x00, 0x00, 0x00, 0x00, 0xee};

// Returns the segment's own verdict on the frame. The buffer is destroyed on return, so the tests
// depend on the segment not needing it afterwards.
bool Send(VirtualSegment& segment, VirtualPortId port, const MacAddress& destination,
          const MacAddress& source, uint16_t type, const Bytes& payload) {
  Bytes frame = EthernetFrame(destination.data(), source.data(), type, payload);
  return segment.Send(port, frame.data(), frame.size());
}

// Matches the whole payload by exact length, unlike WaitForPayload, which accepts a prefix. "CASE"
// matches only an 18-byte frame (14 + 4), which works because EthernetFrame adds no padding.
size_t CountPayload(const std::vector<Bytes>& frames, const Bytes& payload) {
  size_t count = 0;
  for (const Bytes& frame : frames) {
    if (frame.size() == 14 + payload.size() &&
        std::memcmp(frame.data() + 14, payload.data(), payload.size()) == 0) {
      ++count;
    }
  }
  return count;
}

// Who receives a frame that port A sends to `destination`.
struct DeliveryCase {
  const char* name;
  MacAddress destination;
  // True in each row below, even for an address nobody has: a sender gets its own frame back.
  bool reachesA;
  bool reachesB;
  bool reachesC;
};

class DeliveryRulesTest : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryRulesTest, FrameReachesAddressedPortsAndItsSender) {
  const DeliveryCase& c = GetParam();
  // The collectors are declared before the segment, so they are destroyed after it and the
  // references held by the port callbacks stay valid for the segment's whole life.
  FrameCollector a, b, cc;
  VirtualSegment segment;
  VirtualPortId portA = segment.AttachPort(kMacA, [&](auto f, auto n) { a.Add(f, n); });
  segment.AttachPort(kMacB, [&](auto f, auto n) { b.Add(f, n); });
  segment.AttachPort(kMacC, [&](auto f, auto n) { cc.Add(f, n); });

  ASSERT_TRUE(Send(segment, portA, c.destination, kMacA, 0x8333, Text("CASE")));
  // Each port delivers in sending order, so once this broadcast has arrived
  // everywhere, so has the case frame wherever it was going.
  ASSERT_TRUE(Send(segment, portA, kBroadcast, kMacA, 0x8333, Text("MARK")));
  for (FrameCollector* port : {&a, &b, &cc}) ASSERT_TRUE(port->WaitForPayload(Text("MARK")));

  // Comparing with exactly 1 also catches a frame delivered twice, for instance once as addressed
  // and once as the sender's copy in the UnicastToSender case.
  EXPECT_EQ(CountPayload(a.Frames(), Text("CASE")), c.reachesA ? 1u : 0u);
  EXPECT_EQ(CountPayload(b.Frames(), Text("CASE")), c.reachesB ? 1u : 0u);
  EXPECT_EQ(CountPayload(cc.Frames(), Text("CASE")), c.reachesC ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, DeliveryRulesTest,
    ::testing::Values(DeliveryCase{"UnicastToB", kMacB, true, true, false},
                      DeliveryCase{"Broadcast", kBroadcast, true, true, true},
                      DeliveryCase{"Multicast", kMulticast, true, true, true},
                      DeliveryCase{"UnicastToNobody", kNobody, true, false, false},
                      DeliveryCase{"UnicastToSender", kMacA, true, false, false}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

TEST(VirtualSegmentTest, SendRejectsRuntFramesAndUnknownPorts) {
  FrameCollector a;
  VirtualSegment segment;
  VirtualPortId port = segment.AttachPort(kMacA, [&](auto f, auto n) { a.Add(f, n); });
  // With an empty payload the frame is the bare 14-byte header, the shortest length this test
  // expects to be accepted; the send of 13 bytes below is one short.
  Bytes frame = EthernetFrame(kBroadcast.data(), kMacA.data(), 0x8333, {});
  EXPECT_FALSE(segment.Send(port, frame.data(), 13));
  EXPECT_FALSE(segment.Send(port + 100, frame.data(), frame.size()));
  ASSERT_TRUE(segment.Send(port, frame.data(), frame.size()));
  ASSERT_TRUE(a.WaitUntil([](const std::vector<Bytes>& frames) { return !frames.empty(); }));
  // Compares the whole list, so a refused send that was delivered ahead of the good frame would
  // fail here.
  EXPECT_EQ(a.Frames(), std::vector<Bytes>{frame});
}

// A PC adapter port used through VirtualPacketLibrary, and one simulated
// device attached directly.
class VirtualLibraryTest : public ::testing::Test {
 protected:
  VirtualLibraryTest() {
    pcPort_ = segment_.AddPort({kPcMac, "lab0", "10.83.0.1", {{0x0a530001, 0xffff0000}}});
    device_ = segment_.AttachPort(kMacA, [this](auto f, auto n) { deviceFrames_.Add(f, n); });
    library_ = std::make_unique<VirtualPacketLibrary>(segment_, std::vector{pcPort_});
    // Fills table_ so that pc() has a record to return. The adapter is left closed, and each test
    // opens it itself or checks what happens without that.
    library_->ListAdapters(table_);
  }

  AdapterInfo& pc() { return table_.adapters[0]; }

  ReceiveCallback Collect() {
    return [this](int32_t, const uint8_t* frame, int32_t length) {
      pcFrames_.Add(frame, static_cast<size_t>(length));
    };
  }

  // The filter is set before the capture starts, so no unfiltered frame can reach the collector in
  // between. A failed ASSERT here leaves only this helper; the calling test goes on.
  void OpenAndCapture(const char* filter) {
    ASSERT_EQ(library_->OpenAdapter(pc()), 0);
    if (filter != nullptr) {
      ASSERT_EQ(library_->SetCaptureFilter(pc(), filter), 0);
    }
    ASSERT_EQ(library_->StartCapture(pc(), Collect(), 17), 0);
  }

  bool DeviceSends(uint16_t type, const Bytes& payload, const MacAddress& to = kPcMac) {
    return Send(segment_, device_, to, kMacA, type, payload);
  }

  // Waits until the device has its own broadcast marker back, so every frame
  // sent to it before has been delivered.
  void SyncDevice() {
    // The marker stays in deviceFrames_, so tests that count device frames allow for one extra. A
    // second call in the same test would find the old marker and return without waiting for the
    // new one.
    ASSERT_TRUE(DeviceSends(0x8333, Text("SYNC"), kBroadcast));
    ASSERT_TRUE(deviceFrames_.WaitForPayload(Text("SYNC")));
  }

  // Declaration order matters: members are destroyed in reverse, so library_ goes before the
  // segment it was built on, and the segment before the collectors its callbacks write to.
  FrameCollector pcFrames_;
  FrameCollector deviceFrames_;
  VirtualSegment segment_;
  VirtualPortId pcPort_ = 0;
  VirtualPortId device_ = 0;
  std::unique_ptr<VirtualPacketLibrary> library_;
  AdapterTable table_{};
};

TEST_F(VirtualLibraryTest, SendFramePutsHeaderAndPayloadOnTheSegmentAsOneFrame) {
  OpenAndCapture(kDiscoveryFilter);
  Bytes header = EthernetFrame(kBroadcast.data(), kPcMac.data(), 0x8333, {});
  Bytes payload(148);
  // Since 7 is odd, i * 7 + 1 does not repeat modulo 256 within 148 bytes, so a shifted or swapped
  // byte shows up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(library_->SendFrame(pc(), header.data(), payload.data(), 148), 0);

  Bytes expected = header;
  expected.reserve(header.size() + payload.size());
  expected.insert(expected.end(), payload.begin(), payload.end());
  auto one = [](const std::vector<Bytes>& frames) { return !frames.empty(); };
  ASSERT_TRUE(deviceFrames_.WaitUntil(one));
  EXPECT_EQ(deviceFrames_.Frames().front(), expected);
  // The sender's own capture sees the frame too, as on a real adapter.
  ASSERT_TRUE(pcFrames_.WaitUntil(one));
  EXPECT_EQ(pcFrames_.Frames().front(), expected);
}

struct FilterCase {
  const char* name;
  const char* filter;  // nullptr: SetCaptureFilter not called
  // Checked only when filter is not null.
  int32_t filterResult;
  size_t framesExpected;  // of the four sent below
};

class CaptureFilterTest : public VirtualLibraryTest,
                          public ::testing::WithParamInterface<FilterCase> {};

TEST_P(CaptureFilterTest, OnlyFramesThatPassTheFilterReachTheCallback) {
  const FilterCase& c = GetParam();
  ASSERT_EQ(library_->OpenAdapter(pc()), 0);
  if (c.filter != nullptr) {
    // EXPECT rather than ASSERT matters little for the result itself: in the Invalid case -1 is
    // the expected value, and the capture is started afterwards all the same.
    EXPECT_EQ(library_->SetCaptureFilter(pc(), c.filter), c.filterResult);
  }
  ASSERT_EQ(library_->StartCapture(pc(), Collect(), 17), 0);

  ASSERT_TRUE(DeviceSends(0x0800, Text("IPV4")));
  ASSERT_TRUE(DeviceSends(0x88b5, Text("OTHER")));
  ASSERT_TRUE(DeviceSends(0x8333, Text("WANTED")));
  ASSERT_TRUE(DeviceSends(0x8333, Text("LAST")));
  // LAST passes in all three cases and is sent last, so once it arrives the fate of the other
  // three frames is settled. With the discovery filter WANTED and LAST remain, giving 2; without a
  // filter all 4 do.
  ASSERT_TRUE(pcFrames_.WaitForPayload(Text("LAST")));

  std::vector<Bytes> frames = pcFrames_.Frames();
  EXPECT_EQ(frames.size(), c.framesExpected);
  if (c.framesExpected == 2) {
    for (const Bytes& frame : frames) EXPECT_EQ(EtherTypeOf(frame), 0x8333);
    EXPECT_EQ(CountPayload(frames, Text("WANTED")), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, CaptureFilterTest,
    ::testing::Values(FilterCase{"Discovery", kDiscoveryFilter, 0, 2},
                      FilterCase{"NoFilter", nullptr, 0, 4},
                      // A text that does not compile leaves the adapter unfiltered.
                      FilterCase{"Invalid", "ether proto (", -1, 4}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(VirtualLibraryListTest, ListAdaptersFillsRecordsAndStopsAtThirty) {
  VirtualSegment segment;
  std::vector<VirtualPortId> ports;
  for (int i = 0; i < 35; ++i) {
    VirtualPortConfig config;
    config.mac = {0x02, 0x83, 0x00, 0x00, 0x01, static_cast<uint8_t>(i)};
    config.caption = "port" + std::to_string(i);
    config.detail = "10.83.1." + std::to_string(i);
    config.subnets = {{0x0a530100u + i, 0xffff0000u}, {0xc0a80001u + (i << 8), 0xffffff00u}};
    ports.push_back(segment.AddPort(config));
  }
  VirtualPacketLibrary library(segment, ports);
  AdapterTable table;
  // Starts from a non-zero pattern, so a field or string terminator that ListAdapters fails to
  // write is not hidden by memory that happened to be zero.
  std::memset(&table, 0xab, sizeof table);
  library.ListAdapters(table);

  ASSERT_EQ(table.count, kMaxAdapters);
  for (int i = 0; i < kMaxAdapters; ++i) {
    SCOPED_TRACE(i);
    const AdapterInfo& adapter = table.adapters[i];
    VirtualPortConfig config;
    // Record i must describe ports[i]: the table keeps the order of the list given to the library,
    // and the ports past the limit are the ones left out.
    ASSERT_TRUE(segment.PortConfig(ports[i], config));
    EXPECT_EQ(0, std::memcmp(adapter.macAddress, config.mac.data(), 6));
    EXPECT_STREQ(adapter.caption, config.caption.c_str());
    EXPECT_STREQ(adapter.detail, config.detail.c_str());
    std::vector<Ipv4Subnet> subnets = AdapterSubnets(adapter);
    ASSERT_EQ(subnets.size(), 2u);
    for (size_t s = 0; s < 2; ++s) {
      EXPECT_EQ(subnets[s].address, config.subnets[s].address);
      EXPECT_EQ(subnets[s].mask, config.subnets[s].mask);
    }
  }
}

TEST_F(VirtualLibraryTest, CloseAdapterDuringABurstReturnsAndNoCallbackRunsAfterwards) {
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  ASSERT_EQ(library_->OpenAdapter(pc()), 0);
  ASSERT_EQ(library_->SetCaptureFilter(pc(), kDiscoveryFilter), 0);
  ASSERT_EQ(library_->StartCapture(
                pc(),
                [&](int32_t, const uint8_t* frame, int32_t length) {
                  // closed is set only after CloseAdapter has returned, so a callback that runs
                  // while the close is in progress is not counted as late.
                  if (closed.load()) ++late;
                  pcFrames_.Add(frame, static_cast<size_t>(length));
                },
                17),
            0);
  std::atomic<bool> stopBurst{false};
  std::thread burst([&] {
    for (int i = 0; i < 50000 && !stopBurst.load(); ++i) DeviceSends(0x8333, Text("BURST"));
  });
  // Waiting for 200 frames makes sure the close below meets a capture that is already delivering,
  // not one still starting up.
  ASSERT_TRUE(pcFrames_.WaitUntil([](const std::vector<Bytes>& f) { return f.size() >= 200; }));

  EXPECT_EQ(library_->CloseAdapter(pc()), 0);
  closed = true;
  size_t atClose = pcFrames_.Frames().size();
  // Frames keep arriving for the closed port while the burst goes on.
  for (int i = 0; i < 100; ++i) DeviceSends(0x8333, Text("AFTER"));
  stopBurst = true;
  // The thread uses the fixture's segment and device port, so it has to end before the test does.
  burst.join();
  SyncDevice();

  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(pcFrames_.Frames().size(), atClose);
}

TEST_F(VirtualLibraryTest, FramesQueuedForAClosedPortAreDropped) {
  ASSERT_EQ(library_->OpenAdapter(pc()), 0);
  // Queued: the port is open but nothing reads it yet.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(DeviceSends(0x8333, Text("OLD")));
  EXPECT_EQ(library_->CloseAdapter(pc()), 0);

  OpenAndCapture(kDiscoveryFilter);
  ASSERT_TRUE(DeviceSends(0x8333, Text("NEW")));
  ASSERT_TRUE(pcFrames_.WaitForPayload(Text("NEW")));
  // Leftover OLD frames were sent before NEW and would have arrived ahead of it, so their absence
  // now is final.
  EXPECT_EQ(CountPayload(pcFrames_.Frames(), Text("OLD")), 0u);
}

TEST_F(VirtualLibraryTest, StatisticsCountWhatPassedTheFilterSinceTheAdapterOpened) {
  CaptureStats stats;
  EXPECT_FALSE(library_->Statistics(pc(), stats)) << "not open";
  OpenAndCapture(kDiscoveryFilter);
  ASSERT_TRUE(DeviceSends(0x0800, Text("IPV4")));  // filtered out
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(DeviceSends(0x8333, Text("ONE")));
  ASSERT_TRUE(DeviceSends(0x8333, Text("LAST")));
  ASSERT_TRUE(pcFrames_.WaitForPayload(Text("LAST")));
  ASSERT_TRUE(library_->Statistics(pc(), stats));
  // Three ONE frames and LAST; the IPV4 frame was filtered out and is not counted as received or
  // dropped.
  EXPECT_EQ(stats.received, 4u);
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_EQ(stats.interfaceDropped, 0u);

  EXPECT_EQ(library_->CloseAdapter(pc()), 0);
  EXPECT_FALSE(library_->Statistics(pc(), stats));
  ASSERT_EQ(library_->OpenAdapter(pc()), 0);
  // Statistics are available as soon as the adapter is open, without a capture having been
  // started.
  ASSERT_TRUE(library_->Statistics(pc(), stats));
  EXPECT_EQ(stats.received, 0u) << "counts restart when the adapter opens again";
}

TEST_F(VirtualLibraryTest, OperationsOnAnAdapterThatNeverOpenedAreHarmless) {
  Bytes header = EthernetFrame(kBroadcast.data(), kPcMac.data(), 0x8333, {});
  Bytes payload(66, 0x5a);
  EXPECT_NE(library_->SendFrame(pc(), header.data(), payload.data(), 66), 0);
  EXPECT_NE(library_->SetCaptureFilter(pc(), kDiscoveryFilter), 0);
  EXPECT_NE(library_->StartCapture(pc(), Collect(), 17), 0);
  EXPECT_NE(library_->CloseAdapter(pc()), 0);
  SyncDevice();
  EXPECT_EQ(deviceFrames_.Frames().size(), 1u);  // its own marker only
  // SyncDevice has just broadcast on the segment, yet a port that was never opened counts no
  // delivery.
  EXPECT_EQ(segment_.PortStats(pcPort_).delivered, 0u);
}

enum class OpenFailure { kUnavailablePort, kZeroedRecord, kPortOfAnotherLibrary, kPortAlreadyOpen };

class OpenAdapterFailureTest : public VirtualLibraryTest,
                               public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenAdapterFailureTest, FailsAndLaterSendAndCloseAreHarmless) {
  // Two copies of the same record: the cases below spoil or replace record, while other serves to
  // occupy the port.
  AdapterInfo record = pc();
  AdapterInfo other = pc();
  VirtualPortId otherPort = segment_.AddPort({kMacB, "lab1", "", {}});
  VirtualPacketLibrary otherLibrary(segment_, {otherPort});
  AdapterTable otherTable{};
  switch (GetParam()) {
    case OpenFailure::kUnavailablePort:
      segment_.SetPortAvailable(pcPort_, false);
      break;
    case OpenFailure::kZeroedRecord:
      std::memset(&record, 0, sizeof record);
      break;
    case OpenFailure::kPortOfAnotherLibrary:
      otherLibrary.ListAdapters(otherTable);
      // A properly filled record, but for a port that was not in the list library_ was built with.
      record = otherTable.adapters[0];
      break;
    case OpenFailure::kPortAlreadyOpen:
      // Opened through other, so the port is in use while record itself never opens. The send and
      // close through record must still fail, although the port behind it is open.
      ASSERT_EQ(library_->OpenAdapter(other), 0);
      break;
  }
  EXPECT_NE(library_->OpenAdapter(record), 0);

  Bytes header = EthernetFrame(kBroadcast.data(), kPcMac.data(), 0x8333, {});
  Bytes payload(66, 0x5a);
  EXPECT_NE(library_->SendFrame(record, header.data(), payload.data(), 66), 0);
  EXPECT_NE(library_->CloseAdapter(record), 0);
  // The frame above is a broadcast, so had it been sent, the device would hold it as well as the
  // marker, two frames instead of one.
  SyncDevice();
  EXPECT_EQ(deviceFrames_.Frames().size(), 1u);  // its own marker only
}

INSTANTIATE_TEST_SUITE_P(Causes, OpenAdapterFailureTest,
                         ::testing::Values(OpenFailure::kUnavailablePort,
                                           OpenFailure::kZeroedRecord,
                                           OpenFailure::kPortOfAnotherLibrary,
                                           OpenFailure::kPortAlreadyOpen));

}  // namespace
}  // namespace brenlow
