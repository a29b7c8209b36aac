#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/ActivityLogEntryIPC.h"
#include "core/BundleIdSet.h"
#include "platform/Log.h"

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

  void registerChildProcess(const std::string& childBundleId, const std::string& parentBundleId);
  void updateMonitoredApps(BundleIdSet vpnRoutedBundleIds);
  void updateBlockedApps(BundleIdSet blockedBundleIds);
  void updateVpnState(bool isConnected, const std::string& fallback);
  void resetState();

  bool hasReceivedState() const;
  bool shouldMonitorFlow(std::string_view bundleId) const;
  bool shouldBlockFlow(std::string_view bundleId) const;
  bool shouldBlockForVpnFallback(std::string_view bundleId) const;

  void recordQuicBlock(ActivityLogEntryIPC entry);
  std::vector<ActivityLogEntryIPC> drainQuicBlocks();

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
  StateSnapshot snapshot() const;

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

  // Call with `lock` held; the result refers into `childToParentMap` or to `bundleId`.
  std::string_view resolveChildMapping(std::string_view bundleId) const;
  // Stores `replacement` in `field` and logs what changed with `format`.
  void replaceSet(SharedBundleIdSet& field, BundleIdSet replacement,
                  platform::LogFormatFor<long, long, long> format);

  const platform::Logger logger;
  mutable std::mutex lock;
  SharedBundleIdSet monitoredBundleIds;
  SharedBundleIdSet blockedBundleIds;
  bool isVpnConnected = true;
  std::string vpnFallback = "allow";
  bool isStateInitialized = false;
  std::deque<ActivityLogEntryIPC> pendingQuicBlocks;
  ChildToParentMap childToParentMap;
};

}  // namespace forkgate
