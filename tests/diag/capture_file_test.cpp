// Capture files: the pcap writer's format and its thread safety, and the
// packet library tap on the in-process segment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "discovery/discovery.h"
#include "platform/velmor_ex/packet_library_tap.h"
#include "platform/velmor_ex/pcap_file.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/diag/diag_frames.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/scratch_directory.h"

namespace brenlow::testing {
namespace {

using namespace std::chrono_literals;

TEST(PcapFileWriter, WritesTheClassicHeaderAndStampedRecords) {
  ScratchDirectory scratch;
  const auto path = scratch.path() / "a.pcap";
  PcapFileWriter writer;
  ASSERT_TRUE(writer.Open(path)) << writer.Error();
  const std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x83, 0x33, 0xaa};
  // The fraction is given in microseconds, the resolution of the file format, so it must come back
  // unchanged as 345678.
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::seconds(1714555812) + 345678us);
  ASSERT_TRUE(writer.WriteFrame(frame.data(), frame.size(), when));
  // 70000 bytes is more than the snap length of 65535, so this frame must be cut when it is
  // stored.
  std::vector<uint8_t> jumbo(70000, 0x5a);
  ASSERT_TRUE(writer.WriteFrame(jumbo.data(), jumbo.size(), when + 1s));
  EXPECT_EQ(writer.FramesWritten(), 2u);
  writer.Close();
  // After Close a write must report failure, and it must not reach the file: the reader below
  // still finds two records.
  EXPECT_FALSE(writer.WriteFrame(frame.data(), frame.size()));

  // The global header byte for byte: magic, 2.4, zone 0, sigfigs 0, snap
  // length 65535, Ethernet.
  std::string bytes = ReadWholeFile(path);
  // The numbers are little-endian, so the first four bytes read as 0xa1b2c3d4, the magic of the
  // microsecond format, and ff ff 00 00 is 65535.
  const uint8_t header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                              0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
  // The size is asserted first, so that memcmp cannot read past the end of a short file.
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(std::memcmp(bytes.data(), header, 24), 0);

  PcapContents contents = ReadPcapFile(path);
  ASSERT_TRUE(contents.valid) << contents.problem;
  EXPECT_EQ(contents.linkType, 1u);
  ASSERT_EQ(contents.records.size(), 2u);
  EXPECT_EQ(contents.records[0].seconds, 1714555812u);
  EXPECT_EQ(contents.records[0].microseconds, 345678u);
  EXPECT_EQ(contents.records[0].bytes, frame);
  // One second was added to the first stamp, so only the seconds differ.
  EXPECT_EQ(contents.records[1].seconds, 1714555813u);
  EXPECT_EQ(contents.records[1].bytes.size(), 65535u);  // cut to the snap length
  // The record keeps the full length next to the cut data, so a reader can tell that 70000 - 65535
  // = 4465 bytes are missing.
  EXPECT_EQ(contents.records[1].originalLength, 70000u);
}

TEST(PcapFileWriter, ReportsAFileItCannotCreate) {
  ScratchDirectory scratch;
  PcapFileWriter writer;
  // The directory named missing is never created, so the file cannot be created inside it.
  EXPECT_FALSE(writer.Open(scratch.path() / "missing" / "a.pcap"));
  EXPECT_NE(writer.Error().find("No such file or directory"), std::string::npos) << writer.Error();
  EXPECT_FALSE(writer.IsOpen());
  uint8_t byte = 0;
  // A writer that never opened a file must refuse frames just like one that has been closed.
  EXPECT_FALSE(writer.WriteFrame(&byte, 1));
}

