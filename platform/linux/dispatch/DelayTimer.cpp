/*
 * Keeps pending callbacks in a heap guarded by one mutex and fires them from a single thread.
 * after() pushes an entry and notifies; run() sleeps until the front entry's deadline, takes it
 * out under the lock and calls it with the lock released, so a callback may schedule another.
 * stop() empties the heap and joins the thread.
 */
#include "dispatch/DelayTimer.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace linuxhost {

DelayTimer::DelayTimer() : thread_([this] { run(); }) {
  pthread_setname_np(thread_.native_handle(), "fg-timer");
}

DelayTimer::~DelayTimer() { stop(); }

// The standard heap keeps its greatest element in front, so the order is inverted: of deadlines 3
// and 5, 5 counts as smaller and 3 comes out first.
bool DelayTimer::firesLater(const Entry& a, const Entry& b) {
  if (a.deadline != b.deadline) return a.deadline > b.deadline;
  return a.sequence > b.sequence;
}

void DelayTimer::after(double delaySeconds, std::function<void()> fire) {
  if (!(delaySeconds > 0)) {
    fire();
    return;
  }
  const std::chrono::duration<double> delay(std::min(delaySeconds, kLongestDelaySeconds));
  const Clock::time_point deadline = Clock::now() + std::chrono::ceil<Clock::duration>(delay);
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
    heap_.push_back(Entry{deadline, nextSequence_++, std::move(fire)});
    std::push_heap(heap_.begin(), heap_.end(), firesLater);
  }
  wake_.notifyOne();
}

void DelayTimer::stop() {
  std::vector<Entry> dropped;
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(heap_);
  }
  wake_.notifyOne();
  thread_.join();
}

void DelayTimer::run() {
  for (;;) {
    Entry due;
    {
      platform::MutexLock lock(mutex_);
      for (;;) {
        if (stopping_) return;
        if (heap_.empty()) {
          wake_.wait(mutex_);
          continue;
        }
        const Clock::time_point deadline = heap_.front().deadline;
        if (Clock::now() >= deadline) break;
        // A notify ends this wait early, and the front is read again because an earlier entry may
        // have arrived.
        wake_.waitUntil(mutex_, deadline);
      }
      std::pop_heap(heap_.begin(), heap_.end(), firesLater);
      due = std::move(heap_.back());
      heap_.pop_back();
    }
    due.fire();
  }
}

}  // namespace linuxhost
