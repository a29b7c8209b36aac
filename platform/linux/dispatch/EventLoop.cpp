/*
 * Runs descriptor handlers, posted tasks and timers on one thread around epoll. Other threads
 * change the shared tables under mutex_ and write to an eventfd when the loop must stop sleeping
 * sooner; each round then works out its timeout, dispatches ready descriptors and runs due work.
 * Handlers and tasks are called with no lock held, so they may call back into the loop. A watch's
 * handlers are one-shot: each is moved out before it runs and has to be armed again.
 */
#include "forkgate_linux/EventLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch/BrokenPipeHeldBack.h"

namespace linuxhost {

namespace {

// The wake-up descriptor's registration; watches are numbered from 1.
constexpr std::uint64_t kWakeId = 0;
constexpr std::size_t kEventsPerWait = 64;

int checked(int result, const char* what) {
  if (result < 0) {
    std::fprintf(stderr, "EventLoop: %s failed: %s\n", what, std::strerror(errno));
    std::abort();
  }
  return result;
}

}  // namespace

// The wake descriptor is registered before the thread starts, so a wake-up sent at any time after
// that is seen. It stays level-triggered, unlike the one-shot watches.
EventLoop::EventLoop()
    : epollFd_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wakeFd_(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  checked(::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event), "epoll_ctl(wake)");
  thread_ = std::thread([this] { run(); });
  loopThread_.store(thread_.get_id());
  pthread_setname_np(thread_.native_handle(), "fg-evloop");
}

// The thread must have ended before the descriptors close, as it waits on one and reads the other.
EventLoop::~EventLoop() {
  stop();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::stop() {
  // Declared ahead of the locks, these are destroyed after both are released and the thread has
  // been joined, so destructors of captured objects may call into the loop without deadlock.
  std::vector<Task> droppedTasks;
  std::map<std::pair<Clock::time_point, TimerId>, Task> droppedTimers;
  std::unordered_map<WatchId, Registration> droppedWatches;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    droppedTasks.swap(posted_);
    droppedTimers.swap(timers_);
    timerDeadlines_.clear();
    droppedWatches.swap(watches_);
  }
  if (isLoopThread()) {
    std::fputs("EventLoop: stopped from its own thread\n", stderr);
    std::abort();
  }
  wake();
  // Concurrent callers queue here, and a later one finds the thread no longer joinable, so it is
  // joined once.
  platform::MutexLock joining(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void EventLoop::post(Task task) {
  Task dropped;  // released with no lock held
  bool wasIdle = false;
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) {
      dropped = std::move(task);
      return;
    }
    wasIdle = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // The loop's own thread works out its timeout again before it next sleeps, so it needs no
  // wake-up for what it posts itself.
  if (wasIdle && !isLoopThread()) wake();
}

// A delay that is zero, negative or NaN fails the comparison and is due at once, but still runs on
// the loop's thread. Rounding up keeps a timer from firing early: on a nanosecond clock 1.5 ns
// becomes 2 ns.
EventLoop::TimerId EventLoop::runAfter(double delaySeconds, Task task) {
  // Far beyond any timer of ours, and well inside the clock's range.
  constexpr double kLongestDelaySeconds = 100.0 * 365 * 24 * 60 * 60;
  Task dropped;
  Clock::time_point deadline = Clock::now();
  if (delaySeconds > 0) {
    const std::chrono::duration<double> delay(std::min(delaySeconds, kLongestDelaySeconds));
    deadline += std::chrono::ceil<Clock::duration>(delay);
  }
  bool earliest = false;
  TimerId id = 0;
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) {
      dropped = std::move(task);
      return 0;
    }
    id = nextTimer_++;
    // Only a new first deadline shortens the current wait. With a timer due in 5 s, one due in 2 s
    // needs a wake-up and one due in 9 s does not.
    earliest = timers_.empty() || deadline < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(deadline, id), std::move(task));
    timerDeadlines_.emplace(id, deadline);
  }
  if (earliest && !isLoopThread()) wake();
  return id;
}

// Finds the deadline by id first, because timers_ is keyed by deadline and id together. A timer
// that runDueWork has already taken out is in neither map, so cancelling it does nothing and its
// task still runs.
void EventLoop::cancelTimer(TimerId timer) {
  Task cancelled;
  platform::MutexLock lock(mutex_);
  const auto found = timerDeadlines_.find(timer);
  if (found == timerDeadlines_.end()) return;
  const auto entry = timers_.find(std::make_pair(found->second, timer));
  cancelled = std::move(entry->second);
  timers_.erase(entry);
  timerDeadlines_.erase(found);
}

std::size_t EventLoop::pendingTimers() const {
  platform::MutexLock lock(mutex_);
  return timers_.size();
}

std::unique_ptr<EventLoop::Watch> EventLoop::watch(int fd) {
  platform::MutexLock lock(mutex_);
  const WatchId id = nextWatch_++;
  // Once stopped, the caller still gets a Watch, but its id has no registration, so arm() drops
  // the handlers given to it.
  if (!stopping_) watches_.emplace(id, Registration{fd, false, nullptr, nullptr});
  return std::unique_ptr<Watch>(new Watch(*this, id));
}

void EventLoop::arm(WatchId watch, bool readable, Task handler) {
  Task replaced;
  platform::MutexLock lock(mutex_);
  const auto found = watches_.find(watch);
  if (found == watches_.end()) {
    replaced = std::move(handler);
    return;
  }
  Task& slot = readable ? found->second.onReadable : found->second.onWritable;
  replaced = std::move(slot);
  slot = std::move(handler);
  rearm(watch, found->second);
}

