#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Extension/FlowKillCoordinator.h"
#include "Extension/FlowKillFilterProvider.h"
#include "Extension/ProcessUtils.h"
#include "platform/Process.h"

namespace forkgate {

namespace {

// A walk that finds no monitored or blocked application within this many ancestors gives up;
// applications rarely nest their helpers deeper, and every step costs system calls.
constexpr int maxProcessTreeAncestors = 5;

// The bound the bundle lookup reads executable paths with; the log shows what it saw.
constexpr std::uint32_t executablePathBufferSize = 1024;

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

  const std::optional<std::int32_t> pid = ProcessUtils::pidFromAuditToken(*auditToken);
  if (!pid) {
    logger.debug("auditToken parse failed, size=%ld", static_cast<long>(auditToken->size()));
    return std::nullopt;
  }

  const auto remember = [&](std::string bundleId) {
    cacheProcessResult(*auditToken, bundleId);
    return std::optional<std::string>(std::move(bundleId));
  };
  std::optional<std::string> ownBundleId = ProcessUtils::getBundleIdForPid(*pid);
  if (ownBundleId && isOfInterest(*ownBundleId)) return remember(std::move(*ownBundleId));
  if (std::optional<std::string> ancestor = resolveViaProcessTree(*pid)) {
    const std::string child = ownBundleId ? *ownBundleId : "pid:" + std::to_string(*pid);
    logger.debug("Resolved %{public}s -> %{public}s via process tree", child, *ancestor);
    return remember(std::move(*ancestor));
  }
  if (ownBundleId) return remember(std::move(*ownBundleId));

  // Failures are not cached: the next flow of the process tries again.
  std::array<char, executablePathBufferSize> path{};
  const bool hasPath = platform::proc_pidpath(*pid, path.data(), executablePathBufferSize) >= 1;
  const std::string_view pathText =
      hasPath ? std::string_view(path.data(), strnlen(path.data(), path.size()))
              : std::string_view("<no path>");
  logger.debug("pid=%d path=%{public}s bundleId=nil", *pid, pathText);
  return std::nullopt;
}

std::optional<std::string> FlowKillFilterProvider::resolveViaProcessTree(std::int32_t pid) {
  std::int32_t current = pid;
  for (int ancestor = 0; ancestor < maxProcessTreeAncestors; ++ancestor) {
    const std::int32_t parent = ProcessUtils::getParentPid(current);
    if (parent < 2) return std::nullopt;
    std::optional<std::string> parentBundleId = ProcessUtils::getBundleIdForPid(parent);
    if (parentBundleId && isOfInterest(*parentBundleId)) return parentBundleId;
    current = parent;
  }
  return std::nullopt;
}

void FlowKillFilterProvider::cacheProcessResult(const platform::Data& auditToken,
                                                std::string bundleId) {
  processCache.store(auditToken, std::move(bundleId));
}

}  // namespace forkgate
