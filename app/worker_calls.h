// Calls a worker thread hands to the UI thread: the batch dialogs' runs
// report every result this way. Post appends a call under the queue's mutex
// (so the hand-over is visible to the thread sanitizer) and, when the queue
// was empty, posts one queued Take to the owner's thread by name, so that
// the posted event is Qt's own allocation; Take runs the calls in the order
// they were posted.
//
// Threading contract: Post on any thread, Take on the owner's thread. The
// queue is a member of its owner; calls still queued when the owner goes
// are dropped with it (Qt removes a destroyed object's posted events), so
// the owner ends its worker before its other members go.
#pragma once

#include <QObject>
#include <functional>
#include <mutex>
#include <vector>

namespace brenlow {

class WorkerCalls : public QObject {
  Q_OBJECT

 public:
  // Lives on the owner's thread, where Take runs.
  explicit WorkerCalls(QObject& owner) { moveToThread(owner.thread()); }
  WorkerCalls(const WorkerCalls&) = delete;
  WorkerCalls& operator=(const WorkerCalls&) = delete;

  // Any thread: `call` runs on the owner's thread, after those posted before.
  void Post(std::function<void()> call);
  // The owner's thread: runs the calls posted so far (normally the queued
  // call Post made).
  Q_INVOKABLE void Take();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> calls_;  // guarded by mutex_
};

}  // namespace brenlow
