#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Synchronization.h"

namespace forkgate_test {

// Ends the process when the test has not finished in time: a deadlocked test would otherwise
// hang the whole suite instead of failing.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the test did not finish within %lld s (deadlock?)\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::jthread thread_;  // last: it starts once everything above is ready
};

// How often each completion handler ran, one counter per call.
class CompletionCounts {
 public:
  explicit CompletionCounts(int calls) : counts_(static_cast<std::size_t>(calls)) {}

  std::function<void()> handlerFor(int call) {
    return [this, call] {
      counts_[static_cast<std::size_t>(call)].fetch_add(1);
      answered_.add();
    };
  }
  bool waitForAll() { return answered_.waitFor(static_cast<int>(counts_.size())); }
  // The calls whose handler did not run exactly once.
  std::vector<int> callsNotCompletedOnce() const {
    std::vector<int> calls;
    for (std::size_t call = 0; call < counts_.size(); ++call) {
      if (counts_[call].load() != 1) calls.push_back(static_cast<int>(call));
    }
    return calls;
  }

 private:
  std::vector<std::atomic<int>> counts_;
  forkgate_test::EventCount answered_;
};

}  // namespace forkgate_test
