/*
 * Delivers notifications inside the process on a thread of its own, so posting runs no callback
 * itself. A post queues one delivery per matching observer; the thread takes them in order and
 * calls each observer still registered with the lock released. delivering_ names the observer
 * being called, which lets a removal wait until that call is over.
 */
#include "forkgate_linux/InProcessNotificationCenter.h"

#include <pthread.h>

#include <utility>

namespace linuxhost {

InProcessNotificationCenter::InProcessNotificationCenter() : thread_([this] { deliver(); }) {
  pthread_setname_np(thread_.native_handle(), "fg-notify");
}

InProcessNotificationCenter::~InProcessNotificationCenter() { stop(); }

void InProcessNotificationCenter::stop() {
  // Outlives the locked block, so the dropped callbacks' captures are destroyed without the lock.
  std::deque<Delivery> dropped;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(pending_);
  }
  wake_.notifyOne();
  if (thread_.joinable()) thread_.join();
}

platform::DarwinNotificationCenter::ObserverId InProcessNotificationCenter::addObserver(
    const std::string& name, std::function<void()> callback) {
  platform::MutexLock lock(mutex_);
  const ObserverId id = nextObserver_++;
  // The callback is shared, so a queued delivery keeps it alive after its observer is removed.
  observers_.emplace(
      id, Observer{name, std::make_shared<const std::function<void()>>(std::move(callback))});
  return id;
}

void InProcessNotificationCenter::removeObserver(ObserverId observer) {
  Callback removed;  // released after the lock, as the callback's captures may be anything
  platform::MutexLock lock(mutex_);
  const auto found = observers_.find(observer);
  if (found == observers_.end()) return;
  removed = std::move(found->second.callback);
  observers_.erase(found);
  // A callback may remove its own observer; waiting here for that same callback to end would never
  // finish.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  while (delivering_ == observer) deliveryDone_.wait(mutex_);
}

void InProcessNotificationCenter::postNotification(const std::string& name) {
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
    for (const auto& [id, observer] : observers_) {
      if (observer.name == name) pending_.push_back(Delivery{id, observer.callback});
    }
  }
  wake_.notifyOne();
}

void InProcessNotificationCenter::deliver() {
  for (;;) {
    Delivery next;
    bool observed = false;
    {
      platform::MutexLock lock(mutex_);
      while (!stopping_ && pending_.empty()) wake_.wait(mutex_);
      // Checked before the queue, so deliveries still pending at a stop are not run.
      if (stopping_) return;
      next = std::move(pending_.front());
      pending_.pop_front();
      // An observer removed since the post is not called any more.
      observed = observers_.count(next.observer) != 0;
      if (observed) delivering_ = next.observer;
    }
    if (observed) (*next.callback)();
    next.callback.reset();  // with no lock held: the callback's captures may call back in
    if (observed) {
      platform::MutexLock lock(mutex_);
      // Cleared after the callback's reference is released, so a removal that waited returns with
      // this delivery's use of the captures over.
      delivering_ = 0;
      deliveryDone_.notifyAll();
    }
  }
}

}  // namespace linuxhost
