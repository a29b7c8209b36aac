/*
 * Fires delayed callbacks from one thread that sleeps until the earliest deadline in a heap.
 * after() adds an entry and wakes it; stop() discards what is left and joins it.
 */
#include "DelayTimer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace linuxhost {

DelayTimer::DelayTimer() : thread_([this] { run(); }) {
  pthread_setname_np(thread_.native_handle(), "fg-timer");
}

DelayTimer::~DelayTimer() { stop(); }

// The standard heap keeps its greatest element in front, so ordering by "later" puts the earliest
// there; for equal deadlines, sequence 4 fires before 5.
bool DelayTimer::firesLater(const Entry& a, const Entry& b) {
  if (a.deadline != b.deadline) return a.deadline > b.deadline;
  return a.sequence > b.sequence;
}

void DelayTimer::after(double delaySeconds, std::function<void()> fire) {
  // Zero, negative and NaN delays all land here and fire on the calling thread.
  if (!(delaySeconds > 0)) {
    fire();
    return;
  }
  const std::chrono::duration<double> delay(std::min(delaySeconds, kLongestDelaySeconds));
  const Clock::time_point deadline = Clock::now() + std::chrono::ceil<Clock::duration>(delay);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    heap_.push_back(Entry{deadline, nextSequence_++, std::move(fire)});
    std::push_heap(heap_.begin(), heap_.end(), firesLater);
  }
  wake_.notify_one();
}

void DelayTimer::stop() {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(heap_);
  }
  wake_.notify_one();
  thread_.join();
}

void DelayTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (heap_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point deadline = heap_.front().deadline;
    if (Clock::now() < deadline) {
      // An earlier entry may arrive during the wait, so the loop looks at the front again.
      wake_.wait_until(lock, deadline);
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), firesLater);
    Entry due = std::move(heap_.back());
    heap_.pop_back();
    lock.unlock();
    due.fire();
    // Captures are destroyed before the lock is retaken, so their destructors may call after().
    due.fire = nullptr;
    lock.lock();
  }
}

}  // namespace linuxhost
