#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  bool submit(std::function<void()> work);

  // Stops taking work and drops the waiting items; the running ones go on. Idempotent.
  void close();
  // Waits for the threads to end, after close(). Idempotent. Waiting from one of the pool's own
  // threads would wait for itself, so that aborts.
  void join();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // touched only by the constructor and join()
  std::mutex joinMutex_;
};

}  // namespace linuxhost
