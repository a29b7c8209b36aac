// A function that needs the lock called without it.
#include "platform/Mutex.h"

class Counter {
 public:
  void increment() { incrementLocked(); }

 private:
  void incrementLocked() REQUIRES(mutex_) { ++value_; }
  platform::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};

void use() { Counter().increment(); }
