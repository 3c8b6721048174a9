// A packet library that records every frame sent and received through
// another one into a capture file, and otherwise passes each call through
// unchanged (same arguments, same results).
//
// What it records:
// - every SendFrame, as the 14 header bytes and the payload, whatever the
//   inner library does with it (a send on an adapter that failed to open is
//   recorded too: it is what the system put on its way to the wire);
// - every frame the inner library hands to a receive callback (after the
//   capture filter), except the adapter's own sends captured back: a real
//   capture and the virtual segment both deliver a sender's frames to its
//   own capture, and the file already holds them from SendFrame. A received
//   frame counts as such an echo when its source MAC is the adapter's and it
//   is byte for byte one of the last frames sent on that adapter.
//
// Threading: as packet_library.h. SendFrame (calling thread) and the
// callbacks (each adapter's capture thread) share the echo lists under one
// mutex; the file writer serialises its records on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/velmor_ex/packet_library.h"
#include "platform/velmor_ex/pcap_file.h"

namespace brenlow {

class PacketLibraryTap : public PacketLibrary {
 public:
  // Sends whose echo is still awaited, per adapter; older ones are forgotten
  // (their echo, if it ever comes, is then recorded as received).
  static constexpr size_t kEchoWindow = 256;

  // Both must outlive this object.
  PacketLibraryTap(PacketLibrary& inner, PcapFileWriter& file);

  int32_t ListAdapters(AdapterTable& table) override;
  int32_t StartCapture(AdapterInfo& adapter, ReceiveCallback callback, int32_t mode) override;
  int32_t OpenAdapter(AdapterInfo& adapter) override;
  int32_t SetCaptureFilter(AdapterInfo& adapter, const char* filter) override;
  int32_t SendFrame(AdapterInfo& adapter, const uint8_t* header14, const uint8_t* payload,
                    int32_t payloadLength) override;
  int32_t CloseAdapter(AdapterInfo& adapter) override;
  // Passed through to the inner library, which knows the adapter.
  void StopCapture(AdapterInfo& adapter) override;
  std::vector<Ipv4Subnet> CurrentSubnets(const AdapterInfo& adapter) override;
  AdapterLink LinkState(const AdapterInfo& adapter) override;
  bool Statistics(const AdapterInfo& adapter, CaptureStats& stats) override;

 private:
  // True (and the entry consumed) when `frame` is an awaited echo on `adapter`.
  bool TakeEcho(const AdapterInfo* adapter, const uint8_t* frame, size_t length);

  PacketLibrary& inner_;
  PcapFileWriter& file_;
  std::mutex mutex_;  // guards sent_
  std::map<const AdapterInfo*, std::deque<std::vector<uint8_t>>> sent_;
};

}  // namespace brenlow