TEST(PcapFileWriter, RecordsFromSeveralThreadsNeverInterleave) {
  ScratchDirectory scratch;
  PcapFileWriter writer;
  ASSERT_TRUE(writer.Open(scratch.path() / "threads.pcap"));
  constexpr int kThreads = 4, kFrames = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads run; the
    // writer is shared by reference on purpose.
    threads.emplace_back([&writer, t] {
      // Each thread's frames are filled with its number and vary in length.
      for (int i = 0; i < kFrames; ++i) {
        // Lengths run from 60 to at most 1459 bytes: with t = 1 and i = 2 the sum is 74 + 11 = 85
        // and the frame has 145 bytes. The fill value t + 1 is between 1 and 4, so a zero byte
        // never passes for a thread's data.
        std::vector<uint8_t> frame(60 + (i * 37 + t * 11) % 1400, static_cast<uint8_t>(t + 1));
        writer.WriteFrame(frame.data(), frame.size());
      }
    });
  }
  // All threads must be done before Close, or their remaining frames would be refused.
  for (auto& thread : threads) thread.join();
  writer.Close();
  PcapContents contents = ReadPcapFile(scratch.path() / "threads.pcap");
  ASSERT_TRUE(contents.valid) << contents.problem;
  // 4 threads with 400 frames each make 1600 records; a lower count would mean lost frames.
  ASSERT_EQ(contents.records.size(), static_cast<size_t>(kThreads * kFrames));
  std::vector<int> perThread(kThreads, 0);
  for (const PcapRecord& record : contents.records) {
    // The first byte names the thread that wrote the record. If two writes had mixed, a byte of
    // another thread would turn up in the loop below.
    const uint8_t owner = record.bytes.front();
    ASSERT_GE(owner, 1);
    ASSERT_LE(owner, kThreads);
    for (uint8_t b : record.bytes) ASSERT_EQ(b, owner);
    ++perThread[owner - 1];
  }
  for (int count : perThread) EXPECT_EQ(count, kFrames);
}

// A PC port and one device port on the in-process segment; the device
// answers each search probe with a two-entry reply.
class TapOnSegment : public ::testing::Test {
 protected:
  // Puts the tap between Discovery and the virtual library, so whatever Discovery sends or
  // receives passes through it into the file. The file is opened before the tap is built on it.
  void SetUp() override {
    VirtualPortConfig pc;
    pc.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    pc.caption = "vnet0";
    pcPort = segment.AddPort(pc);
    inner = std::make_unique<VirtualPacketLibrary>(segment, std::vector<VirtualPortId>{pcPort});
    ASSERT_TRUE(file.Open(scratch.path() / "search.pcap"));
    tap = std::make_unique<PacketLibraryTap>(*inner, file);
    // The adapters are listed through the tap, so that call is covered as well.
    tap->ListAdapters(adapters);
    device = segment.AttachPort(deviceMac, [this](const uint8_t* f, size_t n) {
      // Only the longer combined probe is answered. The legacy probe starts with the same bytes,
      // so the length is what tells them apart, and one combined search gives exactly one reply.
      if (n != 14 + kSearchProbeSize || std::memcmp(f + 14, "VELMOR", 6) != 0) return;
      // Bytes 6 to 11 hold the sender's MAC address, which becomes the destination of the reply.
      reply = ReplyTo(f + 6);
      // The handler reads device when a probe arrives, by which time AttachPort has returned and
      // the member is set, since SetUp sends no probe.
      segment.Send(device, reply.data(), reply.size());
    });
    discovery = std::make_unique<Discovery>(
        *tap, adapters, messenger, [this](const DeviceEntry&, const ReplyDetails&) { ++found; });
  }
  void TearDown() override {
    // Discovery stops before its peer leaves the segment.
    discovery.reset();
    segment.DetachPort(device);
  }

  // Lays out the Ethernet header, the discovery header and two entries without gaps. It depends
  // only on its argument and constants, so a test can call it again to get the expected bytes.
  std::vector<uint8_t> ReplyTo(const uint8_t* prober) const {
    const DeviceEntry entries[2] = {FrontDoorEntry(), BackDoorEntry()};
    std::vector<uint8_t> frame(kDiscoveryBodyOffset + sizeof entries);
    EthernetHeader ethernet = MakeEthernetHeader(prober, deviceMac.data());
    DiscoveryHeader header = MakeDiscoveryHeader(sizeof entries, kCommandSearchReply, 0);
    std::memcpy(frame.data(), &ethernet, sizeof ethernet);
    std::memcpy(frame.data() + kEthernetHeaderSize, &header, sizeof header);
    std::memcpy(frame.data() + kDiscoveryBodyOffset, entries, sizeof entries);
    return frame;
  }

