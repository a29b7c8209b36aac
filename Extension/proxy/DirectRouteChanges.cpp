/*
 * Works out which applications moved onto or off the direct route between two rule tables. The
 * first loop walks the old rules and the second the new ones, each looking up the other side
 * through effectiveDecision, so an application with a rule in only one table is still compared.
 * One with a rule in neither is not looked at. The last two loops only log.
 */
#include "proxy/DirectRouteChanges.h"

namespace forkgate {

namespace {

constexpr const char* direct = "direct";

// The result refers into `rules` or to `defaultDecision` itself, so it is valid only while both
// exist unchanged.
const std::string& effectiveDecision(const RoutingRules& rules, const std::string& bundleId,
                                     const std::string& defaultDecision) {
  const std::string* decision = rules.find(bundleId);
  return decision ? *decision : defaultDecision;
}

}  // namespace

DirectRouteChanges compareDirectRoutes(const RoutingRules& oldRules, const RoutingRules& newRules,
                                       const std::string& defaultDecision,
                                       const platform::Logger& logger) {
  DirectRouteChanges changes;
  for (const auto& [bundleId, oldDecision] : oldRules) {
    const std::string& newDecision = effectiveDecision(newRules, bundleId, defaultDecision);
    logger.debug("Comparing %{public}s: old=%{public}s new=%{public}s", bundleId, oldDecision,
                 newDecision);
    // Only "direct" matters here: a move between two other decisions lands in neither set. A
    // "direct" rule that was removed under a default of "vpn" counts as having left.
    if (oldDecision == direct && newDecision != direct) {
      changes.leftDirect.insert(bundleId);
      logger.debug("CHANGE direct->vpn: %{public}s", bundleId);
    } else if (oldDecision != direct && newDecision == direct && !newRules.contains(bundleId)) {
      // The rule went away and the default carries the application direct now.
      changes.becameDirect.insert(bundleId);
      logger.debug("CHANGE vpn->direct: %{public}s", bundleId);
    }
  }
  for (const auto& [bundleId, newDecision] : newRules) {
    const std::string& oldDecision = effectiveDecision(oldRules, bundleId, defaultDecision);
    // With a default of "direct", a new "direct" rule is no change, since the old side already
    // reads "direct". The contains tests in both loops keep a change from being reported twice.
    if (oldDecision != direct && newDecision == direct) {
      changes.becameDirect.insert(bundleId);
      logger.debug("CHANGE vpn->direct: %{public}s", bundleId);
    } else if (oldDecision == direct && newDecision != direct && !oldRules.contains(bundleId)) {
      // Carried direct by the default until now, routed elsewhere by its new rule.
      changes.leftDirect.insert(bundleId);
      logger.debug("CHANGE direct->vpn: %{public}s", bundleId);
    }
  }
  for (const auto& [bundleId, newDecision] : newRules) {
    if (!oldRules.contains(bundleId)) {
      logger.debug("NEW rule appeared: %{public}s -> %{public}s", bundleId, newDecision);
    }
  }
  for (const auto& [bundleId, oldDecision] : oldRules) {
    if (!newRules.contains(bundleId)) {
      logger.debug("REMOVED rule: %{public}s was %{public}s", bundleId, oldDecision);
    }
  }
  logger.debug("changedBundleIds count (direct->vpn): %ld", changes.leftDirect.size());
  return changes;
}

}  // namespace forkgate
