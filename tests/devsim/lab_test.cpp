// The system's discovery on the pc side of a namespace lab (libpcap backend,
// real TCP) against the devsim executable on the devices side.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "devices/device_table.h"
#include "discovery/discovery.h"
#include "discovery/legacy_gateway.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/dotted_quad.h"
#include "netdialogs/net_set.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "tests/devsim/devsim_test_util.h"
#include "tests/support/namespace_lab.h"
#include "tests/support/recording_messenger.h"

namespace brenlow {
namespace {

using testing::LabSide;
using testing::WaitFor;
using namespace std::chrono_literals;

constexpr int kCurrent = 4;
constexpr int kLegacy = 2;
constexpr const char* kGateway = "10.83.0.254";

// Each test calls StartDevsim, then OpenPcSide, then Search. The order matters because Search
// sends its probes once, and a device that is not up yet would miss them.
class DevsimLabTest : public testing::LabTest {
 protected:
  // devsim with kCurrent + kLegacy devices from 10.83.1.1 on the devices
  // side, whose 10.83.1.0/24 is all local there so each device's control
  // server is reachable at its own address.
  void StartDevsim() {
    ASSERT_EQ(
        lab().Exec(LabSide::kDev, {"ip", "route", "add", "local", "10.83.1.0/24", "dev", "lo"}), 0);
    devsim_ = lab().Spawn(LabSide::kDev,
                          {BRENLOW_DEVSIM, "--interface", lab().Interface(LabSide::kDev), "--count",
                           std::to_string(kCurrent), "--legacy-count", std::to_string(kLegacy),
                           "--first-ip", "10.83.1.1", "--gateway", kGateway});
    ASSERT_TRUE(devsim_->Started());
    // Waiting for the ready line, for at most 20 seconds, keeps the first probe from going out
    // before devsim can answer it.
    std::optional<std::string> line = devsim_->ReadLine(20s);
    ASSERT_TRUE(line && line->starts_with("ready ")) << "devsim: " << line.value_or("(nothing)");
  }

  void OpenPcSide() {
    library_.ListAdapters(adapters_);
    // OpenCapture(0) below picks the adapter by index, so the table must hold exactly the one that
    // leads to devsim.
    ASSERT_EQ(adapters_.count, 1) << "only the lab's veth end is an Ethernet adapter here";
    discovery_ = std::make_unique<Discovery>(
        library_, adapters_, messenger_,
        [this](const DeviceEntry& e, const ReplyDetails&) { table_.AddDevice(e); });
    // Lookups are enabled before capture opens, so no legacy reply can come in while they are
    // still off.
    LegacyLookupConfig lookups;
    lookups.timeouts = testing::ShortTimeouts();
    discovery_->EnableLegacyLookups(std::move(lookups));
    discovery_->OpenCapture(0);
    // A failed open is reported through the messenger, so an empty message list stands for
    // success.
    ASSERT_TRUE(messenger_.Texts().empty());
  }

  void TearDown() override {
    // Discovery goes first, so its callback no longer fills table_ while devsim shuts down.
    discovery_.reset();
    // The pointer is still null when a test ended before StartDevsim spawned the process.
    if (devsim_) {
      devsim_->Signal(SIGTERM);
      EXPECT_EQ(devsim_->Wait(), 0) << "devsim stops cleanly on SIGTERM";
    }
    testing::LabTest::TearDown();
  }

  // A fresh combined search, one probe pair; every device must answer it.
  bool Search() {
    // Rows left from an earlier search would satisfy the count at once, so they are dropped before
    // the probes go out.
    table_.ClearDevices();
    discovery_->SendCombinedSearch();
    // The wait ends at six rows or more; a caller that needs exactly six checks the count itself.
    return WaitFor([&] { return table_.Count() >= kCurrent + kLegacy; }, 20000ms);
  }

  // Compares addresses as text and returns a copy of the first match, so the row stays valid after
  // the table is cleared.
  std::optional<DeviceEntry> RowWithIp(const std::string& ip) {
    for (const DeviceEntry& entry : table_.Snapshot()) {
      if (ReadText(entry.netParams.ipAddress) == ip) return entry;
    }
    return std::nullopt;
  }

