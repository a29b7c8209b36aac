#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The Darwin notify center: process-wide names without payloads. Observers are called on a
// thread of the center's own, immediately (deliveries are never held back or coalesced).
class DarwinNotificationCenter {
 public:
  using ObserverId = std::uint64_t;

  virtual ~DarwinNotificationCenter() = default;
  virtual ObserverId addObserver(const std::string& name, std::function<void()> callback) = 0;
  virtual void removeObserver(ObserverId observer) = 0;
  virtual void postNotification(const std::string& name) = 0;
};

DarwinNotificationCenter& darwinNotifyCenter();

}  // namespace platform