  // Polls every 2 ms for at most 10 seconds. The last load decides the result, so entries that
  // arrive right at the deadline still count.
  bool WaitFor(int entries) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (found.load() < entries && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    return found.load() >= entries;
  }

  ScratchDirectory scratch;
  VirtualSegment segment;
  VirtualPortId pcPort = 0, device = 0;
  const MacAddress deviceMac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::unique_ptr<VirtualPacketLibrary> inner;
  PcapFileWriter file;
  std::unique_ptr<PacketLibraryTap> tap;
  AdapterTable adapters{};
  RecordingMessenger messenger;
  std::unique_ptr<Discovery> discovery;
  std::vector<uint8_t> reply;  // written on the device's thread before it sends
  // Atomic because Discovery's callback increments it while the test thread polls it.
  std::atomic<int> found{0};
};

TEST_F(TapOnSegment, RecordsEachProbeOnceAndTheRepliesInOrder) {
  discovery->OpenCapture(0);
  ASSERT_TRUE(messenger.Texts().empty());
  discovery->SendCombinedSearch();
  ASSERT_TRUE(WaitFor(2));
  // Capture is closed before the file, and the file before it is read, so the reader sees complete
  // records.
  discovery->CloseCapture();
  file.Close();

  PcapContents contents = ReadPcapFile(scratch.path() / "search.pcap");
  ASSERT_TRUE(contents.valid) << contents.problem;
  // Two probes and one reply make three records. A probe recorded both when sent and when captured
  // would push the count higher.
  ASSERT_EQ(contents.records.size(), 3u);
  const auto& probe = contents.records[0].bytes;
  ASSERT_EQ(probe.size(), 14 + kSearchProbeSize);
  EXPECT_EQ(std::memcmp(probe.data(), kBroadcastMac, 6), 0);
  EXPECT_EQ(std::memcmp(probe.data() + 14, "VELMOR", 6), 0);
  // The device may answer the first probe before the second is sent, so the
  // legacy probe and the reply may come in either order.
  std::vector<std::vector<uint8_t>> rest = {contents.records[1].bytes, contents.records[2].bytes};
  // The legacy probe is the start of the combined one: the same Ethernet header and the first
  // kLegacyProbeSize payload bytes.
  std::vector<uint8_t> legacy(probe.begin(), probe.begin() + 14 + kLegacyProbeSize);
  std::vector<uint8_t> answer = ReplyTo(adapters.adapters[0].macAddress);
  EXPECT_TRUE((rest == std::vector<std::vector<uint8_t>>{legacy, answer}) ||
              (rest == std::vector<std::vector<uint8_t>>{answer, legacy}));
}

TEST_F(TapOnSegment, PassesResultsThroughAndRecordsASendOnAnAdapterThatDidNotOpen) {
  // The port is made unavailable before the capture opens, so the open itself fails and the tap
  // has to pass that failure on.
  segment.SetPortAvailable(pcPort, false);
  discovery->OpenCapture(0);
  EXPECT_EQ(messenger.Texts(), std::vector<std::string>{"打开网络设备失败"});
  // The send is still attempted, and the tap must record it even though the adapter is not open.
  discovery->SendLegacyProbe();
  file.Close();
  PcapContents contents = ReadPcapFile(scratch.path() / "search.pcap");
  ASSERT_TRUE(contents.valid) << contents.problem;
  ASSERT_EQ(contents.records.size(), 1u);
  EXPECT_EQ(contents.records[0].bytes.size(), 14 + kLegacyProbeSize);
  EXPECT_EQ(found.load(), 0);
}

}  // namespace
}  // namespace brenlow::testing