  std::unique_ptr<testing::Subprocess> devsim_;
  PcapPacketLibrary library_;
  AdapterTable adapters_{};
  testing::RecordingMessenger messenger_;
  DeviceTable table_;
  // Declared last, so it is destroyed before the library, adapters, messenger and table it was
  // built with.
  std::unique_ptr<Discovery> discovery_;
};

TEST_F(DevsimLabTest, CombinedSearchListsCurrentAndLegacyDevicesWithGatewaysOverTcp) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevsim();
  OpenPcSide();
  ASSERT_TRUE(Search()) << table_.Count() << " rows";
  EXPECT_EQ(table_.Count(), static_cast<size_t>(kCurrent + kLegacy));
  for (int i = 0; i < kCurrent + kLegacy; ++i) {
    std::string ip = "10.83.1." + std::to_string(i + 1);
    std::optional<DeviceEntry> row = RowWithIp(ip);
    ASSERT_TRUE(row) << ip << " not listed";
    bool legacy = i >= kCurrent;
    EXPECT_EQ(ReadText(row->deviceName) == "unknown", legacy) << ip;
    EXPECT_EQ(row->macAddress[5], i + 1) << ip;
    EXPECT_EQ(ReadText(row->netParams.subnetMask), "255.255.0.0");
    // Legacy rows have the gateway only through the control connection.
    EXPECT_EQ(ReadText(row->netParams.gateway), kGateway) << ip;
  }
}

TEST_F(DevsimLabTest, SetNetworkRequestChangesTheAddressesSeenInTheNextSearch) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevsim();
  OpenPcSide();
  ASSERT_TRUE(Search());
  // This is the second current device. The copy keeps its MAC address for the later check that the
  // same device answers.
  DeviceEntry record = *RowWithIp("10.83.1.2");

  NetSetAddresses addresses;
  addresses.ipAddress = {10, 83, 1, 200};
  addresses.subnetMask = {255, 255, 255, 0};
  addresses.gateway = {10, 83, 1, 254};
  addresses.dnsServer = {10, 83, 1, 253};
  SubmitNetSet(record, addresses, *discovery_, messenger_);

  table_.ClearDevices();
  ASSERT_TRUE(WaitFor([&] {
    // A probe may be answered before the device has taken its new address. The search is therefore
    // repeated, each round waiting up to 500 ms, until the new address shows up.
    discovery_->SendCombinedSearch();
    return WaitFor([&] { return RowWithIp("10.83.1.200").has_value(); }, 500ms);
  }));
  DeviceEntry row = *RowWithIp("10.83.1.200");
  EXPECT_EQ(0, std::memcmp(row.macAddress, record.macAddress, 6));
  EXPECT_EQ(ReadText(row.netParams.subnetMask), "255.255.255.0");
  EXPECT_EQ(ReadText(row.netParams.gateway), "10.83.1.254");
  EXPECT_EQ(ReadText(row.netParams.dnsServer), "10.83.1.253");
  // The old address must not linger as a second row beside the new one.
  EXPECT_FALSE(RowWithIp("10.83.1.2").has_value());
}

TEST_F(DevsimLabTest, LegacyChangeIpChangesTheAddressSeenInTheNextSearch) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevsim();
  OpenPcSide();
  ASSERT_TRUE(Search());
  const std::string oldIp = "10.83.1." + std::to_string(kCurrent + 1);
  DeviceEntry record = *RowWithIp(oldIp);
  LegacyDeviceInfo summary = ToLegacyDeviceInfo(record);
  // The call carries only an address and a mask, which is why the gateway is expected to be
  // unchanged below.
  ASSERT_TRUE(SubmitChangeIp(summary, {10, 83, 1, 201}, {255, 255, 0, 0}, *discovery_, messenger_));

  table_.ClearDevices();
  ASSERT_TRUE(WaitFor([&] {
    discovery_->SendCombinedSearch();
    return WaitFor([&] { return RowWithIp("10.83.1.201").has_value(); }, 500ms);
  }));
  DeviceEntry row = *RowWithIp("10.83.1.201");
  EXPECT_EQ(0, std::memcmp(row.macAddress, record.macAddress, 6));
  EXPECT_EQ(ReadText(row.deviceName), "unknown");
  // The gateway was read over TCP from the device at its new address.
  EXPECT_EQ(ReadText(row.netParams.gateway), kGateway);
  EXPECT_FALSE(RowWithIp(oldIp).has_value());
}

}  // namespace
}  // namespace brenlow
