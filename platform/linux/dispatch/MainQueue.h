#pragma once

#include <deque>
#include <functional>

#include "dispatch/DelayTimer.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"

namespace linuxhost {

// The main queue: a FIFO that the thread inside run() works off, one item at a time.
class MainQueue : public platform::DispatchQueue {
 public:
  explicit MainQueue(DelayTimer& timer) : timer_(timer) {}

  void async(std::function<void()> work) override EXCLUDES(mutex_);
  void asyncAfter(double delaySeconds, std::function<void()> work) override;

  // Serves the queue on the calling thread until stop() or shutdown(). One thread serves at a
  // time; a second caller waits for its turn.
  void run() EXCLUDES(servingMutex_, mutex_);
  // Makes the serving thread return once its current item is done. A stop requested while no
  // thread serves makes the next run() return at once. Items still queued wait for the next run().
  void stop() EXCLUDES(mutex_);
  // Drops the queued items and every later one, and lets run() return for good.
  void shutdown() EXCLUDES(mutex_);

 private:
  DelayTimer& timer_;
  platform::Mutex servingMutex_;
  platform::Mutex mutex_;
  platform::ConditionVariable wake_;
  std::deque<std::function<void()>> items_ GUARDED_BY(mutex_);
  bool stopRequested_ GUARDED_BY(mutex_) = false;
  bool shutDown_ GUARDED_BY(mutex_) = false;
};

}  // namespace linuxhost
