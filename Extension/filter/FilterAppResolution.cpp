/*
 * Finds the application that a flow is judged by, trying the cache first, then the process's own
 * bundle, then its ancestors. An identifier the filter does not act on is still the answer when no
 * ancestor qualifies. Each identifier found outside the cache is stored under the audit token, so
 * later flows and data batches with that token skip the process queries while the entry lasts.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/FlowKillCoordinator.h"
#include "filter/FlowKillFilterProvider.h"
#include "identity/ProcessUtils.h"

namespace forkgate {

namespace {

// Ancestors are only worth attributing a flow to when the proxy routes them somewhere the filter
// acts on.
bool isOfInterest(const std::string& bundleId) {
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  return coordinator.shouldMonitorFlow(bundleId) || coordinator.shouldBlockFlow(bundleId);
}

}  // namespace

std::optional<std::string> FlowKillFilterProvider::resolveAppBundleId(
    const platform::NEFilterFlow& flow) {
  const std::optional<platform::Data>& auditToken = flow.sourceAppAuditToken();
  if (!auditToken) {
    logger.debug("No auditToken on flow");
    return std::nullopt;
  }
  if (std::optional<std::string> cached = processCache.lookup(*auditToken)) return cached;

  // Empty when the token is not 32 bytes long or its pid word exceeds the int32 range; the size
  // logged below tells the two apart.
  const std::optional<std::int32_t> pid = ProcessUtils::pidFromAuditToken(*auditToken);
  if (!pid) {
    logger.debug("auditToken parse failed, size=%ld", static_cast<long>(auditToken->size()));
    return std::nullopt;
  }

  // The cache gets its copy before the string is moved into the result; the other order would
  // store a moved-from string.
  const auto remember = [&](std::string bundleId) {
    cacheProcessResult(*auditToken, bundleId);
    return std::optional<std::string>(std::move(bundleId));
  };
  std::optional<std::string> ownBundleId = ProcessUtils::getBundleIdForPid(*pid);
  // The process's own identifier wins when it is monitored or blocked, whatever its ancestors are.
  if (ownBundleId && isOfInterest(*ownBundleId)) return remember(std::move(*ownBundleId));
  if (std::optional<std::string> ancestor = resolveViaProcessTree(*pid)) {
    const std::string child = ownBundleId ? *ownBundleId : "pid:" + std::to_string(*pid);
    logger.debug("Resolved %{public}s -> %{public}s via process tree", child, *ancestor);
    return remember(std::move(*ancestor));
  }
  // Storing an identifier of no interest spares the next flow the ancestor walk.
  if (ownBundleId) return remember(std::move(*ownBundleId));

  // Failures are not cached: the next flow of the process tries again.
  const std::optional<std::string> path = ProcessUtils::getExecutablePath(*pid);
  logger.debug("pid=%d path=%{public}s bundleId=nil", *pid,
               path ? std::string_view(*path) : std::string_view("<no path>"));
  return std::nullopt;
}

// Starts at the parent, not at `pid` itself, and gives up early once a parent pid is below 2.
std::optional<std::string> FlowKillFilterProvider::resolveViaProcessTree(std::int32_t pid) {
  return ProcessUtils::findAncestorBundleId(pid, isOfInterest);
}

void FlowKillFilterProvider::cacheProcessResult(const platform::Data& auditToken,
                                                std::string bundleId) {
  processCache.store(auditToken, std::move(bundleId));
}

}  // namespace forkgate
