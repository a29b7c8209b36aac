#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "platform/Dispatch.h"
#include "platform/Mutex.h"

namespace linuxhost {

// Hands one object's callbacks to a dispatch queue one at a time, in the order they were given,
// even when the queue itself runs items concurrently: a state update never overtakes the
// completion before it. The lane lives in a shared_ptr, kept alive by the queue item that works
// it off, so callbacks given just before the owner goes are still delivered.
class CallbackLane : public std::enable_shared_from_this<CallbackLane> {
 public:
  explicit CallbackLane(platform::DispatchQueue& queue) : queue_(&queue) {}

  // Later callbacks go to this queue; the ones already handed over stay where they are.
  void retarget(platform::DispatchQueue& queue) EXCLUDES(mutex_);
  void deliver(std::function<void()> callback) EXCLUDES(mutex_);

 private:
  void workOff() EXCLUDES(mutex_);

  platform::Mutex mutex_;
  platform::DispatchQueue* queue_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> pending_ GUARDED_BY(mutex_);
  bool handedOver_ GUARDED_BY(mutex_) = false;  // a queue item works the lane off
};

}  // namespace linuxhost
