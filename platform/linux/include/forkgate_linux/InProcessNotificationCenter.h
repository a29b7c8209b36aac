#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/Mutex.h"
#include "platform/Notifications.h"

namespace linuxhost {

// A Darwin-style notification center within this process: a post reaches the observers
// registered for its name at that moment, each called on the center's own delivery thread,
// never inside postNotification. Deliveries run one at a time in the order of the posts.
//
// Once removeObserver returns, that observer's callback is not running and is not called again
// (unless removeObserver is called from that very callback, which then finishes normally).
// stop(), and destruction, drop the deliveries not yet made and join the delivery thread; posts
// after that are dropped.
class InProcessNotificationCenter : public platform::DarwinNotificationCenter {
 public:
  InProcessNotificationCenter();
  ~InProcessNotificationCenter() override;
  InProcessNotificationCenter(const InProcessNotificationCenter&) = delete;
  InProcessNotificationCenter& operator=(const InProcessNotificationCenter&) = delete;

  // Idempotent; not to be called from a callback (the delivery thread would wait for itself).
  void stop() EXCLUDES(mutex_);

  ObserverId addObserver(const std::string& name, std::function<void()> callback) override
      EXCLUDES(mutex_);
  void removeObserver(ObserverId observer) override EXCLUDES(mutex_);
  void postNotification(const std::string& name) override EXCLUDES(mutex_);

 private:
  using Callback = std::shared_ptr<const std::function<void()>>;
  struct Observer {
    std::string name;
    Callback callback;
  };
  struct Delivery {
    ObserverId observer = 0;
    Callback callback;
  };

  void deliver() EXCLUDES(mutex_);

  platform::Mutex mutex_;
  platform::ConditionVariable wake_;
  platform::ConditionVariable deliveryDone_;
  std::map<ObserverId, Observer> observers_ GUARDED_BY(mutex_);
  std::deque<Delivery> pending_ GUARDED_BY(mutex_);
  ObserverId nextObserver_ GUARDED_BY(mutex_) = 1;
  ObserverId delivering_ GUARDED_BY(mutex_) = 0;  // the observer being called, 0 for none
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace linuxhost
