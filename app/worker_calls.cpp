#include "app/worker_calls.h"

#include <QMetaObject>
#include <utility>

namespace brenlow {

void WorkerCalls::Post(std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = calls_.empty();
    calls_.push_back(std::move(call));
  }
  if (wake) QMetaObject::invokeMethod(this, "Take", Qt::QueuedConnection);
}

void WorkerCalls::Take() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
  }
  for (auto& call : calls) call();
}

}  // namespace brenlow
