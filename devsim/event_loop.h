// One thread that serves many sockets and timers: the simulator runs every
// control listener and connection of all its devices, and the delayed
// discovery replies, on one EventLoop, so ten thousand devices cost one
// thread.
//
// Threading: Post, RunAndWait and Stop may be called from any thread (Stop
// and RunAndWait not from the loop thread itself). Watch, Modify, Unwatch,
// After and Cancel only from the loop thread (inside a handler, a task or a
// timer). Handlers, tasks and timers all run on the loop thread, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sockets/file_descriptor.h"

namespace brenlow::devsim {

class EventLoop {
 public:
  using Task = std::function<void()>;
  using IoHandler = std::function<void(uint32_t events)>;  // epoll event bits
  using TimePoint = std::chrono::steady_clock::time_point;

  EventLoop();  // starts the thread
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Ends the thread; tasks and timers not yet run are dropped. Idempotent.
  void Stop();
  void Post(Task task);
  // Runs `task` on the loop thread and returns when it has run (at once,
  // without running it, when the loop has stopped).
  void RunAndWait(Task task);
  bool InLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Watches `fd` for `events`; the token names the watch (fd numbers are
  // reused, tokens are not). Unwatch before closing the fd.
  uint64_t Watch(int fd, uint32_t events, IoHandler handler);
  void Modify(uint64_t token, int fd, uint32_t events);
  void Unwatch(uint64_t token, int fd);

  uint64_t At(TimePoint when, Task task);
  uint64_t After(std::chrono::milliseconds delay, Task task) {
    return At(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  void Cancel(uint64_t timer);

 private:
  void Run();
  void RunDueTimers();

  // Both close with the object, also when the constructor throws.
  FileDescriptor epoll_;
  FileDescriptor wake_;  // eventfd: a posted task or Stop
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards posted_
  std::vector<Task> posted_;
  // Loop thread only.
  uint64_t nextToken_ = 1;
  std::unordered_map<uint64_t, IoHandler> handlers_;
  std::multimap<TimePoint, std::pair<uint64_t, Task>> timers_;
  std::unordered_map<uint64_t, std::multimap<TimePoint, std::pair<uint64_t, Task>>::iterator>
      timerIndex_;
  std::thread thread_;
};

}  // namespace brenlow::devsim
