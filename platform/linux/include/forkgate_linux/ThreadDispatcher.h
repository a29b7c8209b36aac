#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/Dispatch.h"

namespace linuxhost {

class DelayTimer;
class MainQueue;
class WorkerPool;

// Dispatch on real threads. Each quality-of-service class has a pool of worker threads of its
// own, so a class busy with slow work never holds back another; its global queue runs items
// concurrently on that pool. Serial queues run their items one at a time, in order, on the pool
// of their class. Delayed work waits on one timer thread (a min-heap of steady-clock deadlines)
// and then joins its queue like any other item. The main queue is served by the thread inside
// runMainLoop().
//
// Destruction (or shutdown()) waits for the items that are running and drops every other one,
// queued or delayed; work handed over afterwards is dropped as well. It must not happen on a
// worker thread or the timer thread, which would wait for themselves.
class ThreadDispatcher : public platform::Dispatcher {
 public:
  // Worker threads per quality-of-service class: the processor count, at least 2 and at most 8.
  static std::size_t defaultThreadsPerQoS();

  explicit ThreadDispatcher(std::size_t threadsPerQoS = defaultThreadsPerQoS());
  ~ThreadDispatcher() override;
  ThreadDispatcher(const ThreadDispatcher&) = delete;
  ThreadDispatcher& operator=(const ThreadDispatcher&) = delete;

  platform::DispatchQueue& globalQueue(platform::DispatchQoS qos) override;
  platform::DispatchQueue& mainQueue() override;
  std::shared_ptr<platform::DispatchQueue> makeSerialQueue(std::string label,
                                                           platform::DispatchQoS qos) override;

  // Serves the main queue until stopMainLoop(). A stop requested while no thread serves makes
  // the next call return at once; items still queued then wait for the next call.
  void runMainLoop() override;
  void stopMainLoop() override;

  void shutdown();

 private:
  class GlobalQueue;
  static constexpr std::size_t kQoSCount = 5;

  std::shared_ptr<DelayTimer> timer_;
  std::array<std::shared_ptr<WorkerPool>, kQoSCount> pools_;
  std::array<std::unique_ptr<GlobalQueue>, kQoSCount> globalQueues_;
  std::unique_ptr<MainQueue> mainQueue_;
};

}  // namespace linuxhost
