// Collects frames handed to a capture callback or port handler, for tests
// that wait for frames delivered on another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace brenlow::testing {

using Bytes = std::vector<uint8_t>;

// Ethernet frame: destination, source, big-endian ethertype, payload.
inline Bytes EthernetFrame(const uint8_t* destination, const uint8_t* source, uint16_t type,
                           const Bytes& payload) {
  // Reserved up front: GCC 12 warns (array-bounds) about a reallocating
  // insert into a vector that started with 6 bytes.
  Bytes frame;
  frame.reserve(14 + payload.size());
  frame.insert(frame.end(), destination, destination + 6);
  frame.insert(frame.end(), source, source + 6);
  frame.push_back(static_cast<uint8_t>(type >> 8));
  frame.push_back(static_cast<uint8_t>(type & 0xff));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

inline uint16_t EtherTypeOf(const Bytes& frame) {
  return frame.size() < 14 ? 0 : static_cast<uint16_t>(frame[12] << 8 | frame[13]);
}

class FrameCollector {
 public:
  void Add(const uint8_t* frame, size_t length) {
    std::lock_guard lock(mutex_);
    frames_.emplace_back(frame, frame + length);
    changed_.notify_all();
  }

  // Waits until `done(frames)` holds; false when it still does not after a
  // generous bound (a lost frame, not a slow one, is what fails).
  bool WaitUntil(const std::function<bool(const std::vector<Bytes>&)>& done,
                 std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(frames_); });
  }

  // Waits for a frame whose payload (from offset 14) starts with `marker`.
  bool WaitForPayload(const Bytes& marker) {
    return WaitUntil([&](const std::vector<Bytes>& frames) {
      for (const Bytes& frame : frames) {
        if (frame.size() >= 14 + marker.size() &&
            std::memcmp(frame.data() + 14, marker.data(), marker.size()) == 0) {
          return true;
        }
      }
      return false;
    });
  }

  std::vector<Bytes> Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> frames_;
};

inline Bytes Text(const char* text) {
  return Bytes(text, text + std::strlen(text));
}

}  // namespace brenlow::testing
