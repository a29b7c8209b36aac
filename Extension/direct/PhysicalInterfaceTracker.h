#pragma once

#include <cstdint>
#include <memory>

#include "core/Snapshot.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/Network.h"

namespace forkgate {

// Keeps the physical interface that direct connections are bound to: at every path update, the
// first interface of type wifi or wiredEthernet in the path's own order, or none.
//
// One monitor is live at a time. A start cancels the monitor it replaces before the new one is
// installed, and an update from a monitor that is no longer the current one (already queued
// when it was replaced, or from a platform that reports after a cancel) changes nothing. The
// handler holds the tracker weakly, so it does nothing once the provider that owns the tracker
// is gone. Monitors report on the queue they were started on, never from inside start().
class PhysicalInterfaceTracker : public std::enable_shared_from_this<PhysicalInterfaceTracker> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  static std::shared_ptr<PhysicalInterfaceTracker> create(platform::Logger logger);
  PhysicalInterfaceTracker(ConstructionKey, platform::Logger logger);

  // A fresh monitor on the global utility queue in place of the held one.
  void startMonitoring() EXCLUDES(lock_);
  // Cancels and drops the monitor; the interface keeps its last value.
  void stopMonitoring() EXCLUDES(lock_);
  bool isMonitoring() const EXCLUDES(lock_);

  // The interface as one whole value: null while there is none.
  std::shared_ptr<const platform::NWInterface> physicalInterface() const {
    return physicalInterface_.load();
  }

 private:
  void handlePathUpdate(const platform::NWPath& path, std::uint64_t monitorNumber) EXCLUDES(lock_);

  const platform::Logger logger_;
  mutable platform::Mutex lock_;
  std::shared_ptr<platform::NWPathMonitor> pathMonitor_ GUARDED_BY(lock_);
  // Which monitor is current; advanced by every start and stop.
  std::uint64_t currentMonitor_ GUARDED_BY(lock_) = 0;
  Snapshot<platform::NWInterface> physicalInterface_;
};

}  // namespace forkgate
