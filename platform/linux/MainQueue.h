#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "DelayTimer.h"
#include "platform/Dispatch.h"

namespace linuxhost {

// The main queue: a FIFO that the thread inside run() works off, one item at a time.
class MainQueue : public platform::DispatchQueue {
 public:
  explicit MainQueue(DelayTimer& timer) : timer_(timer) {}

  void async(std::function<void()> work) override;
  void asyncAfter(double delaySeconds, std::function<void()> work) override;

  // Serves the queue on the calling thread until stop() or shutdown(). One thread serves at a
  // time; a second caller waits for its turn.
  void run();
  // Makes the serving thread return once its current item is done. A stop requested while no
  // thread serves makes the next run() return at once. Items still queued wait for the next run().
  void stop();
  // Drops the queued items and every later one, and lets run() return for good.
  void shutdown();

 private:
  DelayTimer& timer_;
  std::mutex servingMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  bool stopRequested_ = false;
  bool shutDown_ = false;
};

}  // namespace linuxhost
