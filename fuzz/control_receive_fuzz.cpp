// The control connection's receive routine on an arbitrary byte stream from
// the device: the input is written into one end of a socket pair, whose
// write side is then shut, and messages are received from the other end
// until a receive fails. The first two bytes choose the expected command and
// the destination's capacity, so replies that match, mismatch, fit and
// overflow are all reached.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "control/records.h"
#include "control/transport.h"

namespace {

using namespace brenlow;

constexpr uint32_t kCommands[] = {
    kCmdLogin,  kCmdLoginSummary,   kCmdGetDeviceInfo, kCmdGetNetworkConfig,
    kCmdReboot, kCmdGetEntryList14, kCmdGetCameraType, 0};
constexpr size_t kCapacities[] = {0, 4, 140, 400, 632, 1344, 2168, 4096};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  const uint32_t expected = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  const size_t capacity = kCapacities[data[1] % (sizeof kCapacities / sizeof kCapacities[0])];
  data += 2;
  size -= 2;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  const int buffer = 256 * 1024;
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(ends[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::shutdown(ends[1], SHUT_WR);

  // An exact-size destination, so a copy past the capacity is caught.
  std::vector<uint8_t> destination(capacity);
  for (int message = 0; message < 64; ++message) {
    size_t length = capacity;
    Framing framing = Framing::kIntact;
    const bool received = ReceiveControlMessage(std::chrono::milliseconds(0), expected, length,
                                                destination.empty() ? nullptr : destination.data(),
                                                ends[0], std::chrono::milliseconds(0), &framing);
    if (length > capacity) __builtin_trap();
    // The input ends with the end of stream, which fails with the framing
    // lost: the loop always ends there at the latest.
    if (!received && framing == Framing::kLost) break;
  }
  ::close(ends[0]);
  ::close(ends[1]);
  return 0;
}
