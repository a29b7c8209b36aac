// Guarded fields touched with their lock held, and a REQUIRES function called under it.
#include "platform/Mutex.h"

class Counter {
 public:
  void increment() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    incrementLocked();
  }
  int read() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return value_;
  }

 private:
  void incrementLocked() REQUIRES(mutex_) { ++value_; }
  platform::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};

int use() {
  Counter counter;
  counter.increment();
  return counter.read();
}
