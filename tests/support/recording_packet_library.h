// PacketLibrary for unit tests: lists the adapters a test gives it, records
// every call and every frame sent, and opens or fails as scripted. It
// captures nothing; tests feed frames to the receive callback by hand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/velmor_ex/packet_library.h"

namespace brenlow::testing {

struct SentFrame {
  int adapter;                 // index in the listed table
  std::vector<uint8_t> bytes;  // header and payload as one frame
};

class RecordingPacketLibrary : public PacketLibrary {
 public:
  explicit RecordingPacketLibrary(std::vector<AdapterInfo> adapters)
      : adapters_(std::move(adapters)) {}

  int32_t ListAdapters(AdapterTable& table) override;
  int32_t StartCapture(AdapterInfo& adapter, ReceiveCallback callback, int32_t mode) override;
  int32_t OpenAdapter(AdapterInfo& adapter) override;
  int32_t SetCaptureFilter(AdapterInfo& adapter, const char* filter) override;
  int32_t SendFrame(AdapterInfo& adapter, const uint8_t* header14, const uint8_t* payload,
                    int32_t payloadLength) override;
  int32_t CloseAdapter(AdapterInfo& adapter) override;
  // The counters of adapter i's capture: `dropped[i]` frames dropped.
  bool Statistics(const AdapterInfo& adapter, CaptureStats& stats) override;

  // Every call as "Name(index[,detail])", in order.
  std::vector<std::string> calls;
  std::vector<SentFrame> sent;
  bool failOpen = false;
  ReceiveCallback callback;                  // the last one registered
  std::map<int, ReceiveCallback> callbacks;  // the last one of each adapter
  std::map<int, uint64_t> dropped;           // by adapter index, for Statistics; 0 at each open

  // The adapters the next ListAdapters lists (an adapter plugged in later).
  void SetAdapters(std::vector<AdapterInfo> adapters) { adapters_ = std::move(adapters); }

  // Builds an adapter record with the given MAC and caption.
  static AdapterInfo MakeAdapter(const std::vector<uint8_t>& mac, const std::string& caption);

 private:
  int IndexOf(const AdapterInfo& adapter) const;
  std::vector<AdapterInfo> adapters_;
  const AdapterTable* table_ = nullptr;
};

}  // namespace brenlow::testing
