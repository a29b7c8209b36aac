#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace forkgate_test {

// Long enough that only a broken implementation ever reaches it; no test times anything.
inline constexpr auto kGenerousWait = std::chrono::seconds(30);

// Polls, bounded, until `done` holds.
inline bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts events; a test waits, bounded, until enough have happened. Notifying under the lock
// lets the waiter destroy the count as soon as its wait returns.
class EventCount {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerousWait, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Closed until opened once; waiting on it is bounded.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, kGenerousWait, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Records, thread-safely, what ran and in which order.
template <class T>
class Journal {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(value));
  }
  std::vector<T> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<T> entries_;
};

}  // namespace forkgate_test
