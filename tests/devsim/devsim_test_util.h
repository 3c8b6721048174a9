// Shared pieces of the simulator tests: a loopback block of this process's
// own (so parallel test processes never bind the same 127.x.y.z:5198), short
// control waits, and a polling wait.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "control/timeouts.h"
#include "devsim/device_config.h"
#include "platform/sockets/socket_layer.h"

namespace brenlow::testing {

using namespace std::chrono_literals;

// 127.A.B.1 with A and B from the process ID.
inline std::string ProcessLoopbackBase(uint32_t block = 0) {
  uint32_t pid = static_cast<uint32_t>(getpid()) + block * 7919;
  uint32_t address = (127u << 24) | ((1 + pid % 250) << 16) | (((pid / 250) % 250) << 8) | 1;
  return sockets::FormatIpv4(address);
}

inline ControlTimeouts ShortTimeouts() {
  return {2000ms, 1000ms, 2000ms, 500ms};
}

// Polls `done` until it holds or `limit` passes; the result is `done`'s last value.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace brenlow::testing
