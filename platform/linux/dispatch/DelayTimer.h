#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace linuxhost {

// One thread that fires callbacks at their deadlines on the steady clock, earliest first and, for
// equal deadlines, in the order they were scheduled. A callback is meant to hand its work to a
// queue, so a slow one holds back only the timer, never a queue.
class DelayTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Longer delays are cut to this, which keeps every deadline inside the clock's range.
  static constexpr double kLongestDelaySeconds = 100.0 * 365 * 24 * 60 * 60;

  DelayTimer();
  ~DelayTimer();
  DelayTimer(const DelayTimer&) = delete;
  DelayTimer& operator=(const DelayTimer&) = delete;

  // A delay that is not positive (NaN included) calls `fire` at once on the calling thread;
  // any other calls it on the timer's thread no earlier than that many seconds from now.
  // Callbacks scheduled once the timer is stopping are dropped.
  void after(double delaySeconds, std::function<void()> fire) EXCLUDES(mutex_);

  // Drops every pending callback and joins the thread, after the one running, if any. Idempotent.
  void stop() EXCLUDES(mutex_);

 private:
  struct Entry {
    Clock::time_point deadline;
    std::uint64_t sequence = 0;
    std::function<void()> fire;
  };
  static bool firesLater(const Entry& a, const Entry& b);
  void run() EXCLUDES(mutex_);

  platform::Mutex mutex_;
  platform::ConditionVariable wake_;
  std::vector<Entry> heap_ GUARDED_BY(mutex_);  // a min-heap by (deadline, sequence)
  std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace linuxhost
