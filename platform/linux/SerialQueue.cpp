/*
 * Runs items one at a time on a shared pool by having at most one pool task per queue. Each task
 * runs a single item and then submits the next, so other queues get their turn in between.
 */
#include "SerialQueue.h"

#include <utility>

namespace linuxhost {

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || pool_.expired()) return;
    items_.push_back(std::move(work));
    if (handedOver_) return;
    handedOver_ = true;
  }
  handToPool();
}

void SerialQueue::asyncAfter(double delaySeconds, std::function<void()> work) {
  std::shared_ptr<DelayTimer> timer = timer_.lock();
  if (!timer) return;
  // The timer entry keeps the queue alive until the delay is over.
  timer->after(delaySeconds, [self = shared_from_this(), work = std::move(work)]() mutable {
    self->async(std::move(work));
  });
}

// Called only with handedOver_ set. If the pool is gone or refuses, the queue closes for good.
void SerialQueue::handToPool() {
  std::shared_ptr<WorkerPool> pool = pool_.lock();
  if (pool && pool->submit([self = shared_from_this()] { self->runNext(); })) return;
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(items_);
  // The lock is released before the dropped items go, as their destructors may queue work.
}

void SerialQueue::runNext() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    // An item is sure to be there: handedOver_ is set only after a push and cleared only when the
    // queue is empty.
    work = std::move(items_.front());
    items_.pop_front();
  }
  work();
  work = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      handedOver_ = false;
      return;
    }
  }
  handToPool();
}

}  // namespace linuxhost
