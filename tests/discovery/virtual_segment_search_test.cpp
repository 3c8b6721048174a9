// Searches on the in-process segment: scripted responders answer the probes,
// and the replies reach the device table through the capture thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "devices/device_table.h"
#include "discovery/discovery.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/virtual_packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"
#include "tests/discovery/discovery_fixture.h"

namespace brenlow::testing {
namespace {

const MacAddress kPc = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};

// The length test comes first, so the reads below stay inside the frame: 14 header bytes plus 148
// of payload make 162. Byte 26 is payload offset 12, and a search probe has 0 there.
bool IsSearchProbe(const uint8_t* f, size_t n) {
  return n == 14 + 148 && std::memcmp(f + 14, "VELMOR", 6) == 0 && f[26] == 0;
}

// A responder that answers a search probe with `count` entries, `perReply`
// to a frame, numbered from `first`, `repeats` times over.
FrameHandler CurrentResponder(VirtualSegment& segment, VirtualPortId& self, const MacAddress& mac,
                              uint8_t first, size_t count, size_t perReply = 1, int repeats = 1) {
  // `self` is captured by reference because the handler is built before AttachPort has returned
  // the id it must send from. The variable passed in therefore has to outlive the attached port;
  // `mac` is copied.
  return [&segment, &self, mac, first, count, perReply, repeats](const uint8_t* f, size_t n) {
    if (!IsSearchProbe(f, n)) return;
    // Bytes 6 to 11 of an Ethernet frame are its source address, so the reply goes back to whoever
    // probed.
    std::vector<uint8_t> prober(f + 6, f + 12);
    for (int r = 0; r < repeats; ++r) {
      // `perReply` must not be 0, or `k` never advances. The last frame takes what is left: 5
      // entries at 2 to a frame go out as 2, 2 and 1.
      for (size_t k = 0; k < count; k += perReply) {
        size_t inThis = std::min(perReply, count - k);
        // Entries start at offset 34 and take 476 bytes each, so a reply with two is 986 bytes
        // long.
        std::vector<uint8_t> reply =
            SearchReply(prober, std::vector<uint8_t>(mac.begin(), mac.end()), 1,
                        static_cast<uint32_t>(inThis * 476), 34 + inThis * 476);
        for (size_t j = 0; j < inThis; ++j) {
          DeviceEntry e = NumberedEntry(0);
          // The number is spread over three MAC bytes so that a large burst still gives distinct
          // devices: 19999 ends in 00:4e:1f.
          uint32_t number = static_cast<uint32_t>(first + k + j);
          e.macAddress[3] = static_cast<uint8_t>(number >> 16);
          e.macAddress[4] = static_cast<uint8_t>(number >> 8);
          e.macAddress[5] = static_cast<uint8_t>(number);
          WriteText(e.deviceName, "dev" + std::to_string(number));
          // The last part stays within 2 to 251, so addresses repeat after 250 entries while the
          // MACs still differ.
          WriteText(e.netParams.ipAddress, "127.0.0." + std::to_string(number % 250 + 2));
          std::memcpy(reply.data() + 34 + j * 476, &e, 476);
        }
        segment.Send(self, reply.data(), reply.size());
      }
    }
  };
}

class VirtualSearch : public ::testing::Test {
 protected:
  VirtualSearch() {
    VirtualPortConfig pc{kPc, "vnet0", "127.0.0.1", {{0x7f000001, 0xff000000}}};
    pcPort = segment.AddPort(pc);
    library = std::make_unique<VirtualPacketLibrary>(segment, std::vector<VirtualPortId>{pcPort});
    library->ListAdapters(adapters);
    discovery = std::make_unique<Discovery>(*library, adapters, messenger,
                                            [this](const DeviceEntry& e, const ReplyDetails&) {
                                              if (closed.load()) lateCalls.fetch_add(1);
                                              table.AddDevice(e);
                                            });
  }
  // Discovery goes first, as its callback writes to the table and the counters. Only ports listed
  // in `responders` are detached, so a test must put each id it attaches there.
  ~VirtualSearch() override {
    discovery.reset();
    for (VirtualPortId p : responders) segment.DetachPort(p);
  }

