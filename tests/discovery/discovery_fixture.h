// A PC with two adapters, a Discovery on a recording packet library, and the
// entries the receive callback hands on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "platform/text/fixed_text.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow::testing {

// Sets up a Discovery whose callback stores what it is handed in vectors a test can read, and
// builds the raw frames to feed it. The builders share EthernetFrame for the first 14 bytes and
// then write their own body at fixed offsets. Lengths and header fields are parameters, so a test
// can also make frames that are cut short or contradict themselves.
inline const std::vector<uint8_t> kPcMac0 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const std::vector<uint8_t> kPcMac1 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline const std::vector<uint8_t> kDeviceMac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
inline const std::vector<uint8_t> kForeignMac = {0x00, 0x99, 0x99, 0x99, 0x99, 0x99};
inline const std::vector<uint8_t> kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class DiscoveryFixture : public ::testing::Test {
 protected:
  DiscoveryFixture()
      : library({RecordingPacketLibrary::MakeAdapter(kPcMac0, "eth-a"),
                 RecordingPacketLibrary::MakeAdapter(kPcMac1, "eth-b")}),
        discovery(library, adapters, messenger,
                  [this](const DeviceEntry& e, const ReplyDetails& details) {
                    // The three vectors grow together, so index i in each belongs to the same
                    // callback.
                    added.push_back(e);
                    kinds.push_back(details.kind);
                    notes.emplace_back(details.gatewayNote);
                  }) {
    // Runs after discovery has been constructed with the table, which is still all zeros at that
    // point.
    library.ListAdapters(adapters);
  }

  RecordingPacketLibrary library;
  AdapterTable adapters{};
  RecordingMessenger messenger;
  std::vector<DeviceEntry> added;
  std::vector<ReplyKind> kinds;    // per added entry
  std::vector<std::string> notes;  // per added entry: why a legacy gateway stayed empty
  // Declared last so that it is constructed after everything its constructor and callback use, and
  // destroyed before them.
  Discovery discovery;
};

// Frame builders, writing at literal offsets.
inline std::vector<uint8_t> EthernetFrame(const std::vector<uint8_t>& dst,
                                          const std::vector<uint8_t>& src, size_t length) {
  // The length must be at least 14, because the MACs and the type are written without a bounds
  // check.
  std::vector<uint8_t> f(length, 0);
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  f[12] = 0x83;
  f[13] = 0x33;
  return f;
}

inline DeviceEntry NumberedEntry(uint8_t n) {
  DeviceEntry e;
  // Zeroing first gives the bytes not set below a known value. For n = 3 the entry has a MAC
  // ending in 03, the name "dev3" and type 60003.
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.macAddress, kDeviceMac.data(), 6);
  e.macAddress[5] = n;
  WriteText(e.deviceName, "dev" + std::to_string(n));
  e.deviceType = 60000 + n;
  return e;
}

// A search reply of `length` bytes with header fields as given and as many
// numbered entries as fit after the header.
inline std::vector<uint8_t> SearchReply(const std::vector<uint8_t>& dst,
                                        const std::vector<uint8_t>& src, uint32_t command,
                                        uint32_t bodyLength, size_t length) {
  std::vector<uint8_t> f = EthernetFrame(dst, src, length);
  const char magic[] = "VELMOR";
  for (size_t i = 0; i < 6 && 14 + i < length; ++i) f[14 + i] = static_cast<uint8_t>(magic[i]);
  auto put32 = [&](size_t off, uint32_t v) {
    // Writes the low byte first and stops at the end of the frame, so a header may be cut in the
    // middle of a field.
    for (size_t i = 0; i < 4 && off + i < length; ++i)
      f[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  if (length > 20) f[20] = 1;
  put32(22, bodyLength);
  put32(26, command);
  put32(30, 77);
  // Only whole entries of 476 bytes are written: a length of 510 holds one, 986 holds two, and 700
  // holds one followed by 190 zero bytes. bodyLength plays no part here, so it can disagree with
  // the real content.
  for (size_t k = 0; 34 + (k + 1) * 476 <= length; ++k) {
    DeviceEntry e = NumberedEntry(static_cast<uint8_t>(k));
    std::memcpy(f.data() + 34 + k * 476, &e, 476);
  }
  return f;
}

inline std::vector<uint8_t> LegacyReply(const std::vector<uint8_t>& src, const std::string& macText,
                                        size_t length = 280) {
  std::vector<uint8_t> f = EthernetFrame(kBroadcast, src, length);
  // A shorter frame keeps only its Ethernet header, with zeros after it. macText is independent of
  // src, so the two can be made to differ.
  if (length >= 280) {
    LegacyDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    WriteText(info.macText, macText);
    WriteText(info.ipAddress, "10.9.8.7");
    info.deviceType = 41000;
    std::memcpy(f.data() + 28, &info, sizeof info);
  }
  return f;
}

}  // namespace brenlow::testing
