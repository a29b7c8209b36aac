// A guarded field read without its lock.
#include "platform/Mutex.h"

class Counter {
 public:
  int read() { return value_; }

 private:
  platform::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};

int use() { return Counter().read(); }
