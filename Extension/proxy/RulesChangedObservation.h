#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/Mutex.h"
#include "platform/Notifications.h"

namespace forkgate {

// The provider's registration for the rules-changed notification. One registration at most:
// a second start without a stop keeps the one there is, so a change runs the handler once.
class RulesChangedObservation {
 public:
  explicit RulesChangedObservation(std::string notificationName)
      : notificationName_(std::move(notificationName)) {}
  // No registration outlives its owner, also one that never saw a stop (a failed start, say).
  ~RulesChangedObservation() { remove(); }
  RulesChangedObservation(const RulesChangedObservation&) = delete;
  RulesChangedObservation& operator=(const RulesChangedObservation&) = delete;

  // Adds the observer to `center` unless one is registered already; `onChange` runs on the
  // center's delivering thread at every delivery.
  void observe(platform::DarwinNotificationCenter& center, std::function<void()> onChange)
      EXCLUDES(mutex_);

  // Removes the registration, if any. A center may wait in the removal for a delivery under
  // way to finish, so the caller holds no lock that the delivery takes.
  void remove() EXCLUDES(mutex_);

 private:
  struct Registration {
    platform::DarwinNotificationCenter* center;
    platform::DarwinNotificationCenter::ObserverId observer;
  };

  const std::string notificationName_;
  platform::Mutex mutex_;
  std::optional<Registration> registration_ GUARDED_BY(mutex_);
};

}  // namespace forkgate
