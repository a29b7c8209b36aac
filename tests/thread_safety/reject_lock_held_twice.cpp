// A function that takes the lock itself called with it already held: a self-deadlock.
#include "platform/Mutex.h"

class Counter {
 public:
  void increment() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    ++value_;
  }
  void incrementTwice() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    increment();
  }

 private:
  platform::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};

void use() { Counter().incrementTwice(); }
