/*
 * Supplies the real steady clock as one shared object without state of its own.
 */
#include "platform/time/wait_clock.h"

namespace brenlow {

namespace {
class SteadyWaitClock final : public WaitClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    cv.wait_until(lock, until);
  }
};
}  // namespace

const WaitClock& WaitClock::Steady() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static const SteadyWaitClock clock;
  return clock;
}

}  // namespace brenlow
