#include "core/FlowKillCoordinator.h"

#include <algorithm>
#include <iterator>

namespace forkgate {

FlowKillCoordinator& FlowKillCoordinator::shared() {
  // Created on first use and never destroyed: providers may still ask it while the process
  // exits.
  static FlowKillCoordinator* const instance = new FlowKillCoordinator();
  return *instance;
}

const std::vector<std::pair<std::string, std::string>>& FlowKillCoordinator::knownXpcMappings() {
  static const auto* const mappings = new std::vector<std::pair<std::string, std::string>>{
      {"com.apple.WebKit.Networking", "com.apple.Safari"},
      {"com.apple.WebKit.WebContent", "com.apple.Safari"},
      {"com.apple.WebKit.GPU", "com.apple.Safari"},
      {"com.apple.Safari.SearchHelper", "com.apple.Safari"},
  };
  return *mappings;
}

// Both set pointers start on one shared empty set and are never null, so queries dereference them
// unchecked. The monitored pointer must be declared before the blocked one, which copies it.
FlowKillCoordinator::FlowKillCoordinator()
    : logger("io.veltrow.Forkgate.Extension", "FlowKillCoordinator"),
      monitoredBundleIds(std::make_shared<const BundleIdSet>()),
      blockedBundleIds(monitoredBundleIds),
      childToParentMap(knownXpcMappings().begin(), knownXpcMappings().end()) {}

// Takes one exact lookup step: com.apple.WebKit.GPU becomes com.apple.Safari, and a parent that is
// itself a registered child is not followed further. The view may point into the map, where a new
// registration can overwrite the string, so it must be used before the lock is released.
std::string_view FlowKillCoordinator::resolveChildMapping(std::string_view bundleId) const {
  const auto parent = childToParentMap.find(bundleId);
  return parent == childToParentMap.end() ? bundleId : std::string_view(parent->second);
}

void FlowKillCoordinator::registerChildProcess(const std::string& childBundleId,
                                               const std::string& parentBundleId) {
  bool isNew = false;
  {
    platform::MutexLock guard(lock);
    // An existing child gets the new parent, but second is true only for a new key, so a changed
    // parent is not logged.
    isNew = childToParentMap.insert_or_assign(childBundleId, parentBundleId).second;
  }
  if (isNew) {
    logger.debug("Registered child mapping: %{public}s -> %{public}s", childBundleId,
                 parentBundleId);
  }
}

void FlowKillCoordinator::replaceSet(SharedBundleIdSet FlowKillCoordinator::*field,
                                     BundleIdSet replacement,
                                     platform::LogFormatFor<long, long, long> format) {
  // The new set is allocated before locking, which leaves only a pointer exchange inside the lock.
  SharedBundleIdSet updated = std::make_shared<const BundleIdSet>(std::move(replacement));
  SharedBundleIdSet previous;
  {
    platform::MutexLock guard(lock);
    previous = std::exchange(this->*field, updated);
  }
  // Counts compare exact text: going from {a, b} to {b, c, d} logs +2 -1 total=3, and an equal
  // replacement logs nothing.
  const long added = static_cast<long>(updated->countMissingFrom(*previous));
  const long removed = static_cast<long>(previous->countMissingFrom(*updated));
  if (added != 0 || removed != 0) {
    logger.info(format, added, removed, static_cast<long>(updated->size()));
  }
}

// The given set replaces the old one rather than adding to it, so an application left out is no
// longer monitored.
void FlowKillCoordinator::updateMonitoredApps(BundleIdSet vpnRoutedBundleIds) {
  replaceSet(&FlowKillCoordinator::monitoredBundleIds, std::move(vpnRoutedBundleIds),
             "Monitoring updated: +%ld -%ld total=%ld");
}

void FlowKillCoordinator::updateBlockedApps(BundleIdSet blockedBundleIds) {
  replaceSet(&FlowKillCoordinator::blockedBundleIds, std::move(blockedBundleIds),
             "Blocked apps updated: +%ld -%ld total=%ld");
}

void FlowKillCoordinator::updateVpnState(bool isConnected, const std::string& fallback) {
  bool wasInitialized = false;
  {
    platform::MutexLock guard(lock);
    // The flag is read before it is set, so the log can mark the first update. Connection and
    // fallback change under the same lock, so no query sees a new value of one with an old value
    // of the other.
    wasInitialized = isStateInitialized;
    isVpnConnected = isConnected;
    vpnFallback = fallback;
    isStateInitialized = true;
  }
  logger.info("VPN state updated: connected=%{bool}d fallback=%s firstInit=%{bool}d", isConnected,
              fallback, !wasInitialized);
}

// Restores the starting values but leaves childToParentMap alone, so registered child processes
// survive a reset.
void FlowKillCoordinator::resetState() {
  // The old sets and records are freed after the lock is released, not inside it.
  const SharedBundleIdSet empty = std::make_shared<const BundleIdSet>();
  SharedBundleIdSet previousMonitored;
  SharedBundleIdSet previousBlocked;
  std::deque<ActivityLogEntryIPC> droppedRecords;
  {
    platform::MutexLock guard(lock);
    previousMonitored = std::exchange(monitoredBundleIds, empty);
    previousBlocked = std::exchange(blockedBundleIds, empty);
    // Connected with fallback "allow" keeps shouldBlockForVpnFallback false until the next
    // updateVpnState.
    isVpnConnected = true;
    vpnFallback = "allow";
    isStateInitialized = false;
    droppedRecords.swap(pendingQuicBlocks);
  }
  logger.info("Coordinator state reset (proxy stopped)");
}

bool FlowKillCoordinator::hasReceivedState() const {
  platform::MutexLock guard(lock);
  return isStateInitialized;
}

bool FlowKillCoordinator::shouldMonitorFlow(std::string_view bundleId) const {
  platform::MutexLock guard(lock);
  // Mapping comes before the family match, so com.apple.WebKit.GPU matches when the set holds
  // com.apple.Safari or com.apple. Its own identifier is no longer tried: a set holding only
  // com.apple.WebKit.GPU does not match it.
  return monitoredBundleIds->matches(resolveChildMapping(bundleId));
}

bool FlowKillCoordinator::shouldBlockFlow(std::string_view bundleId) const {
  platform::MutexLock guard(lock);
  return blockedBundleIds->matches(resolveChildMapping(bundleId));
}

bool FlowKillCoordinator::shouldBlockForVpnFallback(std::string_view bundleId) const {
  platform::MutexLock guard(lock);
  if (isVpnConnected) return false;
  // The comparison is exact, so any fallback text other than "block" lets the flow through.
  if (vpnFallback != "block") return false;
  return monitoredBundleIds->matches(resolveChildMapping(bundleId));
}

void FlowKillCoordinator::recordQuicBlock(ActivityLogEntryIPC entry) {
  platform::MutexLock guard(lock);
  pendingQuicBlocks.push_back(std::move(entry));
  // The queue grows by one record per call, so dropping one is enough to hold the limit: the 501st
  // record pushes out the oldest.
  if (pendingQuicBlocks.size() > maxPendingQuicBlocks) pendingQuicBlocks.pop_front();
}

std::vector<ActivityLogEntryIPC> FlowKillCoordinator::drainQuicBlocks() {
  std::deque<ActivityLogEntryIPC> taken;
  {
    platform::MutexLock guard(lock);
    // The swap empties the queue in constant time, so each record goes to one drain only, and the
    // moves into the vector happen outside the lock, oldest first.
    taken.swap(pendingQuicBlocks);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

namespace {

// The hash set has no stable order; sorting makes two dumps of the same state list members alike.
std::vector<std::string> sortedMembers(const BundleIdSet& set) {
  std::vector<std::string> members(set.begin(), set.end());
  std::sort(members.begin(), members.end());
  return members;
}

}  // namespace

bool FlowKillCoordinator::vpnConnected() const {
  platform::MutexLock guard(lock);
  return isVpnConnected;
}

FlowKillCoordinator::StateSnapshot FlowKillCoordinator::snapshot() const {
  StateSnapshot state;
  SharedBundleIdSet monitored;
  SharedBundleIdSet blocked;
  {
    // Copying the shared pointers is cheap and keeps these sets alive even if replaceSet swaps in
    // others right afterwards. The mappings and fallback are changed in place, so they must be
    // copied while locked.
    platform::MutexLock guard(lock);
    monitored = monitoredBundleIds;
    blocked = blockedBundleIds;
    state.vpnConnected = isVpnConnected;
    state.vpnFallback = vpnFallback;
    state.initialized = isStateInitialized;
    state.childToParent.insert(childToParentMap.begin(), childToParentMap.end());
    state.pendingRecords = pendingQuicBlocks.size();
  }
  // The sets are immutable values: sorting their copies needs no lock.
  state.monitored = sortedMembers(*monitored);
  state.blocked = sortedMembers(*blocked);
  return state;
}

}  // namespace forkgate
