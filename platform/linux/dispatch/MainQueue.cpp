/*
 * Producers append to a deque under mutex_, and the thread inside run() takes items from the front
 * and calls them unlocked, so an item may queue more work or call stop().
 */
#include "dispatch/MainQueue.h"

#include <utility>

namespace linuxhost {

void MainQueue::async(std::function<void()> work) {
  {
    platform::MutexLock lock(mutex_);
    if (shutDown_) return;
    items_.push_back(std::move(work));
  }
  wake_.notifyOne();
}

void MainQueue::asyncAfter(double delaySeconds, std::function<void()> work) {
  // The timer's callback holds a plain pointer to the queue, so the queue must outlive the timer's
  // pending callbacks.
  timer_.after(delaySeconds, [this, work = std::move(work)]() mutable { async(std::move(work)); });
}

void MainQueue::run() {
  platform::MutexLock serving(servingMutex_);
  for (;;) {
    std::function<void()> work;
    {
      platform::MutexLock lock(mutex_);
      while (!stopRequested_ && !shutDown_ && items_.empty()) wake_.wait(mutex_);
      if (shutDown_) return;
      // Checked before the items, and cleared on return, so one stop ends one run() and leaves the
      // queue intact.
      if (stopRequested_) {
        stopRequested_ = false;
        return;
      }
      work = std::move(items_.front());
      items_.pop_front();
    }
    work();
  }
}

void MainQueue::stop() {
  {
    platform::MutexLock lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notifyAll();
}

void MainQueue::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    platform::MutexLock lock(mutex_);
    shutDown_ = true;
    dropped.swap(items_);
  }
  wake_.notifyAll();
}

}  // namespace linuxhost
