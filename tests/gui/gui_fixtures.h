// Helpers of the GUI tests: a recording dialog opener, golden device
// records, search-reply frames and a main window on a recording packet
// library with two adapters.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/brenlow_dlg.h"
#include "app/dialog_opener.h"
#include "discovery/discovery.h"
#include "platform/text/fixed_text.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow::testing {

inline const std::vector<uint8_t> kPcMacA = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
inline const std::vector<uint8_t> kPcMacB = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x02};

// Records which dialog the main window opened, with which record.
class RecordingOpener : public DialogOpener {
 public:
  struct Opened {
    std::string dialog;  // "NetSet", "ChangeIP" or "Init"
    std::optional<DeviceEntry> entry;
    std::optional<LegacyDeviceInfo> info;
    int adapter = -1;  // the current adapter of the dialog's Discovery
    // The sequence number the dialog's next request would carry.
    uint32_t nextSequence = 0;
  };

  void OpenNetSet(const DialogContext& context, const DeviceEntry& entry) override {
    opened.push_back({"NetSet", entry, std::nullopt, context.discovery.CurrentAdapter(),
                      context.discovery.PeekSequence()});
  }
  void OpenChangeIP(const DialogContext& context, const LegacyDeviceInfo& info) override {
    opened.push_back({"ChangeIP", std::nullopt, info, context.discovery.CurrentAdapter(),
                      context.discovery.PeekSequence()});
  }
  void OpenInit(const DialogContext& context, const LegacyDeviceInfo& info) override {
    opened.push_back({"Init", std::nullopt, info, context.discovery.CurrentAdapter(),
                      context.discovery.PeekSequence()});
  }

  std::vector<Opened> opened;
};

// A current-protocol entry whose fields all differ: MAC 00:1a:2b:3c:4d:<n>.
inline DeviceEntry CurrentEntry(uint8_t n, const char* name = "ipc-cam") {
  DeviceEntry e;
  std::memset(&e, 0, sizeof e);
  WriteText(e.deviceName, name);
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, n};
  std::memcpy(e.macAddress, mac, 6);
  WriteText(e.netParams.ipAddress, "192.168.1." + std::to_string(n));
  WriteText(e.netParams.subnetMask, "255.255.255.0");
  WriteText(e.netParams.gateway, "192.168.1.254");
  WriteText(e.netParams.dnsServer, "8.8.4.4");
  e.deviceType = 60000 + n;
  e.auxValue1 = 11;
  e.auxValue2 = 22;
  WriteText(e.versionText, "V2.1." + std::to_string(n));
  WriteText(e.auxName, "aux");
  WriteText(e.auxText, "text");
  return e;
}

// `entry` with another IP address.
inline DeviceEntry WithIp(DeviceEntry entry, const std::string& ip) {
  WriteText(entry.netParams.ipAddress, ip);
  return entry;
}

// A legacy reply's device (MAC 00:1a:2b:3c:4d:n, 10.0.0.n/8).
inline LegacyDeviceInfo LegacyInfo(uint8_t n) {
  LegacyDeviceInfo info;
  std::memset(&info, 0, sizeof info);
  WriteText(info.versionText, "L1." + std::to_string(n));
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, n};
  WriteText(info.macText, FormatMac(mac));
  WriteText(info.ipAddress, "10.0.0." + std::to_string(n));
  WriteText(info.subnetMask, "255.0.0.0");
  info.deviceType = 41000 + n;
  return info;
}

// An entry as a legacy reply yields it.
inline DeviceEntry LegacyEntry(uint8_t n) {
  return FromLegacyDeviceInfo(LegacyInfo(n));
}

