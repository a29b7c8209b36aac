#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ActivityLogEntryIPC.h"
#include "core/BundleIdSet.h"
#include "platform/Log.h"
#include "platform/Mutex.h"

namespace forkgate {

// The one object through which the proxy tells the filter what to kill: the VPN-routed
// (monitored) and blocked applications, the VPN state and fallback, and which child processes
// belong to which application. The filter leaves the records of its kills here for the proxy's
// activity log. Every operation takes the lock once and logs only after releasing it.
class FlowKillCoordinator {
 public:
  static FlowKillCoordinator& shared();

  FlowKillCoordinator(const FlowKillCoordinator&) = delete;
  FlowKillCoordinator& operator=(const FlowKillCoordinator&) = delete;

  void registerChildProcess(const std::string& childBundleId, const std::string& parentBundleId)
      EXCLUDES(lock);
  void updateMonitoredApps(BundleIdSet vpnRoutedBundleIds) EXCLUDES(lock);
  void updateBlockedApps(BundleIdSet blockedBundleIds) EXCLUDES(lock);
  void updateVpnState(bool isConnected, const std::string& fallback) EXCLUDES(lock);
  void resetState() EXCLUDES(lock);

  [[nodiscard]] bool hasReceivedState() const EXCLUDES(lock);
  [[nodiscard]] bool shouldMonitorFlow(std::string_view bundleId) const EXCLUDES(lock);
  [[nodiscard]] bool shouldBlockFlow(std::string_view bundleId) const EXCLUDES(lock);
  [[nodiscard]] bool shouldBlockForVpnFallback(std::string_view bundleId) const EXCLUDES(lock);
  // The VPN state the proxy last pushed (true before it pushed any), which the records of killed
  // flows carry.
  [[nodiscard]] bool vpnConnected() const EXCLUDES(lock);

  void recordQuicBlock(ActivityLogEntryIPC entry) EXCLUDES(lock);
  [[nodiscard]] std::vector<ActivityLogEntryIPC> drainQuicBlocks() EXCLUDES(lock);

  // Everything the coordinator holds, taken at one moment, for state dumps.
  struct StateSnapshot {
    std::vector<std::string> monitored;  // sorted
    std::vector<std::string> blocked;    // sorted
    bool vpnConnected = true;
    std::string vpnFallback;
    bool initialized = false;
    std::map<std::string, std::string> childToParent;
    std::size_t pendingRecords = 0;
  };
  [[nodiscard]] StateSnapshot snapshot() const EXCLUDES(lock);

  // Killed-flow records kept while no activity-log write collects them; older ones are dropped
  // first, since the activity log keeps no more than this many after a drain anyway.
  static constexpr std::size_t maxPendingQuicBlocks = 500;

  // The built-in child-to-parent table, copied into every new coordinator.
  static const std::vector<std::pair<std::string, std::string>>& knownXpcMappings();

 private:
  // Sets are replaced as whole immutable values, so an update can compare the old and the new
  // set, and free the old one, after the lock is released.
  using SharedBundleIdSet = std::shared_ptr<const BundleIdSet>;
  using ChildToParentMap =
      std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>>;

  FlowKillCoordinator();
  friend class FlowKillCoordinatorTestAccess;

  // The result refers into `childToParentMap` or to `bundleId`.
  [[nodiscard]] std::string_view resolveChildMapping(std::string_view bundleId) const
      REQUIRES(lock);
  // Stores `replacement` in the set `field` names and logs what changed with `format`.
  void replaceSet(SharedBundleIdSet FlowKillCoordinator::*field, BundleIdSet replacement,
                  platform::LogFormatFor<long, long, long> format) EXCLUDES(lock);

  const platform::Logger logger;
  mutable platform::Mutex lock;
  SharedBundleIdSet monitoredBundleIds GUARDED_BY(lock);
  SharedBundleIdSet blockedBundleIds GUARDED_BY(lock);
  bool isVpnConnected GUARDED_BY(lock) = true;
  std::string vpnFallback GUARDED_BY(lock) = "allow";
  bool isStateInitialized GUARDED_BY(lock) = false;
  std::deque<ActivityLogEntryIPC> pendingQuicBlocks GUARDED_BY(lock);
  ChildToParentMap childToParentMap GUARDED_BY(lock);
};

}  // namespace forkgate
