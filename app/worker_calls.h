// Calls a worker thread hands to the UI thread: the batch dialogs' runs
// report every result this way. Post appends a call under the queue's mutex
// and, when the queue was empty, wakes the owner's thread through an
// eventfd watched by a socket notifier there; Take runs the calls in the
// order they were posted. Nothing of Qt's runs on the worker thread, and
// both hand-overs (the mutex and the eventfd) are visible to the thread
// sanitizer, unlike Qt's own posted-event queue.
//
// Threading contract: Post on any thread, Take on the owner's thread. The
// queue is a member of its owner; calls still queued when the owner goes
// are dropped with it, so the owner ends its worker before its other
// members go.
#pragma once

#include <QObject>
#include <functional>
#include <mutex>
#include <vector>

class QSocketNotifier;

namespace brenlow {

class WorkerCalls : public QObject {
  Q_OBJECT

 public:
  // Lives on the owner's thread, where Take runs. Throws std::system_error
  // when the system has no eventfd to give.
  explicit WorkerCalls(QObject& owner);
  ~WorkerCalls() override;
  WorkerCalls(const WorkerCalls&) = delete;
  WorkerCalls& operator=(const WorkerCalls&) = delete;

  // Any thread: `call` runs on the owner's thread, after those posted before.
  void Post(std::function<void()> call);
  // The owner's thread: runs the calls posted so far (normally when the
  // wake-up arrives).
  void Take();

 private:
  int wakeFd_ = -1;                      // eventfd, written by Post
  QSocketNotifier* notifier_ = nullptr;  // child; watches wakeFd_
  std::mutex mutex_;
  std::vector<std::function<void()>> calls_;  // guarded by mutex_
};

}  // namespace brenlow