  // Returns as soon as enough rows exist, so it proves a minimum, not an exact count. The 20
  // seconds only bound a failing run.
  bool WaitForRows(size_t rows) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (table.Count() < rows && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return table.Count() >= rows;
  }

  VirtualSegment segment;
  VirtualPortId pcPort;
  // Responders keep answering on their own threads until detached in the
  // destructor, so the port ids their handlers use live in the fixture.
  VirtualPortId a = 0, b = 0, legacy = 0, flood = 0;
  std::vector<VirtualPortId> responders;
  std::unique_ptr<VirtualPacketLibrary> library;
  AdapterTable adapters{};
  RecordingMessenger messenger;
  DeviceTable table;
  std::atomic<bool> closed{false};
  std::atomic<int> lateCalls{0};
  std::unique_ptr<Discovery> discovery;
};

TEST_F(VirtualSearch, CombinedSearchFillsTheTableThroughTheCaptureThread) {
  MacAddress macA = {0x00, 0x1a, 0, 0, 0, 0xa1}, macB = {0x00, 0x1a, 0, 0, 0, 0xb1};
  MacAddress macL = {0x00, 0x1a, 0, 0, 0, 0xc1};
  a = segment.AttachPort(macA,
                         CurrentResponder(segment, a, macA, 1, 2, 2));  // one reply, two entries
  // Answers three times over: still listed once.
  b = segment.AttachPort(macB, CurrentResponder(segment, b, macB, 10, 1, 1, 3));
  // Length alone picks out the legacy probe: 80 bytes, against 162 for the current one.
  legacy = segment.AttachPort(macL, [this, macL](const uint8_t*, size_t n) {
    if (n != 14 + 66) return;
    std::vector<uint8_t> reply =
        LegacyReply(std::vector<uint8_t>(macL.begin(), macL.end()), "0a:5c:e1:00:00:42");
    segment.Send(legacy, reply.data(), reply.size());
  });
  responders = {a, b, legacy};

  discovery->OpenCapture(0);
  discovery->SendCombinedSearch();
  // Two rows from `a`, one from `b` and one from the legacy responder.
  ASSERT_TRUE(WaitForRows(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let any repeat arrive
  EXPECT_EQ(table.Count(), 4u);
  std::set<std::string> names;
  for (const DeviceEntry& e : table.Snapshot())
    names.insert(ReadText(e.deviceName) + "/" + FormatMac(e.macAddress));
  // Rows carry the MAC inside each entry or legacy reply, not the responder's own port address.
  EXPECT_EQ(names, (std::set<std::string>{"dev1/00:1a:2b:00:00:01", "dev2/00:1a:2b:00:00:02",
                                          "dev10/00:1a:2b:00:00:0a", "unknown/0a:5c:e1:00:00:42"}));
  EXPECT_TRUE(messenger.Texts().empty());
}

TEST_F(VirtualSearch, CloseDuringABurstReturnsAndNoCallbackRunsAfterwards) {
  MacAddress mac = {0x00, 0x1a, 0, 0, 0, 0xf1};
  // One probe sets off 20000 single-entry frames, numbered 0 to 19999.
  flood = segment.AttachPort(mac, CurrentResponder(segment, flood, mac, 0, 20000));
  responders = {flood};
  discovery->OpenCapture(0);
  discovery->SendSearchProbe();
  ASSERT_TRUE(WaitForRows(100));  // the burst is under way
  discovery->CloseCapture();
  // Set only after CloseCapture has returned, so callbacks that finish while it is closing are not
  // counted as late.
  closed = true;
  size_t atClose = table.Count();
  // The responder is still attached here and may go on sending, which gives a stray callback the
  // chance to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_EQ(table.Count(), atClose);
}

}  // namespace
}  // namespace brenlow::testing
