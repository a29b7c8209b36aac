/*
 * Keeps at most one queue item per lane: the first deliver() hands the lane over, and later ones
 * only append until workOff() finds it empty.
 */
#include "CallbackLane.h"

#include <utility>

namespace linuxhost {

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
  handTo->async([self = shared_from_this()] { self->workOff(); });
}

void CallbackLane::workOff() {
  for (;;) {
    std::function<void()> next;
    {
      platform::MutexLock lock(mutex_);
      // Clearing the flag under the lock that saw the lane empty means a concurrent deliver()
      // hands it over again.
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
