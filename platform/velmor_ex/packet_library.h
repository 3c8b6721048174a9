// Raw Ethernet adapter library: lists the PC's adapters, captures frames on
// one of them and sends raw frames. Two backends implement it: libpcap for
// real adapters (pcap_backend.h) and an in-process hub for tests and the demo
// (virtual_segment.h).
//
// Threading contract
// - ListAdapters runs once, before any capture, on the UI thread.
// - OpenAdapter, SetCaptureFilter, StartCapture, SendFrame and CloseAdapter
//   run on the UI thread (the CLI's main thread).
// - Each open adapter has one capture thread of its own that calls the
//   receive callback once per captured frame, from StartCapture until
//   CloseAdapter. CloseAdapter returns only after that thread has stopped, so
//   no callback runs after it returns. StopCapture only asks that thread to
//   stop, so a caller closing several adapters lets their threads wind down
//   together and then closes each.
// - Frames the PC sends on an adapter may be captured back on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/interface_addresses.h"

namespace brenlow {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "wire records assume a little-endian host");

// One record of the adapter table, 640 bytes. The address of a record
// identifies the adapter in every call of the library.
struct AdapterInfo {
  uint8_t libraryData1[128];  // 0: backend's own (the interface or port name)
  uint8_t macAddress[6];      // 128: the adapter's MAC
  uint8_t libraryData2[122];  // 134: backend's own (the IPv4 subnets, see AdapterSubnets)
  char caption[256];          // 256: NUL-terminated
  char detail[128];           // 512: NUL-terminated
};
static_assert(sizeof(AdapterInfo) == 640);
static_assert(offsetof(AdapterInfo, libraryData1) == 0);
static_assert(offsetof(AdapterInfo, macAddress) == 128);
static_assert(offsetof(AdapterInfo, libraryData2) == 134);
static_assert(offsetof(AdapterInfo, caption) == 256);
static_assert(offsetof(AdapterInfo, detail) == 512);

inline constexpr int kMaxAdapters = 30;

// 30 records followed by the count.
struct AdapterTable {
  AdapterInfo adapters[kMaxAdapters];
  int32_t count;
};
static_assert(offsetof(AdapterTable, count) == 30 * 640);

// How many records of the table are in use: its count kept within 0..30.
inline int32_t AdapterCount(const AdapterTable& table) {
  if (table.count < 0) return 0;
  return table.count < kMaxAdapters ? table.count : kMaxAdapters;
}

// libraryData2 holds up to 15 IPv4 subnets of the adapter: a count byte at
// offset 0, then (address, mask) pairs of two little-endian uint32 from
// offset 2. Both backends fill it in ListAdapters.
inline constexpr int kMaxAdapterSubnets = 15;
std::vector<Ipv4Subnet> AdapterSubnets(const AdapterInfo& adapter);
void SetAdapterSubnets(AdapterInfo& adapter, const std::vector<Ipv4Subnet>& subnets);

// The receive callback: an ignored int32, the captured frame from its
// destination MAC on, and the frame's length with the header included.
using ReceiveCallback = std::function<void(int32_t, const uint8_t* frame, int32_t length)>;

// Whether an adapter can carry frames now.
enum class AdapterLink {
  kUp,         // administratively up with a carrier
  kDown,       // administratively down (or gone)
  kNoCarrier,  // up, but no link (cable unplugged, peer down)
  kUnknown,    // the backend cannot tell
};

// Counters of one open adapter since it was opened.
struct CaptureStats {
  uint64_t received = 0;          // frames that passed the filter
  uint64_t dropped = 0;           // dropped because the capture buffer was full
  uint64_t interfaceDropped = 0;  // dropped by the interface or its driver
};

// The capture-filter text every search uses.
inline constexpr const char* kDiscoveryFilter = "ether proto 0x8333";

class PacketLibrary {
 public:
  virtual ~PacketLibrary() = default;

  // Fills records 0..count-1 and the count; never more than 30 records.
  virtual int32_t ListAdapters(AdapterTable& table) = 0;
  // Starts the capture thread that calls `callback` per frame. `mode` is 17
  // in every call the system makes; the backends do not depend on it.
  virtual int32_t StartCapture(AdapterInfo& adapter, ReceiveCallback callback, int32_t mode) = 0;
  // 0 = opened, anything else = failed.
  virtual int32_t OpenAdapter(AdapterInfo& adapter) = 0;
  virtual int32_t SetCaptureFilter(AdapterInfo& adapter, const char* filter) = 0;
  // Puts one frame on the wire: the 14 header bytes immediately followed by
  // the payload. Harmless on an adapter that is not open.
  virtual int32_t SendFrame(AdapterInfo& adapter, const uint8_t* header14, const uint8_t* payload,
                            int32_t payloadLength) = 0;
  // Stops the capture thread (joined before returning) and closes the
  // adapter. Harmless on an adapter that is not open.
  virtual int32_t CloseAdapter(AdapterInfo& adapter) = 0;

  // Not one of the six: asks the capture thread of an open adapter to stop
  // and returns without waiting for it: frames not yet handed on are left,
  // a callback already running may still run until CloseAdapter (which
  // joins the thread) returns. Runs on the calling thread, like the six.
  // The default does nothing (CloseAdapter alone stops the thread).
  virtual void StopCapture(AdapterInfo& adapter) { (void)adapter; }

  // The adapter's IPv4 subnets as they are now (the table's copy is from
  // ListAdapters). Runs on the calling thread of the six operations. The
  // default reads the table's copy.
  virtual std::vector<Ipv4Subnet> CurrentSubnets(const AdapterInfo& adapter) {
    return AdapterSubnets(adapter);
  }

  // The adapter's link state at this moment (not a call of the original
  // library: searches over several adapters use it to skip dead ones).
  virtual AdapterLink LinkState(const AdapterInfo& adapter) {
    (void)adapter;
    return AdapterLink::kUnknown;
  }

  // Not one of the six: the capture counters of an open adapter, for
  // diagnostics. False when the adapter is not open or the library keeps
  // no counters. Runs on the calling thread, like the six.
  virtual bool Statistics(const AdapterInfo& adapter, CaptureStats& stats) {
    (void)adapter;
    (void)stats;
    return false;
  }
};

}  // namespace brenlow
