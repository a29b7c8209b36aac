/*
 * Delivers each lane's callbacks in order and saves queue items: a lane woken by a callback that
 * already runs on its target queue joins the running item instead of posting its own. Joined lanes
 * are worked off after the lane that began the item.
 */
#include "dispatch/CallbackLane.h"

#include <utility>

namespace linuxhost {

// A queue item working lanes off, with the lanes that joined it.
struct CallbackLane::QueueItem {
  static constexpr int kMostJoiningLanes = 64;

  platform::DispatchQueue* queue = nullptr;
  std::deque<std::shared_ptr<CallbackLane>> joined;
  // Counts joins over the item's whole life, not the lanes now waiting. Two lanes that keep waking
  // each other therefore give the queue back: after 64 joins the next one is posted as a new item.
  int joins = 0;
};

thread_local CallbackLane::QueueItem* CallbackLane::runningItem_ = nullptr;

void CallbackLane::retarget(platform::DispatchQueue& queue) {
  platform::MutexLock lock(mutex_);
  queue_ = &queue;
}

void CallbackLane::deliver(std::function<void()> callback) {
  platform::DispatchQueue* handTo = nullptr;
  {
    platform::MutexLock lock(mutex_);
    pending_.push_back(std::move(callback));
    if (handedOver_) return;
    handedOver_ = true;
    handTo = queue_;
  }
  QueueItem* item = runningItem_;
  // After retarget() the queues can differ, and then the lane must go to its own.
  if (item != nullptr && item->queue == handTo && item->joins < QueueItem::kMostJoiningLanes) {
    ++item->joins;
    item->joined.push_back(shared_from_this());
    return;
  }
  handTo->async([self = shared_from_this(), handTo] { self->runAsQueueItem(*handTo); });
}

void CallbackLane::runAsQueueItem(platform::DispatchQueue& queue) {
  QueueItem item;
  item.queue = &queue;
  // The item lives on this stack frame, so the pointer is put back before returning; saving the
  // outer one allows for nested runs.
  QueueItem* const outer = std::exchange(runningItem_, &item);
  workOff();
  while (!item.joined.empty()) {
    const std::shared_ptr<CallbackLane> next = std::move(item.joined.front());
    item.joined.pop_front();
    next->workOff();
  }
  runningItem_ = outer;
}

void CallbackLane::workOff() {
  for (;;) {
    std::function<void()> next;
    {
      platform::MutexLock lock(mutex_);
      if (pending_.empty()) {
        handedOver_ = false;
        return;
      }
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    next();
  }
}

}  // namespace linuxhost
