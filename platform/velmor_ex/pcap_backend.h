// The packet library on real Ethernet adapters, through libpcap.
//
// ListAdapters reports the machine's Ethernet interfaces that have a 6-byte
// MAC address (loopback and other link types are left out), at most 30:
// libraryData1 holds the interface name, libraryData2 its IPv4 subnets,
// caption the interface name and detail its first IPv4 address (or libpcap's
// description of it).
//
// Threading: the six operations follow packet_library.h (one calling thread).
// Each open adapter owns one pcap handle and one capture thread. The handle
// is shared by that thread (reading frames) and the calling thread (sending,
// filter, statistics), so every use of it is serialised by the adapter's
// mutex; the receive callback itself runs without that mutex held, on a copy
// of the frame, so a long callback never delays a send. CloseAdapter (or, without waiting,
// StopCapture) sets the adapter's stop flag and wakes the thread through an
// eventfd. A stopped thread closes the handle itself, keeping its last
// counters for Statistics, so several captures stopped at once close at
// once; CloseAdapter joins it (and closes a handle no thread captured on).
// Once stopped, an adapter sends no more. In a process that started the
// background closer (platform/host/background_close.h), the last close of
// each handle's socket is the helper's, so closing waits for nothing.
//
// Raw capture needs CAP_NET_RAW. Grant the capabilities to the binary with
//   setcap cap_net_raw,cap_net_admin+eip <binary>
// rather than running the program as root.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

class PcapPacketLibrary : public PacketLibrary {
 public:
  // Kernel capture buffer of each open adapter. The ring libpcap builds
  // from it is allocated (and zeroed) when the adapter opens, mapped whole
  // into the process and freed when it closes, so its size is paid in start
  // and exit time and resident memory by every search. The frames are
  // packed into its blocks as long as they are: 4 MiB hold about 2,600
  // frames of 1,518 bytes (a search reply carries three devices), and more
  // of the shorter ones. That is room for a burst of 7,800 devices on one
  // adapter while the callback is busy; a search takes frames out far
  // faster than a segment delivers them.
  static constexpr int kCaptureBufferBytes = 4 * 1024 * 1024;
  // Longest a captured frame waits in a block of the buffer before the
  // capture thread is woken for it (milliseconds; the kernel rounds up to
  // its timer tick). In a burst the thread is woken once per block of
  // frames instead of once per frame. A block is handed over when this
  // time is up however few frames it holds, and the buffer has 16 of them
  // (libpcap makes each 256 KiB): at 1 ms, a capture thread kept from the
  // processor for some 16 ms while replies kept coming found the buffer
  // full of nearly empty blocks, and the kernel dropped frames. At 4 ms a
  // burst packs its blocks and the buffer stands a longer wait.
  static constexpr int kDeliveryTimeoutMs = 4;

  PcapPacketLibrary();
  // Closes every adapter still open.
  ~PcapPacketLibrary() override;
  PcapPacketLibrary(const PcapPacketLibrary&) = delete;
  PcapPacketLibrary& operator=(const PcapPacketLibrary&) = delete;

  int32_t ListAdapters(AdapterTable& table) override;
  int32_t StartCapture(AdapterInfo& adapter, ReceiveCallback callback, int32_t mode) override;
  int32_t OpenAdapter(AdapterInfo& adapter) override;
  int32_t SetCaptureFilter(AdapterInfo& adapter, const char* filter) override;
  int32_t SendFrame(AdapterInfo& adapter, const uint8_t* header14, const uint8_t* payload,
                    int32_t payloadLength) override;
  int32_t CloseAdapter(AdapterInfo& adapter) override;
  // Sets the adapter's stop flag and wakes its thread, without joining it.
  void StopCapture(AdapterInfo& adapter) override;
  // The interface's IPv4 addresses and masks as the kernel has them now.
  std::vector<Ipv4Subnet> CurrentSubnets(const AdapterInfo& adapter) override;
  // From the interface flags (IFF_UP, IFF_RUNNING).
  AdapterLink LinkState(const AdapterInfo& adapter) override;

  // pcap_stats of an open adapter; false when it is not open.
  bool Statistics(const AdapterInfo& adapter, CaptureStats& stats) override;

 private:
  struct OpenAdapterState;
  OpenAdapterState* Find(const AdapterInfo& adapter);

  std::mutex mutex_;  // guards open_ (the map, not the adapters' handles)
  std::map<const AdapterInfo*, std::unique_ptr<OpenAdapterState>> open_;
};

}  // namespace brenlow
