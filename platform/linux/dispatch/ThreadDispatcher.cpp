#include "forkgate_linux/ThreadDispatcher.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "dispatch/DelayTimer.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/WorkerPool.h"

namespace linuxhost {

namespace {

constexpr std::size_t kFewestThreadsPerQoS = 2;
constexpr std::size_t kMostThreadsPerQoS = 8;

std::size_t indexOf(platform::DispatchQoS qos) { return static_cast<std::size_t>(qos); }

// Thread-name prefixes, short enough to leave room for a number in Linux's 15 characters.
const char* threadNamePrefix(platform::DispatchQoS qos) {
  switch (qos) {
    case platform::DispatchQoS::userInteractive:
      return "fg-uiact-";
    case platform::DispatchQoS::userInitiated:
      return "fg-uinit-";
    case platform::DispatchQoS::defaultQoS:
      return "fg-deflt-";
    case platform::DispatchQoS::utility:
      return "fg-util-";
    case platform::DispatchQoS::background:
      return "fg-bgrnd-";
  }
  return "fg-pool-";
}

}  // namespace

// A global queue: the pool of its class, with delays taken by the timer.
class ThreadDispatcher::GlobalQueue : public platform::DispatchQueue {
 public:
  GlobalQueue(WorkerPool& pool, DelayTimer& timer) : pool_(pool), timer_(timer) {}

  void async(std::function<void()> work) override { pool_.submit(std::move(work)); }
  void asyncAfter(double delaySeconds, std::function<void()> work) override {
    timer_.after(delaySeconds,
                 [this, work = std::move(work)]() mutable { pool_.submit(std::move(work)); });
  }

 private:
  WorkerPool& pool_;
  DelayTimer& timer_;
};

std::size_t ThreadDispatcher::defaultThreadsPerQoS() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), kFewestThreadsPerQoS,
                                 kMostThreadsPerQoS);
}

ThreadDispatcher::ThreadDispatcher(std::size_t threadsPerQoS)
    : timer_(std::make_shared<DelayTimer>()), mainQueue_(std::make_unique<MainQueue>(*timer_)) {
  const std::size_t threads = std::max<std::size_t>(threadsPerQoS, 1);
  for (std::size_t i = 0; i < kQoSCount; ++i) {
    const auto qos = static_cast<platform::DispatchQoS>(i);
    pools_[i] = std::make_shared<WorkerPool>(threadNamePrefix(qos), threads);
    globalQueues_[i] = std::make_unique<GlobalQueue>(*pools_[i], *timer_);
  }
}

ThreadDispatcher::~ThreadDispatcher() { shutdown(); }

void ThreadDispatcher::shutdown() {
  // Every queue stops taking work before anything is waited for, so that an item finishing
  // meanwhile cannot start one that was waiting; the delayed work goes with the timer.
  for (const std::shared_ptr<WorkerPool>& pool : pools_) pool->close();
  mainQueue_->shutdown();
  timer_->stop();
  for (const std::shared_ptr<WorkerPool>& pool : pools_) pool->join();
}

platform::DispatchQueue& ThreadDispatcher::globalQueue(platform::DispatchQoS qos) {
  return *globalQueues_[indexOf(qos)];
}

platform::DispatchQueue& ThreadDispatcher::mainQueue() { return *mainQueue_; }

std::shared_ptr<platform::DispatchQueue> ThreadDispatcher::makeSerialQueue(
    std::string label, platform::DispatchQoS qos) {
  return std::make_shared<SerialQueue>(std::move(label), pools_[indexOf(qos)], timer_);
}

void ThreadDispatcher::runMainLoop() { mainQueue_->run(); }

void ThreadDispatcher::stopMainLoop() { mainQueue_->stop(); }

}  // namespace linuxhost
