/*
 * Worker threads sleep on one condition variable and take items from a shared deque under mutex_,
 * running them unlocked so that they can overlap. Shutting down takes two steps: close() sets the
 * flag and wakes all threads, then join() waits for them to finish their current items.
 */
#include "dispatch/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace linuxhost {

namespace {

constexpr std::size_t kThreadNameLength = 15;

}  // namespace

WorkerPool::WorkerPool(const std::string& threadNamePrefix, std::size_t threadCount) {
  threads_.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    threads_.emplace_back([this] { run(); });
    // Linux refuses a longer name instead of cutting it. The prefix "fg-uiact-" and number 0 give
    // 10 characters, which fit.
    const std::string name = (threadNamePrefix + std::to_string(i)).substr(0, kThreadNameLength);
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

WorkerPool::~WorkerPool() {
  close();
  join();
}

bool WorkerPool::submit(std::function<void()> work) {
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) return false;
    work_.push_back(std::move(work));
  }
  wake_.notifyOne();
  return true;
}

void WorkerPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(work_);
  }
  wake_.notifyAll();
  // The dropped items go with no lock held: their destructors may submit work themselves.
}

void WorkerPool::join() {
  platform::MutexLock joining(joinMutex_);
  const std::thread::id self = std::this_thread::get_id();
  if (std::any_of(threads_.begin(), threads_.end(),
                  [self](const std::thread& thread) { return thread.get_id() == self; })) {
    std::fputs("WorkerPool: joined from one of its own threads\n", stderr);
    std::abort();
  }
  for (std::thread& thread : threads_) thread.join();
  // With the list emptied, a repeated join() finds nothing to wait for.
  threads_.clear();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> work;
    {
      platform::MutexLock lock(mutex_);
      while (!stopping_ && work_.empty()) wake_.wait(mutex_);
      // Tested before taking an item, so a closed pool starts nothing new.
      if (stopping_) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }
}

}  // namespace linuxhost
