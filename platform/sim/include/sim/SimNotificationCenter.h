#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Notifications.h"

namespace sim {

// The Darwin notify center with immediate delivery: a post calls every observer of the name
// right away, in the order they were added, before postNotification returns.
class SimNotificationCenter : public platform::DarwinNotificationCenter {
 public:
  ObserverId addObserver(const std::string& name, std::function<void()> callback) override;
  void removeObserver(ObserverId observer) override;
  void postNotification(const std::string& name) override;

  // Every name posted, in order.
  const std::vector<std::string>& posts() const { return posts_; }
  std::size_t observerCount(const std::string& name) const;

 private:
  struct Observer {
    std::string name;
    std::function<void()> callback;
  };
  std::map<ObserverId, Observer> observers_;  // ordered by id, i.e. by registration
  ObserverId nextId_ = 1;
  std::vector<std::string> posts_;
};

}  // namespace sim
