#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace linuxhost {

// A fixed set of threads taking work items from one FIFO, so items run concurrently and start in
// the order they were submitted.
class WorkerPool {
 public:
  // Thread names are the prefix and the thread's number, cut to the 15 characters Linux keeps.
  WorkerPool(const std::string& threadNamePrefix, std::size_t threadCount);
  // Closes and joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, with the work dropped, once the pool is closed.
  bool submit(std::function<void()> work) EXCLUDES(mutex_);

  // Stops taking work and drops the waiting items; the running ones go on. Idempotent.
  void close() EXCLUDES(mutex_);
  // Waits for the threads to end, after close(). Idempotent. Waiting from one of the pool's own
  // threads would wait for itself, so that aborts.
  void join() EXCLUDES(joinMutex_);

 private:
  void run() EXCLUDES(mutex_);

  platform::Mutex mutex_;
  platform::ConditionVariable wake_;
  std::deque<std::function<void()>> work_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  platform::Mutex joinMutex_;
  // Filled by the constructor before any other thread can see the pool.
  std::vector<std::thread> threads_ GUARDED_BY(joinMutex_);
};

}  // namespace linuxhost
