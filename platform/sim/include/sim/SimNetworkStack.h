#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Network.h"
#include "sim/SimConnection.h"
#include "sim/SimDispatcher.h"
#include "sim/SimEvents.h"
#include "sim/SimInterfaceAddressList.h"

namespace sim {

class SimNetworkStack;

// A path monitor that reports the paths the test gives to the network stack. It reports only
// while someone holds it: a monitor the system dropped without cancelling falls silent, as one
// that was deallocated would.
class SimPathMonitor : public platform::NWPathMonitor,
                       public std::enable_shared_from_this<SimPathMonitor> {
 public:
  explicit SimPathMonitor(const SimNetworkStack& stack) : stack_(stack) {}

  void setPathUpdateHandler(PathUpdateHandler handler) override { handler_ = std::move(handler); }
  // Reports the current path at once (queued on `queue`) when the stack has one.
  void start(platform::DispatchQueue& queue) override;
  void cancel() override { cancelled_ = true; }

  bool isStarted() const { return queue_ != nullptr; }
  bool isCancelled() const { return cancelled_; }
  // Queues the path for the handler, unless the monitor is not started or cancelled; a monitor
  // cancelled or released before the report runs does not deliver it, unless the stack lets
  // reports already queued through a cancel.
  void report(const platform::NWPath& path);

 private:
  const SimNetworkStack& stack_;
  PathUpdateHandler handler_;
  std::shared_ptr<SimQueue> queue_;
  bool cancelled_ = false;
};

// Path monitors and outgoing connections. Interface types in reported paths come from the
// interface list, by name.
class SimNetworkStack : public platform::NetworkStack {
 public:
  SimNetworkStack(SimDispatcher& dispatcher, SimEventLog& events,
                  const SimInterfaceAddressList& interfaces)
      : dispatcher_(dispatcher), events_(events), interfaces_(interfaces) {}

  std::shared_ptr<platform::NWPathMonitor> makePathMonitor() override;
  // The connection is attributed to the current flow context of the dispatcher.
  std::shared_ptr<platform::NWConnection> makeConnection(
      platform::NWEndpoint::Host host, platform::NWEndpoint::Port port,
      platform::NWParameters parameters) override;

  // The path every new monitor reports first, once started; absent: new monitors stay silent
  // until the next reportPath.
  void setInitialPath(std::optional<std::vector<std::string>> interfaceNames);
  // Makes this the current path and reports it to every started monitor that is not cancelled.
  void reportPath(const std::vector<std::string>& interfaceNames);
  platform::NWPath pathOf(const std::vector<std::string>& interfaceNames) const;
  const std::optional<platform::NWPath>& currentPath() const { return currentPath_; }
  // While set, a report queued before its monitor was cancelled still reaches the handler, as
  // work already on a real queue may run after the cancel (a released monitor stays silent).
  void setDeliversQueuedReportsAfterCancel(bool delivers) { deliversAfterCancel_ = delivers; }
  bool deliversQueuedReportsAfterCancel() const { return deliversAfterCancel_; }

  // The monitors that still exist, in order of creation, and how many were ever made.
  std::vector<std::shared_ptr<SimPathMonitor>> liveMonitors() const;
  std::size_t createdMonitorCount() const { return monitors_.size(); }
  // Every connection made, in order of creation; the stack keeps them all.
  const std::vector<std::shared_ptr<SimConnection>>& connections() const { return connections_; }
  // Lets go of the cancelled connections, which nothing can drive any more, so that a run of
  // many flows keeps only the live ones; they leave connections() and connectionForFlow().
  void forgetCancelledConnections();
  // The latest connection made for this flow, or null.
  std::shared_ptr<SimConnection> connectionForFlow(const std::string& flowId) const;

 private:
  SimDispatcher& dispatcher_;
  SimEventLog& events_;
  const SimInterfaceAddressList& interfaces_;
  std::optional<platform::NWPath> currentPath_;
  bool deliversAfterCancel_ = false;
  std::vector<std::weak_ptr<SimPathMonitor>> monitors_;
  std::vector<std::shared_ptr<SimConnection>> connections_;
};

}  // namespace sim
