#include "app/worker_calls.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace brenlow {

WorkerCalls::WorkerCalls(QObject& owner) {
  moveToThread(owner.thread());
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  notifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Take(); });
}

WorkerCalls::~WorkerCalls() {
  delete notifier_;
  ::close(wakeFd_);
}

void WorkerCalls::Post(std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = calls_.empty();
    calls_.push_back(std::move(call));
  }
  if (!wake) return;
  // Adds one to the eventfd's counter; it cannot overflow here, since the
  // owner's thread resets it on every wake-up.
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(wakeFd_, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

void WorkerCalls::Take() {
  // Reset the wake-up first: a call posted after this read either lands in
  // the swap below or, on an empty queue, wakes the thread again.
  uint64_t count = 0;
  ssize_t got;
  do {
    got = ::read(wakeFd_, &count, sizeof count);
  } while (got < 0 && errno == EINTR);
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
  }
  for (auto& call : calls) call();
}

}  // namespace brenlow