// A search reply addressed to `destination` carrying `entries`.
inline std::vector<uint8_t> SearchReply(const std::vector<uint8_t>& destination,
                                        const std::vector<DeviceEntry>& entries) {
  std::vector<uint8_t> frame(kDiscoveryBodyOffset + entries.size() * sizeof(DeviceEntry), 0);
  const uint8_t device[6] = {0x00, 0x55, 0x55, 0x55, 0x55, 0x55};
  EthernetHeader eth = MakeEthernetHeader(destination.data(), device);
  DiscoveryHeader header = MakeDiscoveryHeader(
      static_cast<uint32_t>(entries.size() * sizeof(DeviceEntry)), kCommandSearchReply, 9);
  std::memcpy(frame.data(), &eth, sizeof eth);
  std::memcpy(frame.data() + kEthernetHeaderSize, &header, sizeof header);
  for (size_t k = 0; k < entries.size(); ++k) {
    std::memcpy(frame.data() + kDiscoveryBodyOffset + k * sizeof(DeviceEntry), &entries[k],
                sizeof(DeviceEntry));
  }
  return frame;
}

// A legacy search reply (280 bytes) for `info`.
inline std::vector<uint8_t> LegacyReply(const LegacyDeviceInfo& info) {
  std::vector<uint8_t> frame(kLegacyReplyFrameSize, 0);
  const uint8_t device[6] = {0x00, 0x66, 0x66, 0x66, 0x66, 0x66};
  EthernetHeader eth = MakeEthernetHeader(kBroadcastMac, device);
  std::memcpy(frame.data(), &eth, sizeof eth);
  std::memcpy(frame.data() + kLegacyInfoOffset, &info, sizeof info);
  return frame;
}

// The main window on a recording library with adapters "eth-a" and "eth-b".
class MainWindowFixture : public ::testing::Test {
 protected:
  explicit MainWindowFixture(
      std::vector<AdapterInfo> adapters = {RecordingPacketLibrary::MakeAdapter(kPcMacA, "eth-a"),
                                           RecordingPacketLibrary::MakeAdapter(kPcMacB, "eth-b")})
      : library(std::move(adapters)), window(MakeWindow()) {}

  // A main window on this fixture's library, messenger and opener; capture
  // counts as permitted unless a test says otherwise.
  std::unique_ptr<CBrenlowDlg> MakeWindow(QSettings* settings = nullptr) {
    MainWindowServices services{library, messenger, opener, nullptr, nullptr};
    services.settings = settings;
    services.hasCaptureRight = [this] { return captureRight; };
    return std::make_unique<CBrenlowDlg>(services);
  }

  template <class W = QPushButton>
  W* Control(int id) const {
    W* widget = window->findChild<W*>(QString::number(id));
    EXPECT_NE(widget, nullptr) << "control " << id;
    return widget;
  }
  void Click(int id) { Control(id)->click(); }

  // Delivers a reply as the capture thread would, then lets the UI thread
  // take the queued entries.
  void Capture(const std::vector<DeviceEntry>& entries, const std::vector<uint8_t>& to = kPcMacA) {
    ASSERT_TRUE(library.callback) << "no capture running";
    std::vector<uint8_t> frame = SearchReply(to, entries);
    library.callback(0, frame.data(), static_cast<int32_t>(frame.size()));
    QCoreApplication::sendPostedEvents();
  }
  // The same through the capture of adapter `adapter`, as a legacy reply.
  void CaptureLegacy(const LegacyDeviceInfo& info, int adapter = 0) {
    ASSERT_TRUE(library.callbacks.count(adapter)) << "no capture on adapter " << adapter;
    std::vector<uint8_t> frame = LegacyReply(info);
    library.callbacks[adapter](0, frame.data(), static_cast<int32_t>(frame.size()));
    QCoreApplication::sendPostedEvents();
  }
  void CaptureOn(int adapter, const std::vector<DeviceEntry>& entries,
                 const std::vector<uint8_t>& to) {
    ASSERT_TRUE(library.callbacks.count(adapter)) << "no capture on adapter " << adapter;
    std::vector<uint8_t> frame = SearchReply(to, entries);
    library.callbacks[adapter](0, frame.data(), static_cast<int32_t>(frame.size()));
    QCoreApplication::sendPostedEvents();
  }

  bool captureRight = true;
  RecordingPacketLibrary library;
  RecordingMessenger messenger;
  RecordingOpener opener;
  std::unique_ptr<CBrenlowDlg> window;
};

}  // namespace brenlow::testing
