// Discovery on real frames: the libpcap backend on the pc side of a lab, a
// raw responder playing a current and a legacy device on the devices side.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devices/device_table.h"
#include "discovery/discovery.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "tests/support/namespace_lab.h"
#include "tests/support/recording_messenger.h"

namespace brenlow::testing {
namespace {

// Runs one combined search over a live capture and checks the two devices that come back. The
// responder must report ready before the search goes out. Replies then reach the table through the
// Discovery callback while the test polls the row count. The capture is closed before the results
// are compared.
class DiscoveryLabTest : public LabTest {};

TEST_F(DiscoveryLabTest, CombinedSearchListsCurrentAndLegacyDeviceAndIgnoresOwnProbes) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  auto responder =
      lab().Spawn(LabSide::kDev, {BRENLOW_LAB_RESPONDER, "device", lab().Interface(LabSide::kDev)});
  ASSERT_TRUE(responder->Started());
  // Without this wait the search, which is sent once, could go out before the responder is there
  // to answer it.
  auto ready = responder->ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");

  PcapPacketLibrary library;
  AdapterTable adapters{};
  library.ListAdapters(adapters);
  ASSERT_EQ(adapters.count, 1);
  RecordingMessenger messenger;
  DeviceTable table;
  size_t handedOn = 0;
  std::mutex mutex;
  Discovery discovery(library, adapters, messenger, [&](const DeviceEntry& e, const ReplyDetails&) {
    std::lock_guard lock(mutex);
    // Counts calls rather than rows, so an extra entry handed on shows up whatever AddDevice does
    // with it.
    ++handedOn;
    table.AddDevice(e);
  });
  discovery.OpenCapture(0);
  ASSERT_TRUE(messenger.Texts().empty());
  discovery.SendCombinedSearch();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stops as soon as both rows are there. Running out of time is not an error here; the row count
  // asserted below fails instead.
  while (table.Count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Give the reflected probes time to arrive after the replies.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Has to come before handedOn is read, since that read does not take the mutex.
  discovery.CloseCapture();

  ASSERT_EQ(table.Count(), 2u);
  EXPECT_EQ(handedOn, 2u) << "a reflected own probe was handed on";
  std::vector<DeviceEntry> rows = table.Snapshot();
  const DeviceEntry* current = nullptr;
  const DeviceEntry* legacy = nullptr;
  // Both pointers point into rows, which therefore has to outlive them. If both devices had the
  // same kind of name, one pointer would stay null and the next assertion would stop the test.
  for (const DeviceEntry& e : rows) (ReadText(e.deviceName) == "unknown" ? legacy : current) = &e;
  ASSERT_TRUE(current && legacy);
  EXPECT_EQ(ReadText(current->deviceName), "lab-current");
  EXPECT_EQ(FormatMac(current->macAddress), "02:83:00:00:00:01");
  EXPECT_EQ(ReadText(current->netParams.gateway), "10.83.0.254");
  EXPECT_EQ(FormatMac(legacy->macAddress), "0a:5c:e1:00:00:07");
  EXPECT_EQ(ReadText(legacy->netParams.ipAddress), "10.83.0.9");
  EXPECT_EQ(DeviceTypeLabel(legacy->deviceType), "3512");
}

}  // namespace
}  // namespace brenlow::testing
