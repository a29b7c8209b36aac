// The reaction to the rules-changed notification: reload the shared rules file, end the direct
// sessions whose route changed, refresh the filter's sets and flush declined flows.
#include <memory>

#include "core/FlowKillCoordinator.h"
#include "platform/System.h"
#include "proxy/DirectRouteChanges.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

namespace {

// The applications the filter watches for leaving the VPN route: every rule that is not
// "direct", apart from the blocked applications, which the filter kills anyway.
BundleIdSet monitoredApps(const RoutingTable& table) {
  BundleIdSet monitored;
  for (const auto& [bundleId, decision] : table.routingRules) {
    // Any decision other than exactly "direct" counts, "block" included. With rules A=vpn,
    // B=direct, C=vpn and C blocked, the result is {A}.
    if (decision != "direct" && !table.blockedApps.contains(bundleId)) monitored.insert(bundleId);
  }
  return monitored;
}

}  // namespace

void TransparentProxyProvider::registerForRulesChangedNotification() {
  // A strong pointer would let the registration keep the provider alive, so the destructor that
  // removes the registration would never run. The provider must already be owned by a shared_ptr
  // here; otherwise the weak pointer is empty and the handler never runs.
  std::weak_ptr<TransparentProxyProvider> weakSelf = weak_from_this();
  rulesChangedObservation_.observe(platform::currentSystem().notifications(), [weakSelf] {
    if (std::shared_ptr<TransparentProxyProvider> self = weakSelf.lock()) {
      self->handleRulesChangedNotification();
    }
  });
  logger_.info("Registered for Darwin rules-changed notification");
}

void TransparentProxyProvider::handleRulesChangedNotification() {
  // Taken before the reload takes routingTableLoadMutex_, the same order as in
  // replaceRulesAndDefault; the reverse order elsewhere could deadlock.
  platform::MutexLock control(controlLock_);
  if (isStopped_) return;
  logger_.debug("Received rules-changed Darwin notification");
  // Must be read before the reload. Loads publish a new table and leave this one intact, so it
  // stays valid for the comparisons below.
  const std::shared_ptr<const RoutingTable> old = routingTable_.load();
  logger_.debug("Current routingRules.count BEFORE reload: %ld", old->routingRules.size());
  for (const auto& [bundleId, decision] : old->routingRules) {
    logger_.debug("Old rule: %{public}s -> %{public}s", bundleId, decision);
  }

  loadRulesFromSharedFile();
  const std::shared_ptr<const RoutingTable> current = routingTable_.load();
  logger_.debug("Rules identical after reload: %{bool}d",
                current->routingRules == old->routingRules);
  logger_.debug("routingRules.count AFTER reload: %ld", current->routingRules.size());
  logger_.debug("Active proxy sessions at notification time: %ld", sessions_.count());

  killSessionsForChangedRules(old->routingRules, current->routingRules);
  // With A and B blocked before and B and C now, newlyBlocked is {C} and unblocked, further down,
  // is {A}.
  const BundleIdSet newlyBlocked = current->blockedApps.without(old->blockedApps);
  if (!newlyBlocked.empty()) killSessionsForBlockedApps(newlyBlocked);

  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  // The reload sends the filter the VPN state and the blocked set but not this set.
  coordinator.updateMonitoredApps(monitoredApps(*current));
  coordinator.updateBlockedApps(current->blockedApps);

  const BundleIdSet unblocked = old->blockedApps.without(current->blockedApps);
  // A change of rules alone has already had its flush, if it needed one, in
  // killSessionsForChangedRules.
  if (newlyBlocked.empty() && unblocked.empty()) return;
  logger_.info("Block state changed: +%ld blocked, -%ld unblocked", newlyBlocked.size(),
               unblocked.size());
  flushDeclinedFlows();
}

void TransparentProxyProvider::killSessionsForChangedRules(const RoutingRules& oldRules,
                                                           const RoutingRules& newRules) {
  logger_.debug("killSessionsForChangedRules: oldRules=%ld newRules=%ld", oldRules.size(),
                newRules.size());
  // The default comes from the table now published, so this has to run after the reload.
  const DirectRouteChanges changes =
      compareDirectRoutes(oldRules, newRules, routingTable_.load()->defaultDecision, logger_);
  if (changes.leftDirect.empty()) {
    logger_.debug("No direct->vpn rule changes detected, skipping session kill");
  } else {
    sessionKills_.killSessionsLeavingDirect(changes.leftDirect);
  }
  // Flows of these applications were declined to the system before, so no session here carries
  // them and only the flush can reach them.
  if (!changes.becameDirect.empty()) flushDeclinedFlows();
}

void TransparentProxyProvider::killSessionsForBlockedApps(const BundleIdSet& newlyBlocked) {
  sessionKills_.killSessionsForBlockedApps(newlyBlocked);
}

void TransparentProxyProvider::flushDeclinedFlows() {
  declinedFlowFlush_.flushDeclinedFlows(shared_from_this());
}

}  // namespace forkgate
