// Shared pieces of the initialisation tests: a device summary that points
// at a scripted loopback peer, short reply waits, and the request bodies the
// procedures are expected to send.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "control/records.h"
#include "control/timeouts.h"
#include "devices/records.h"
#include "platform/text/fixed_text.h"
#include "provisioning/init_session.h"
#include "tests/support/scripted_peer.h"

namespace brenlow::testing {

inline constexpr const char* kDeviceMacText = "02:83:00:0a:1b:2c";

// The summary of a device whose control port is the peer's.
inline LegacyDeviceInfo DeviceAt(const std::string& address, uint16_t port) {
  LegacyDeviceInfo info{};
  WriteText(info.macText, kDeviceMacText);
  WriteText(info.ipAddress, address);
  WriteText(info.subnetMask, "255.255.255.0");
  info.controlPort = port;
  info.deviceType = 60001;
  return info;
}

// Replies that do not come are given up after a tenth of a second.
inline ControlTimeouts ShortWaits() {
  using std::chrono::milliseconds;
  return {milliseconds(2000), milliseconds(100), milliseconds(100), milliseconds(100)};
}

inline InitSessionOptions PeerOptions(std::chrono::system_clock::time_point now = {}) {
  InitSessionOptions options;
  options.now = [now] { return now; };
  options.timeouts = ShortWaits();
  return options;
}

inline LoginSummary SummaryOf(int32_t deviceType) {
  LoginSummary summary{};
  summary.indexCount = 1;
  summary.deviceType = deviceType;
  return summary;
}

// A device-information reply body of `size` bytes holding `model` at 0 and
// `serial` at 32.
inline Bytes DeviceInfoBody(size_t size, const std::string& model, const std::string& serial) {
  Bytes body(size, 0);
  std::copy(model.begin(), model.end(), body.begin());
  std::copy(serial.begin(), serial.end(), body.begin() + 32);
  return body;
}

// `text` at the start of a zeroed body of `size` bytes.
inline Bytes TextBody(const std::string& text, size_t size) {
  Bytes body(size, 0);
  std::copy(text.begin(), text.end(), body.begin());
  return body;
}

inline Bytes ClockBytes(uint16_t year, uint16_t month, uint16_t dayOfWeek, uint16_t day,
                        uint16_t hour, uint16_t minute, uint16_t second, uint16_t milliseconds) {
  Bytes bytes;
  for (uint16_t v : {year, month, dayOfWeek, day, hour, minute, second, milliseconds}) {
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  return bytes;
}

// Sets TZ for the life of the object (POSIX form, e.g. "CST-8" for eight
// hours east of UTC) and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
      had_ = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// A UTC instant from its calendar fields.
inline std::chrono::system_clock::time_point UtcInstant(int year, unsigned month, unsigned day,
                                                        int hour, int minute, int second,
                                                        int millis) {
  using namespace std::chrono;
  sys_days date =
      year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return date + hours(hour) + minutes(minute) + seconds(second) + milliseconds(millis);
}

}  // namespace brenlow::testing
