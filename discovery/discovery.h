// Layer-2 discovery on ethertype 0x8333: opening the capture, both probes
// and the receive callback that turns replies into device-table entries.
// The frames themselves are built and read in discovery/frames.h.
//
// Threading contract: OpenCapture, the probes and NextSequence run on one
// thread (the UI thread, or the CLI's main thread); they own the current
// adapter and the request sequence counter, which need no lock. OnFrame runs
// on the packet library's capture thread; it reads the adapter table
// (written once before any capture) and hands each accepted entry to the
// sink. A legacy reply first goes through the legacy step, which may block
// the capture thread while it talks to the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "devices/records.h"
#include "discovery/frames.h"
#include "platform/messenger/messenger.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

class Discovery {
 public:
  // Receives each entry accepted by the receive callback, on the capture
  // thread. The GUI's sink hands it to the UI thread; the CLI's adds it.
  using DeviceSink = std::function<void(const DeviceEntry&)>;
  // Runs on the capture thread for every legacy reply, after the entry was
  // built from `info` and before it goes to the sink; may fill the gateway.
  using LegacyStep = std::function<void(DeviceEntry& entry, const LegacyDeviceInfo& info)>;

  // `adapters` must have been filled by library.ListAdapters before any
  // capture and must outlive this object.
  Discovery(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger, DeviceSink sink);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  void SetLegacyStep(LegacyStep step) { legacyStep_ = std::move(step); }

  // Makes adapter `index` the current adapter and captures on it. Shows
  // "打开网络设备失败" when the open fails; the adapter stays current.
  void OpenCapture(int32_t index);
  // Closes the current adapter, if any; no callback runs after it returns.
  void CloseCapture();

  // Broadcast probes on the current adapter; no-ops without one.
  void SendSearchProbe();                 // 148 bytes, takes a sequence number
  void SendLegacyProbe();                 // 66 zero bytes
  void SendCombinedSearch();              // one buffer sent as 148, then its first 66 bytes

  // Sends a frame on the current adapter with its MAC as source; no-op
  // without a current adapter.
  void SendFromCurrentAdapter(const uint8_t* destination, const uint8_t* payload, size_t length);

  // Takes the request sequence counter's value and advances it.
  uint32_t NextSequence() { return sequence_++; }
  uint32_t PeekSequence() const { return sequence_; }
  int32_t CurrentAdapter() const { return current_; }
  const AdapterInfo* CurrentAdapterInfo() const { return CurrentRecord(); }
  const AdapterTable& Adapters() const { return adapters_; }

  // The receive callback: handles one captured frame of `length` bytes.
  void OnFrame(const uint8_t* frame, size_t length);

 private:
  AdapterInfo* CurrentRecord() const;
  bool IsOwnAdapterMac(const uint8_t* mac) const;
  void HandleSearchReply(const uint8_t* frame, size_t length, const DiscoveryHeader& header);
  void HandleLegacyReply(const LegacyDeviceInfo& info);

  PacketLibrary& library_;
  AdapterTable& adapters_;
  Messenger& messenger_;
  DeviceSink sink_;
  LegacyStep legacyStep_;
  int32_t current_ = -1;
  uint32_t sequence_ = 0;
};

}  // namespace brenlow
