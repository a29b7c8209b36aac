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
//
// A lane that gets callbacks while a queue item of the same queue works off a lane on this
// thread (a relay's receive completion sending on the other connection) joins that item: its
// callbacks run on this thread right after the current callback returns, which spares a thread
// hop per chunk. Still on the queue, never inside a call into the connection; a bounded number of
// lanes join one item before the next goes through the queue again, so no item runs forever. A
// callback therefore must not block waiting for a later callback given on its own queue, which a
// serial queue would not allow either.
class CallbackLane : public std::enable_shared_from_this<CallbackLane> {
 public:
  explicit CallbackLane(platform::DispatchQueue& queue) : queue_(&queue) {}

  // Later callbacks go to this queue; the ones already handed over stay where they are.
  void retarget(platform::DispatchQueue& queue) EXCLUDES(mutex_);
  void deliver(std::function<void()> callback) EXCLUDES(mutex_);

 private:
  struct QueueItem;

  // The queue item: works this lane off, then the lanes that joined it.
  void runAsQueueItem(platform::DispatchQueue& queue) EXCLUDES(mutex_);
  void workOff() EXCLUDES(mutex_);

  // The queue item that runs on this thread, if any.
  static thread_local QueueItem* runningItem_;

  platform::Mutex mutex_;
  platform::DispatchQueue* queue_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> pending_ GUARDED_BY(mutex_);
  bool handedOver_ GUARDED_BY(mutex_) = false;  // a queue item works the lane off
};

}  // namespace linuxhost
