#pragma once

#include <memory>
#include <utility>

#include "platform/Mutex.h"

namespace forkgate {

// A whole value that one thread replaces while others read it: a reader gets the old or the new
// value, never a mix, and keeps it alive for as long as it holds it. A small mutex around the
// pointer rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal
// lock with relaxed ordering after a load, which races with the next store.
template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  [[nodiscard]] std::shared_ptr<const T> load() const EXCLUDES(mutex_) {
    platform::MutexLock guard(mutex_);
    return value_;
  }

  // The replaced value is released after the lock, by the caller's copy going away.
  void store(std::shared_ptr<const T> value) EXCLUDES(mutex_) {
    platform::MutexLock guard(mutex_);
    value_.swap(value);
  }

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<const T> value_ GUARDED_BY(mutex_);
};

}  // namespace forkgate
