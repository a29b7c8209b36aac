/*
 * Creates path monitors and connections and feeds path changes to the monitors. Monitors are held
 * weakly, so the stack does not keep them alive; connections are held strongly until
 * forgetCancelledConnections drops the cancelled ones. A new path is stored first and then queued
 * to each live monitor on the queue it was started with.
 */
#include "sim/SimNetworkStack.h"

namespace sim {

void SimPathMonitor::start(platform::DispatchQueue& queue) {
  queue_ = retainQueue(queue);
  // A path already known is reported on start, but report drops it when no handler is set, so the
  // handler must be set before.
  if (stack_.currentPath()) report(*stack_.currentPath());
}

void SimPathMonitor::report(const platform::NWPath& path) {
  if (!queue_ || cancelled_ || !handler_) return;
  // The path is copied and the monitor held weakly, so a queued report stays valid after a later
  // path change and does not prolong the monitor's life.
  queue_->async([monitor = weak_from_this(), path] {
    std::shared_ptr<SimPathMonitor> alive = monitor.lock();
    // Cancellation can happen between queueing and running, so it is tested again here; the
    // stack's setting can let such late reports through.
    if (alive && (!alive->cancelled_ || alive->stack_.deliversQueuedReportsAfterCancel())) {
      alive->handler_(path);
    }
  });
}

std::shared_ptr<platform::NWPathMonitor> SimNetworkStack::makePathMonitor() {
  auto monitor = std::make_shared<SimPathMonitor>(*this);
  monitors_.push_back(monitor);
  return monitor;
}

std::shared_ptr<platform::NWConnection> SimNetworkStack::makeConnection(
    platform::NWEndpoint::Host host, platform::NWEndpoint::Port port,
    platform::NWParameters parameters) {
  auto connection =
      std::make_shared<SimConnection>(dispatcher_, events_, std::move(host), port,
                                      std::move(parameters), dispatcher_.currentFlowContext());
  connections_.push_back(connection);
  return connection;
}

platform::NWPath SimNetworkStack::pathOf(const std::vector<std::string>& interfaceNames) const {
  platform::NWPath path;
  for (const std::string& name : interfaceNames) {
    path.availableInterfaces.push_back(platform::NWInterface{name, interfaces_.typeOf(name)});
  }
  return path;
}

void SimNetworkStack::setInitialPath(std::optional<std::vector<std::string>> interfaceNames) {
  if (interfaceNames) {
    currentPath_ = pathOf(*interfaceNames);
  } else {
    currentPath_.reset();
  }
}

void SimNetworkStack::reportPath(const std::vector<std::string>& interfaceNames) {
  currentPath_ = pathOf(interfaceNames);
  // The returned vector owns the monitors, so none is destroyed during the loop.
  for (const std::shared_ptr<SimPathMonitor>& monitor : liveMonitors()) {
    monitor->report(*currentPath_);
  }
}

std::vector<std::shared_ptr<SimPathMonitor>> SimNetworkStack::liveMonitors() const {
  std::vector<std::shared_ptr<SimPathMonitor>> live;
  for (const std::weak_ptr<SimPathMonitor>& monitor : monitors_) {
    if (auto alive = monitor.lock()) live.push_back(std::move(alive));
  }
  return live;
}

void SimNetworkStack::forgetCancelledConnections() {
  std::erase_if(connections_, [](const std::shared_ptr<SimConnection>& connection) {
    return connection->isCancelled();
  });
}

std::shared_ptr<SimConnection> SimNetworkStack::connectionForFlow(const std::string& flowId) const {
  // The search runs from the newest connection back, so when several share a flow id the latest is
  // returned.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if ((*it)->flowId() == flowId) return *it;
  }
  return nullptr;
}

}  // namespace sim
