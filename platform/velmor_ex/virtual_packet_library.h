// The packet library over ports of an in-process VirtualSegment: the
// backend that unit tests, the in-process simulator and the demo open
// instead of libpcap. It never touches a real adapter.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/velmor_ex/packet_library.h"
#include "platform/velmor_ex/virtual_segment.h"

namespace brenlow {

// The packet library over a chosen set of a segment's adapter ports, in the
// order given. libraryData1 of each record holds "vport:<id>".
class VirtualPacketLibrary : public PacketLibrary {
 public:
  VirtualPacketLibrary(VirtualSegment& segment, std::vector<VirtualPortId> ports);
  // Closes every adapter this library opened.
  ~VirtualPacketLibrary() override;
  VirtualPacketLibrary(const VirtualPacketLibrary&) = delete;
  VirtualPacketLibrary& operator=(const VirtualPacketLibrary&) = delete;

  int32_t ListAdapters(AdapterTable& table) override;
  int32_t StartCapture(AdapterInfo& adapter, ReceiveCallback callback, int32_t mode) override;
  int32_t OpenAdapter(AdapterInfo& adapter) override;
  int32_t SetCaptureFilter(AdapterInfo& adapter, const char* filter) override;
  int32_t SendFrame(AdapterInfo& adapter, const uint8_t* header14, const uint8_t* payload,
                    int32_t payloadLength) override;
  int32_t CloseAdapter(AdapterInfo& adapter) override;
  std::vector<Ipv4Subnet> CurrentSubnets(const AdapterInfo& adapter) override;
  // kUp for an available port, kDown for an unavailable or unknown one.
  AdapterLink LinkState(const AdapterInfo& adapter) override;
  // The port's counts since it opened: received is what was delivered to
  // the callback or dropped, dropped what the full queue lost.
  bool Statistics(const AdapterInfo& adapter, CaptureStats& stats) override;

 private:
  // The port a record names, when it is one of this library's.
  bool PortOf(const AdapterInfo& adapter, VirtualPortId& port) const;
  bool OpenPortOf(const AdapterInfo& adapter, VirtualPortId& port);

  VirtualSegment& segment_;
  std::vector<VirtualPortId> ports_;
  std::mutex mutex_;                                  // guards open_
  std::map<const AdapterInfo*, VirtualPortId> open_;  // record -> its open port
};

}  // namespace brenlow
