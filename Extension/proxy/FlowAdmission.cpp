// The first step of every new flow: what the proxy must never touch goes by, the rest is
// attributed to its application and dispatched by protocol.
#include <cstdio>

#include "core/FlowKillCoordinator.h"
#include "identity/ProcessUtils.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

bool TransparentProxyProvider::handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) {
  const platform::NEFlowMetaData& metaData = flow->metaData();
  const std::string& signingIdentifier = metaData.sourceAppSigningIdentifier;

  // Noted before any test, so the first flow after a start shows even when it is declined.
  if (!hasLoggedFirstFlow_.load(std::memory_order_relaxed) && !hasLoggedFirstFlow_.exchange(true)) {
    char secondsSince1970[32];
    std::snprintf(secondsSince1970, sizeof secondsSince1970, "%.3f",
                  platform::currentDate().timeIntervalSince1970());
    logger_.debug("First flow handled at %s app=%s", std::string_view(secondsSince1970),
                  signingIdentifier);
  }

  const std::optional<platform::Data>& auditToken = metaData.sourceAppAuditToken;
  if (isSystemProcess(signingIdentifier, auditToken)) return false;
  if (isProtectedVpnClient(signingIdentifier)) {
    logger_.debug("Protected VPN client, passing through: %s", signingIdentifier);
    return false;
  }

  const std::string bundleId = resolveParentBundleId(signingIdentifier, auditToken);
  registerChildMappingIfNeeded(bundleId, auditToken);

  if (auto tcpFlow = std::dynamic_pointer_cast<platform::NEAppProxyTCPFlow>(flow)) {
    return handleTCPFlow(std::move(tcpFlow));
  }
  if (auto udpFlow = std::dynamic_pointer_cast<platform::NEAppProxyUDPFlow>(flow)) {
    return handleUDPFlow(std::move(udpFlow), bundleId);
  }
  return false;
}

void TransparentProxyProvider::registerChildMappingIfNeeded(
    const std::string& resolvedBundleId, const std::optional<platform::Data>& auditToken) {
  if (!auditToken) return;
  const std::optional<std::int32_t> pid = ProcessUtils::pidFromAuditToken(*auditToken);
  if (!pid) return;
  const std::optional<std::string> ownBundleId = ProcessUtils::getBundleIdForPid(*pid);
  if (!ownBundleId || *ownBundleId == resolvedBundleId) return;
  FlowKillCoordinator::shared().registerChildProcess(*ownBundleId, resolvedBundleId);
}

bool TransparentProxyProvider::handleUDPFlow(std::shared_ptr<platform::NEAppProxyUDPFlow> /*flow*/,
                                             const std::string& /*bundleId*/) {
  return false;
}

}  // namespace forkgate
