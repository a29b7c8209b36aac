#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace linuxhost {

// The back end's one loop for socket readiness: an epoll set served by a thread of its own,
// started by the constructor and joined by stop() or the destructor.
//
// Everything it runs (posted tasks, timers, readiness handlers) runs on that thread, one at a
// time, so it must be short and must not block: a handler does the non-blocking I/O it was
// waiting for and hands what the caller asked for to the caller's dispatch queue. Caller-visible
// completions never run here.
//
// Once stopped, the loop drops what is pending and everything handed to it later; what it drops
// is destroyed with no lock held, so its captures may call back into the loop.
class EventLoop {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;
  class Watch;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Drops what is pending and joins the thread after the task that runs, if any. Idempotent.
  // Stopping from the loop's own thread would wait for itself, so that aborts.
  void stop() EXCLUDES(mutex_);

  // Runs the task on the loop's thread, after the tasks posted before it.
  void post(Task task) EXCLUDES(mutex_);

  // Runs the task on the loop's thread no earlier than delaySeconds from now; a delay that is not
  // positive means the next turn of the loop. The id cancels it until it has run.
  TimerId runAfter(double delaySeconds, Task task) EXCLUDES(mutex_);
  void cancelTimer(TimerId timer) EXCLUDES(mutex_);
  // How many timers wait to run.
  [[nodiscard]] std::size_t pendingTimers() const EXCLUDES(mutex_);

  bool isLoopThread() const { return std::this_thread::get_id() == loopThread_.load(); }

  // Watches a descriptor, which stays its owner's: at most one watch per descriptor, closed only
  // after its watch is gone. The watch must not outlive the loop.
  [[nodiscard]] std::unique_ptr<Watch> watch(int fd);

 private:
  struct Registration {
    int fd = -1;
    bool inEpoll = false;
    Task onReadable;
    Task onWritable;
  };
  using WatchId = std::uint64_t;
  // What waitTimeoutMilliseconds answers once the loop is stopping.
  static constexpr int kStopped = -2;

  void arm(WatchId watch, bool readable, Task handler) EXCLUDES(mutex_);
  void unwatch(WatchId watch) EXCLUDES(mutex_);
  // Re-registers the descriptor for the handlers it still has; a one-shot registration fires
  // once, so every delivery is followed by this.
  void rearm(WatchId watch, Registration& registration) REQUIRES(mutex_);
  void run();
  void dispatchReadiness(WatchId watch, std::uint32_t events) EXCLUDES(mutex_);
  void runDueWork() EXCLUDES(mutex_);
  int waitTimeoutMilliseconds() EXCLUDES(mutex_);
  void wake();

  const int epollFd_;
  const int wakeFd_;
  mutable platform::Mutex mutex_;
  platform::ConditionVariable handlerDone_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<Task> posted_ GUARDED_BY(mutex_);
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_ GUARDED_BY(mutex_);
  std::unordered_map<TimerId, Clock::time_point> timerDeadlines_ GUARDED_BY(mutex_);
  TimerId nextTimer_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<WatchId, Registration> watches_ GUARDED_BY(mutex_);
  WatchId nextWatch_ GUARDED_BY(mutex_) = 1;
  // The watch whose handler the loop's thread runs right now, 0 for none.
  WatchId runningHandlerOf_ GUARDED_BY(mutex_) = 0;
  platform::Mutex joinMutex_;
  std::atomic<std::thread::id> loopThread_;
  std::thread thread_;  // last: it starts once everything above exists
};

// Interest in one descriptor. Each handler runs once, on the loop's thread, when the descriptor
// is ready for its direction; an error or a hang-up counts as ready for both, so the handler's
// own I/O finds out what happened. Arming a direction again replaces the handler not run yet.
//
// Destroying the watch drops its handlers; once the destructor returns, none of them runs or is
// running, so the owner may close the descriptor. The destructor waits for a handler of this watch
// that the loop's thread runs at that moment: the owner must not hold a lock that the handler
// takes while destroying it from another thread.
class EventLoop::Watch {
 public:
  ~Watch() { loop_.unwatch(id_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void whenReadable(Task handler) { loop_.arm(id_, true, std::move(handler)); }
  void whenWritable(Task handler) { loop_.arm(id_, false, std::move(handler)); }

 private:
  friend class EventLoop;
  Watch(EventLoop& loop, WatchId id) : loop_(loop), id_(id) {}

  EventLoop& loop_;
  const WatchId id_;
};

}  // namespace linuxhost
