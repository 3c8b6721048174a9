/*
 * Runs tasks, timers and socket handlers one after another on a single thread built around epoll.
 * Other threads queue work in posted_ and wake the loop through an eventfd. Each round serves the
 * ready descriptors, then the timers that are due; the nearest deadline sets how long the next
 * wait may last. Handlers and timers belong to the loop thread and need no lock, while posted_ is
 * guarded by the mutex.
 */
#include "devsim/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>

namespace brenlow::devsim {

namespace {
// nextToken_ starts at 1, so no watch gets this token, and Watch can return 0 for failure.
constexpr uint64_t kWakeToken = 0;
}

EventLoop::EventLoop()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wake_) throw std::runtime_error("event loop: cannot create epoll/eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event) != 0) {
    throw std::runtime_error("event loop: cannot watch its eventfd");
  }
  thread_ = std::thread(&EventLoop::Run, this);
}

EventLoop::~EventLoop() {
  Stop();
}

void EventLoop::Stop() {
  if (!thread_.joinable()) return;
  // Set before the wake-up is written; the other way round, the loop could wake, see no stop and
  // wait again.
  stopping_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t written = write(wake_.Get(), &one, sizeof one);
  (void)written;  // a full eventfd counter still wakes the loop
  thread_.join();
  std::vector<Task> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(posted_);  // breaks the promise of any RunAndWait still waiting
}

void EventLoop::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  uint64_t one = 1;
  ssize_t written = write(wake_.Get(), &one, sizeof one);
  (void)written;
}

void EventLoop::RunAndWait(Task task) {
  // Waiting here on the loop's own thread would block the very thread that has to run the task.
  if (InLoopThread()) {
    task();
    return;
  }
  if (stopping_.load(std::memory_order_acquire) || !thread_.joinable()) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  // A loop that stops first drops the task; its promise then breaks.
  try {
    finished.get();
  } catch (const std::future_error&) {
  }
}

uint64_t EventLoop::Watch(int fd, uint32_t events, IoHandler handler) {
  uint64_t token = nextToken_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  handlers_[token] = std::move(handler);
  return token;
}

void EventLoop::Modify(uint64_t token, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::Unwatch(uint64_t token, int fd) {
  epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  handlers_.erase(token);
}

uint64_t EventLoop::At(TimePoint when, Task task) {
  uint64_t id = nextToken_++;
  auto it = timers_.emplace(when, std::make_pair(id, std::move(task)));
  timerIndex_[id] = it;
  return id;
}

// The id of a timer that has already run or been cancelled is no longer in the index, so
// cancelling it does nothing.
void EventLoop::Cancel(uint64_t timer) {
  auto it = timerIndex_.find(timer);
  if (it == timerIndex_.end()) return;
  timers_.erase(it->second);
  timerIndex_.erase(it);
}

void EventLoop::RunDueTimers() {
  // Read once, so a task that keeps setting itself a later timer cannot hold the loop here.
  auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto it = timers_.begin();
    // The task is moved out and both entries are erased before it runs, so it may add or cancel
    // timers freely.
    Task task = std::move(it->second.second);
    timerIndex_.erase(it->second.first);
    timers_.erase(it);
    task();
  }
}

void EventLoop::Run() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  // Run() is the loop thread; the stop flag is its only way out.
  std::vector<std::pair<uint64_t, uint32_t>> ready;
  while (!stopping_.load(std::memory_order_acquire)) {
    int timeout = -1;
    if (!timers_.empty()) {
      // Rounded up: 0.4 ms cut to 0 would make the loop spin until the deadline, whereas waiting 1
      // ms finds the timer due.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                               std::chrono::steady_clock::now());
      timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count());
    }
    int count = epoll_wait(epoll_.Get(), events, kMaxEvents, timeout);
    // After a signal, count is -1: no events are handled, but due timers still run.
    if (count < 0 && errno != EINTR) break;
    ready.clear();
    for (int i = 0; i < count; ++i)
      ready.emplace_back(uint64_t{events[i].data.u64}, uint32_t{events[i].events});
    for (const auto& [token, bits] : ready) {
      if (token == kWakeToken) {
        uint64_t value;
        ssize_t got = read(wake_.Get(), &value, sizeof value);
        (void)got;
        std::vector<Task> tasks;
        {
          std::lock_guard lock(mutex_);
          // Several posts can merge into one wake-up, so the whole queue is taken. The tasks run
          // after the lock is released and may call Post themselves.
          tasks.swap(posted_);
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        for (Task& task : tasks) task();
        continue;
      }
      // A handler earlier in this batch may have removed this watch.
      auto it = handlers_.find(token);
      if (it == handlers_.end()) continue;
      // A copy, because the handler may unwatch itself, which destroys the stored function while
      // it is still running.
      IoHandler handler = it->second;
      handler(bits);
    }
    RunDueTimers();
  }
}

}  // namespace brenlow::devsim
