// A WaitClock for tests whose time moves only when the test advances it.
// A wait returns at once when its time has been reached; otherwise it waits
// a very short real time (or until notified), so that the caller's loop
// looks again at its condition and at this clock. A test never sleeps for
// the time it simulates.
//
// A caller left waiting for a time the test never advances to would poll
// for ever: after `maxIdleWaits` short waits in a row with the time standing
// still, the clock records a test failure and moves itself to the time
// waited for, so the caller's loop ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/time/wait_clock.h"

namespace brenlow::testing {

class ManualClock : public WaitClock {
 public:
  // The real time a wait lasts when its time has not been reached.
  static constexpr std::chrono::milliseconds kPoll{1};
  // About ten seconds of polling without the test advancing the clock.
  static constexpr size_t kMaxIdleWaits = 10000;

  // Starts far from zero and far from the real clock's time, so that a time
  // taken from the wrong clock shows.
  explicit ManualClock(size_t maxIdleWaits = kMaxIdleWaits) : maxIdleWaits_(maxIdleWaits) {}

  time_point Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point until) const override;

  void Advance(duration by);
  // Moves the clock forward to `to` (never back).
  void AdvanceTo(time_point to);
  // Waits that found their time not yet reached, so far.
  size_t ShortWaits() const;

 private:
  const size_t maxIdleWaits_;
  mutable std::mutex mutex_;
  // Moved by the test, and by a wait it never advanced to.
  mutable time_point now_ = time_point{} + std::chrono::hours(1000 * 24);
  mutable size_t idleWaits_ = 0;  // short waits since the time last moved
  mutable size_t shortWaits_ = 0;
};

}  // namespace brenlow::testing
