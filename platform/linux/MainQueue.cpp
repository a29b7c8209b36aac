/*
 * Feeds work from any thread, directly or by way of the timer, to whichever thread is inside
 * run().
 */
#include "MainQueue.h"

#include <utility>

namespace linuxhost {

void MainQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return;
    items_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void MainQueue::asyncAfter(double delaySeconds, std::function<void()> work) {
  // The timer entry holds a plain pointer to this queue, so the queue must outlive entries that
  // can still fire.
  timer_.after(delaySeconds, [this, work = std::move(work)]() mutable { async(std::move(work)); });
}

void MainQueue::run() {
  std::lock_guard serving(servingMutex_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopRequested_ || shutDown_ || !items_.empty(); });
    if (shutDown_) return;
    // The request is used up here, so the next run() serves again; shutDown_ stays set.
    if (stopRequested_) {
      stopRequested_ = false;
      return;
    }
    std::function<void()> work = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

void MainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

void MainQueue::shutdown() {
  // Dropped items are destroyed after the lock is released, as their destructors may call async().
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    dropped.swap(items_);
  }
  wake_.notify_all();
}

}  // namespace linuxhost
