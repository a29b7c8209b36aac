// The four entry points through which the system drives the provider: start, stop, sleep and
// wake, each in its fixed order.
#include <memory>
#include <utility>
#include <vector>

#include "core/FlowKillCoordinator.h"
#include "direct/ProxySession.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

namespace {

// The applications the filter watches at start: every rule that is not "direct". Blocked
// applications stay in; the rules-change handler computes its own set without them.
BundleIdSet monitoredAtStart(const RoutingTable& table) {
  BundleIdSet monitored;
  for (const auto& [bundleId, decision] : table.routingRules) {
    if (decision != "direct") monitored.insert(bundleId);
  }
  return monitored;
}

}  // namespace

void TransparentProxyProvider::startProxy(std::optional<platform::PlistDictionary> /*options*/,
                                          StartCompletion completion) {
  {
    platform::MutexLock control(controlLock_);
    isStopped_ = false;
    logger_.info("startProxy() called (invocation #%ld)", ++startProxyCount_);
    logger_.info("Starting transparent proxy...");
    hasLoggedFirstFlow_ = false;

    loadRoutingRules();
    loadRulesFromSharedFile();
    const std::shared_ptr<const RoutingTable> table = routingTable_.load();
    logger_.debug("Initial rules after startProxy load (%ld rules):", table->routingRules.size());
    for (const auto& [bundleId, decision] : table->routingRules) {
      logger_.debug("Startup rule: %{public}s -> %{public}s", bundleId, decision);
    }

    registerForRulesChangedNotification();
    discoverVpnClients();
    FlowKillCoordinator::shared().updateMonitoredApps(monitoredAtStart(*table));
    startPathMonitor();
  }

  // The system's answer ends the start: its completion is the only caller of the start's
  // completion, which it calls whether or not the provider still exists.
  setTunnelNetworkSettings(
      createProxySettings(), [weakSelf = weak_from_this(), completion = std::move(completion)](
                                 std::optional<platform::Error> error) {
        std::shared_ptr<TransparentProxyProvider> self = weakSelf.lock();
        if (error) {
          if (self) {
            self->logger_.error("Failed to set proxy settings: %s", error->localizedDescription);
          }
          completion(std::move(error));
          return;
        }
        if (self) {
          self->logger_.info("Transparent proxy started with %ld rules",
                             self->routingTable_.load()->routingRules.size());
        }
        completion(std::nullopt);
      });
}

void TransparentProxyProvider::stopProxy(platform::NEProviderStopReason reason,
                                         std::function<void()> completion) {
  logger_.info("[STOP] stopProxy() entered, reason: %ld", reason);
  // Before the control lock: the removal waits for a delivery under way, which may be waiting
  // for that lock. Once it returns no handler starts any more, and the one that ran is done.
  rulesChangedObservation_.remove();
  logger_.info("[STOP] Darwin observer removed");
  {
    platform::MutexLock control(controlLock_);
    isStopped_ = true;
    const std::vector<SessionRegistry::Entry> sessions = sessions_.takeAll();
    logger_.info("[STOP] Collected %ld sessions to cancel", sessions.size());
    for (const SessionRegistry::Entry& entry : sessions) entry.session->cancel();
    logger_.info("[STOP] All sessions cancelled");

    physicalInterfaceTracker_->stopMonitoring();
    FlowKillCoordinator::shared().resetState();
    logger_.info("[STOP] Coordinator state reset — filter now fail-open");
  }
  completion();
  logger_.info("[STOP] stopProxy() completionHandler called — shutdown complete");
}

void TransparentProxyProvider::sleep(std::function<void()> completion) {
  logger_.info("System sleeping...");
  completion();
}

void TransparentProxyProvider::wake() {
  platform::MutexLock control(controlLock_);
  logger_.info("System waking...");
  // A stopped proxy holds no monitor and has left the filter fail-open; a wake must not bring
  // either back before the next start.
  if (isStopped_) return;
  loadRoutingRules();
  discoverVpnClients();
  processCache_.clear();
  startPathMonitor();
}

}  // namespace forkgate
