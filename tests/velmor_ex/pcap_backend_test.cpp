#include "platform/velmor_ex/pcap_backend.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brenlow {
namespace {

// Records naming no interface of this machine: opening them fails before
// anything reaches a network, and every later call must stay harmless.
class PcapOpenFailureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PcapOpenFailureTest, OpenFailsAndLaterCallsAreHarmless) {
  AdapterInfo adapter{};
  std::memcpy(adapter.libraryData1, GetParam(), std::strlen(GetParam()));
  PcapPacketLibrary library;
  EXPECT_NE(library.OpenAdapter(adapter), 0);

  uint8_t header[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x83, 0x33};
  uint8_t payload[66] = {};
  EXPECT_NE(library.SendFrame(adapter, header, payload, sizeof payload), 0);
  EXPECT_NE(library.SetCaptureFilter(adapter, kDiscoveryFilter), 0);
  EXPECT_NE(library.StartCapture(
                adapter, [](int32_t, const uint8_t*, int32_t) {}, 17),
            0);
  CaptureStats stats;
  EXPECT_FALSE(library.Statistics(adapter, stats));
  EXPECT_NE(library.CloseAdapter(adapter), 0);
}

INSTANTIATE_TEST_SUITE_P(Records, PcapOpenFailureTest, ::testing::Values("", "brlnosuch0"));

}  // namespace
}  // namespace brenlow
