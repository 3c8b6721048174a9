// The clock a procedure reads its time from and waits on: steady time, and
// waiting on a condition variable until a time of that clock. The product
// uses the real steady clock (Steady()); a test can put a clock of its own
// in its place, whose time moves only when the test moves it, so that a
// procedure's rounds and deadlines are run through without waiting them out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brenlow {

class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~WaitClock() = default;
  virtual time_point Now() const = 0;
  // Waits on `cv` with `lock` held until notified, woken spuriously, or
  // `until` (a time of this clock) is reached. The caller re-checks its
  // condition and the time after every return.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         time_point until) const = 0;

  // The real clock: std::chrono::steady_clock.
  static const WaitClock& Steady();
};

}  // namespace brenlow
