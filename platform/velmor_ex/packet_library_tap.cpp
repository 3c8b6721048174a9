/*
 * Forwards each call to the inner library while copying traffic to the capture file. SendFrame
 * writes a frame and remembers it in sent_; the wrapped receive callback asks TakeEcho whether an
 * incoming frame is one of those, and writes it only if not. Calling and capture threads meet in
 * sent_, under mutex_.
 */
#include "platform/velmor_ex/packet_library_tap.h"

#include <cstring>
#include <utility>

namespace brenlow {

PacketLibraryTap::PacketLibraryTap(PacketLibrary& inner, PcapFileWriter& file)
    : inner_(inner), file_(file) {}

int32_t PacketLibraryTap::ListAdapters(AdapterTable& table) {
  return inner_.ListAdapters(table);
}

int32_t PacketLibraryTap::OpenAdapter(AdapterInfo& adapter) {
  return inner_.OpenAdapter(adapter);
}

int32_t PacketLibraryTap::SetCaptureFilter(AdapterInfo& adapter, const char* filter) {
  return inner_.SetCaptureFilter(adapter, filter);
}

int32_t PacketLibraryTap::StartCapture(AdapterInfo& adapter, ReceiveCallback callback,
                                       int32_t mode) {
  const AdapterInfo* record = &adapter;
  return inner_.StartCapture(
      adapter,
      [this, record, callback = std::move(callback)](int32_t ignored, const uint8_t* frame,
                                                     int32_t length) {
        // Null or empty frames go unrecorded but still reach the callback, as do echoes.
        if (frame && length > 0 && !TakeEcho(record, frame, static_cast<size_t>(length))) {
          file_.WriteFrame(frame, static_cast<size_t>(length));
        }
        callback(ignored, frame, length);
      },
      mode);
}

int32_t PacketLibraryTap::SendFrame(AdapterInfo& adapter, const uint8_t* header14,
                                    const uint8_t* payload, int32_t payloadLength) {
  // Arguments that cannot form a frame are not recorded, yet the inner library still gets them and
  // decides the result.
  if (header14 && payloadLength >= 0 && (payload || payloadLength == 0)) {
    std::vector<uint8_t> frame(header14, header14 + 14);
    frame.insert(frame.end(), payload, payload + payloadLength);
    file_.WriteFrame(frame.data(), frame.size());
    // Awaited before the send: the echo may arrive before SendFrame returns.
    std::lock_guard lock(mutex_);
    auto& awaited = sent_[&adapter];
    awaited.push_back(std::move(frame));
    // The 257th awaited frame pushes out the oldest.
    if (awaited.size() > kEchoWindow) awaited.pop_front();
  }
  // The lock has ended with the block above, so a callback arriving during this send can take it.
  return inner_.SendFrame(adapter, header14, payload, payloadLength);
}

int32_t PacketLibraryTap::CloseAdapter(AdapterInfo& adapter) {
  // Closed before locking: the inner library waits here for its capture thread, whose callback may
  // need mutex_ in TakeEcho, so holding it would deadlock.
  int32_t result = inner_.CloseAdapter(adapter);
  std::lock_guard lock(mutex_);
  sent_.erase(&adapter);
  return result;
}

void PacketLibraryTap::StopCapture(AdapterInfo& adapter) {
  inner_.StopCapture(adapter);
}

std::vector<Ipv4Subnet> PacketLibraryTap::CurrentSubnets(const AdapterInfo& adapter) {
  return inner_.CurrentSubnets(adapter);
}

AdapterLink PacketLibraryTap::LinkState(const AdapterInfo& adapter) {
  return inner_.LinkState(adapter);
}

bool PacketLibraryTap::Statistics(const AdapterInfo& adapter, CaptureStats& stats) {
  return inner_.Statistics(adapter, stats);
}

bool PacketLibraryTap::TakeEcho(const AdapterInfo* adapter, const uint8_t* frame, size_t length) {
  // The length check makes the source MAC at bytes 6 to 11 readable; foreign frames leave without
  // taking the lock.
  if (length < 14 || std::memcmp(frame + 6, adapter->macAddress, 6) != 0) return false;
  std::lock_guard lock(mutex_);
  auto found = sent_.find(adapter);
  if (found == sent_.end()) return false;
  auto& awaited = found->second;
  for (auto it = awaited.begin(); it != awaited.end(); ++it) {
    if (it->size() == length && std::memcmp(it->data(), frame, length) == 0) {
      // Removes a single entry, so identical frames sent twice absorb two echoes.
      awaited.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace brenlow
