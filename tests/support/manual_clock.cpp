/*
 * Keeps a simulated time under its own mutex and turns waits for a later time into short real
 * polls.
 */
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

namespace brenlow::testing {

WaitClock::time_point ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            time_point until) const {
  {
    std::lock_guard own(mutex_);
    if (now_ >= until) return;
    ++shortWaits_;
    if (++idleWaits_ > maxIdleWaits_) {
      ADD_FAILURE() << "a wait on the manual clock was never reached: the test did not advance it";
      now_ = until;
      idleWaits_ = 0;
      return;
    }
  }
  // mutex_ is free again here, so the test can call Advance meanwhile. Advance notifies nobody;
  // the caller looks again when this poll times out.
  cv.wait_for(lock, kPoll);
}

void ManualClock::Advance(duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  idleWaits_ = 0;
}

void ManualClock::AdvanceTo(time_point to) {
  std::lock_guard lock(mutex_);
  if (to > now_) now_ = to;
  idleWaits_ = 0;
}

size_t ManualClock::ShortWaits() const {
  std::lock_guard lock(mutex_);
  return shortWaits_;
}

}  // namespace brenlow::testing
