/*
 * Delivers each post synchronously to the observers registered under exactly that name, and
 * records the name even when nobody listens.
 */
#include "sim/SimNotificationCenter.h"

namespace sim {

SimNotificationCenter::ObserverId SimNotificationCenter::addObserver(
    const std::string& name, std::function<void()> callback) {
  const ObserverId id = nextId_++;
  observers_.emplace(id, Observer{name, std::move(callback)});
  return id;
}

void SimNotificationCenter::removeObserver(ObserverId observer) { observers_.erase(observer); }

void SimNotificationCenter::postNotification(const std::string& name) {
  posts_.push_back(name);
  // Ids are collected first because callbacks may change observers_; an observer added during the
  // post is not called for it.
  std::vector<ObserverId> receivers;
  for (const auto& [id, observer] : observers_) {
    if (observer.name == name) receivers.push_back(id);
  }
  // An observer removed by an earlier callback of the same post is not called.
  for (ObserverId id : receivers) {
    auto it = observers_.find(id);
    if (it == observers_.end()) continue;
    // The copy keeps the function alive while it runs, even if it removes its own observer.
    std::function<void()> callback = it->second.callback;
    callback();
  }
}

std::size_t SimNotificationCenter::observerCount(const std::string& name) const {
  std::size_t count = 0;
  for (const auto& [id, observer] : observers_) count += observer.name == name ? 1 : 0;
  return count;
}

}  // namespace sim
