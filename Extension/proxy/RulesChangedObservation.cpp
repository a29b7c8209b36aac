/*
 * Keeps at most one observer registered with a notification center; removal takes the registration
 * out under the lock and unregisters it after the lock is released.
 */
#include "proxy/RulesChangedObservation.h"

namespace forkgate {

void RulesChangedObservation::observe(platform::DarwinNotificationCenter& center,
                                      std::function<void()> onChange) {
  platform::MutexLock lock(mutex_);
  if (registration_) return;
  registration_ = Registration{&center, center.addObserver(notificationName_, std::move(onChange))};
}

void RulesChangedObservation::remove() {
  std::optional<Registration> removed;
  {
    platform::MutexLock lock(mutex_);
    // The swap leaves registration_ empty, so a repeated or concurrent remove finds nothing to
    // unregister.
    removed.swap(registration_);
  }
  if (removed) removed->center->removeObserver(removed->observer);
}

}  // namespace forkgate