// Brings epoll in line with the handlers still waiting; the caller holds mutex_. One registration
// serves both directions, so its interest is built anew from both handlers each time.
void EventLoop::rearm(WatchId watch, Registration& registration) {
  std::uint32_t interest = 0;
  if (registration.onReadable) interest |= EPOLLIN | EPOLLRDHUP;
  if (registration.onWritable) interest |= EPOLLOUT;
  if (interest == 0) return;  // a one-shot registration that fired stays disabled
  epoll_event event{};
  event.events = interest | EPOLLONESHOT;
  event.data.u64 = watch;
  const int operation = registration.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epollFd_, operation, registration.fd, &event) == 0) {
    registration.inEpoll = true;
    return;
  }
  // A descriptor epoll refuses is reported ready, so that the handlers' own I/O meets the error.
  if (registration.onReadable) posted_.push_back(std::move(registration.onReadable));
  if (registration.onWritable) posted_.push_back(std::move(registration.onWritable));
  // A moved-from handler is not guaranteed to be empty, so it is cleared explicitly; otherwise the
  // next rearm could take it for one still waiting.
  registration.onReadable = nullptr;
  registration.onWritable = nullptr;
}

// Once this returns on another thread, no handler of the watch is running or will start from
// readiness, so the caller may free what the handlers use. On the loop's thread it does not wait,
// since a handler removing its own watch would wait for itself.
void EventLoop::unwatch(WatchId watch) {
  Task readable;
  Task writable;
  platform::MutexLock lock(mutex_);
  const auto found = watches_.find(watch);
  if (found != watches_.end()) {
    if (found->second.inEpoll) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, found->second.fd, nullptr);
    readable = std::move(found->second.onReadable);
    writable = std::move(found->second.onWritable);
    watches_.erase(found);
  }
  if (isLoopThread()) return;
  while (runningHandlerOf_ == watch) handlerDone_.wait(mutex_);
}

void EventLoop::run() {
  // Handlers write to sockets and pipes whose readers may be gone, some with calls that cannot be
  // told MSG_NOSIGNAL (splice): on this thread a broken pipe is the write's error, never a
  // signal that ends the process.
  const BrokenPipeHeldBack heldBack;
  std::array<epoll_event, kEventsPerWait> events{};
  for (;;) {
    const int timeout = waitTimeoutMilliseconds();
    if (timeout == kStopped) return;
    // A failed wait, such as one interrupted by a signal, returns -1: the event loop below is
    // skipped, due work runs and the wait starts over.
    const int ready = ::epoll_wait(epollFd_, events.data(), events.size(), timeout);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeId) {
        std::uint64_t count = 0;
        // The first read resets the counter to zero and the next fails because the descriptor is
        // non-blocking. Left unread, the counter would make every later wait return at once.
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
        continue;
      }
      dispatchReadiness(events[i].data.u64, events[i].events);
    }
    runDueWork();
  }
}

int EventLoop::waitTimeoutMilliseconds() {
  platform::MutexLock lock(mutex_);
  if (stopping_) return kStopped;
  if (!posted_.empty()) return 0;
  if (timers_.empty()) return -1;
  const auto remaining = timers_.begin()->first.first - Clock::now();
  if (remaining <= Clock::duration::zero()) return 0;
  // Rounded up, since 0.3 ms cut to 0 would spin until the deadline. A wait beyond INT_MAX
  // milliseconds is cut short, and the next round computes the rest.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::min<decltype(milliseconds)>(milliseconds, INT_MAX));
}

void EventLoop::dispatchReadiness(WatchId watch, std::uint32_t events) {
  Task readable;
  Task writable;
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
    const auto found = watches_.find(watch);
    if (found == watches_.end()) return;  // unwatched after the wait had returned it
    // Epoll reports errors and hang-ups whatever the interest, so both waiting handlers run and
    // meet the condition in their own I/O.
    const bool failed = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (failed || (events & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) != 0) {
      readable = std::move(found->second.onReadable);
      found->second.onReadable = nullptr;
    }
    if (failed || (events & EPOLLOUT) != 0) {
      writable = std::move(found->second.onWritable);
      found->second.onWritable = nullptr;
    }
    // The one-shot event disabled both directions. If only reading was ready, the write handler is
    // still in its slot and is registered again here.
    rearm(watch, found->second);
    // Set under the same lock as the lookup, so unwatch() either removes the watch first or sees
    // that it must wait.
    runningHandlerOf_ = watch;
  }
  if (readable) readable();
  if (writable) writable();
  // The captures are released before the watch is reported idle, so they are gone when a waiting
  // unwatch() returns.
  readable = nullptr;
  writable = nullptr;
  {
    platform::MutexLock lock(mutex_);
    runningHandlerOf_ = 0;
  }
  handlerDone_.notifyAll();
}

void EventLoop::runDueWork() {
  std::vector<Task> due;
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
    // Takes a batch, posted tasks before due timers. What these tasks post waits for the next
    // round, so descriptors get their turn even if a task keeps reposting itself.
    due.swap(posted_);
    const Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timerDeadlines_.erase(timers_.begin()->first.second);
      timers_.erase(timers_.begin());
    }
  }
  for (Task& task : due) {
    {
      platform::MutexLock lock(mutex_);
      if (stopping_) return;  // the rest goes with `due`, with no lock held
    }
    task();
    task = nullptr;
  }
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter already means a wake-up is pending.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace linuxhost
