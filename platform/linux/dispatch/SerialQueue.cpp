#include "dispatch/SerialQueue.h"

#include <utility>

namespace linuxhost {

void SerialQueue::async(std::function<void()> work) {
  {
    platform::MutexLock lock(mutex_);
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
  timer->after(delaySeconds, [self = shared_from_this(), work = std::move(work)]() mutable {
    self->async(std::move(work));
  });
}

// What the pool is given for the queue's next item. A pool that closes drops what it has not
// run yet, and one that is closed refuses it: either way the hand-off goes without having run,
// and then it closes its queue, so that the queue's items are released instead of kept. Its
// copies share one state, as std::function may copy it.
class SerialQueue::HandOff {
 public:
  explicit HandOff(std::shared_ptr<SerialQueue> queue)
      : state_(std::make_shared<State>(std::move(queue))) {}

  void operator()() const {
    state_->ran = true;
    state_->queue->runNext();
  }

 private:
  struct State {
    explicit State(std::shared_ptr<SerialQueue> queue) : queue(std::move(queue)) {}
    ~State() {
      if (!ran) queue->closeAndRelease();
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const std::shared_ptr<SerialQueue> queue;
    bool ran = false;
  };

  std::shared_ptr<State> state_;
};

void SerialQueue::handToPool() {
  HandOff handOff(shared_from_this());
  if (std::shared_ptr<WorkerPool> pool = pool_.lock()) pool->submit(std::move(handOff));
}

void SerialQueue::closeAndRelease() {
  std::deque<std::function<void()>> dropped;
  platform::MutexLock lock(mutex_);
  closed_ = true;
  dropped.swap(items_);
  // The lock is released before the dropped items go, as their destructors may queue work.
}

void SerialQueue::runNext() {
  std::function<void()> work;
  {
    platform::MutexLock lock(mutex_);
    work = std::move(items_.front());
    items_.pop_front();
  }
  work();
  work = nullptr;
  {
    platform::MutexLock lock(mutex_);
    if (items_.empty()) {
      handedOver_ = false;
      return;
    }
  }
  handToPool();
}

}  // namespace linuxhost
