/*
 * Turns path updates into one published interface, which readers fetch without taking lock_. Each
 * start or stop advances a counter, and each handler carries the number it was installed with;
 * comparing the two tells a current update from a stale one.
 */
#include "direct/PhysicalInterfaceTracker.h"

#include <utility>

#include "platform/Dispatch.h"

namespace forkgate {

namespace {

bool isPhysical(platform::NWInterfaceType type) {
  return type == platform::NWInterfaceType::wifi ||
         type == platform::NWInterfaceType::wiredEthernet;
}

}  // namespace

std::shared_ptr<PhysicalInterfaceTracker> PhysicalInterfaceTracker::create(
    platform::Logger logger) {
  // Shared ownership is required: without it weak_from_this() in startMonitoring() would be empty
  // and its updates would be lost.
  return std::make_shared<PhysicalInterfaceTracker>(ConstructionKey{}, std::move(logger));
}

PhysicalInterfaceTracker::PhysicalInterfaceTracker(ConstructionKey, platform::Logger logger)
    : logger_(std::move(logger)) {}

void PhysicalInterfaceTracker::startMonitoring() {
  std::shared_ptr<platform::NWPathMonitor> monitor = platform::NWPathMonitor::make();
  platform::MutexLock lock(lock_);
  if (pathMonitor_) pathMonitor_->cancel();
  const std::uint64_t number = ++currentMonitor_;
  pathMonitor_ = monitor;
  monitor->setPathUpdateHandler([tracker = weak_from_this(), number](const platform::NWPath& path) {
    if (std::shared_ptr<PhysicalInterfaceTracker> alive = tracker.lock()) {
      alive->handlePathUpdate(path, number);
    }
  });
  // Runs with lock_ held, which relies on start() not reporting synchronously, since
  // handlePathUpdate() takes the same lock.
  monitor->start(platform::DispatchQueue::global(platform::DispatchQoS::utility));
}

void PhysicalInterfaceTracker::stopMonitoring() {
  platform::MutexLock lock(lock_);
  // An update still queued with number 1 now meets 2 and is ignored, so it cannot change the
  // interface after the stop.
  ++currentMonitor_;
  if (pathMonitor_) pathMonitor_->cancel();
  pathMonitor_.reset();
}

bool PhysicalInterfaceTracker::isMonitoring() const {
  platform::MutexLock lock(lock_);
  return pathMonitor_ != nullptr;
}

void PhysicalInterfaceTracker::handlePathUpdate(const platform::NWPath& path,
                                                std::uint64_t monitorNumber) {
  // Held across the store, so that an update of a replaced monitor cannot land after the first
  // update of its successor.
  platform::MutexLock lock(lock_);
  if (monitorNumber != currentMonitor_) return;
  for (const platform::NWInterface& candidate : path.availableInterfaces) {
    if (!isPhysical(candidate.type)) continue;
    physicalInterface_.store(std::make_shared<const platform::NWInterface>(candidate));
    logger_.info("Physical interface detected: %{public}s (%{public}s)", candidate.name,
                 platform::interfaceTypeName(candidate.type));
    return;
  }
  // Reached when no candidate was physical, including an empty list. Readers holding the earlier
  // interface keep their copy alive.
  logger_.error("No physical interface found");
  physicalInterface_.store(nullptr);
}

}  // namespace forkgate
