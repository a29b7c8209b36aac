#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/DelayTimer.h"
#include "dispatch/WorkerPool.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"

namespace linuxhost {

// A serial queue: its items run one at a time, in order, on the threads of one worker pool.
// At most one item of the queue is ever handed to the pool; when it is done it hands over the
// next, so a busy queue shares the pool fairly with the others.
//
// A queue may outlive its dispatcher (its holder keeps it); from then on it drops what it is
// given. Pending work keeps the queue alive, as a dispatch queue is retained by its blocks.
class SerialQueue : public platform::DispatchQueue,
                    public std::enable_shared_from_this<SerialQueue> {
 public:
  // The label names the queue for its creator only; nothing here reads it.
  SerialQueue(std::string /*label*/, std::weak_ptr<WorkerPool> pool,
              std::weak_ptr<DelayTimer> timer)
      : pool_(std::move(pool)), timer_(std::move(timer)) {}

  void async(std::function<void()> work) override EXCLUDES(mutex_);
  void asyncAfter(double delaySeconds, std::function<void()> work) override;

 private:
  class HandOff;

  void handToPool();
  void runNext() EXCLUDES(mutex_);
  // The pool refused or dropped the hand-off: nothing of this queue will run any more.
  void closeAndRelease() EXCLUDES(mutex_);

  const std::weak_ptr<WorkerPool> pool_;
  const std::weak_ptr<DelayTimer> timer_;
  platform::Mutex mutex_;
  std::deque<std::function<void()>> items_ GUARDED_BY(mutex_);
  // An item of this queue is waiting in the pool or running.
  bool handedOver_ GUARDED_BY(mutex_) = false;
  // The pool is gone or stopping: everything is dropped.
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace linuxhost
