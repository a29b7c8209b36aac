// The route of one TCP flow: declined to the system (through the VPN, or left to the filter to
// kill), or carried directly on the physical interface; every routed flow leaves a record.
#include <string_view>
#include <utility>

#include "control/RecordedPort.h"
#include "core/FlowKillCoordinator.h"
#include "direct/FlowRefusal.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

namespace {

// The endpoint texts of a flow whose remote endpoint is not a host endpoint.
const std::string unknownHost = "unknown";
const std::string unknownPort = "0";

const std::string tcpProtocol = "tcp";
const std::string directRoute = "direct";
const std::string vpnRoute = "vpn";
const std::string blockedRoute = "blocked";

}  // namespace

bool TransparentProxyProvider::handleTCPFlow(std::shared_ptr<platform::NEAppProxyTCPFlow> flow) {
  const platform::NEFlowMetaData& metaData = flow->metaData();
  const std::string bundleId =
      resolveParentBundleId(metaData.sourceAppSigningIdentifier, metaData.sourceAppAuditToken);
  const std::shared_ptr<const RoutingTable> table = routingTable_.load();
  const std::string decision = table->getRoutingDecision(bundleId);

  const std::shared_ptr<platform::NWEndpoint> remote = flow->remoteEndpoint();
  const auto* hostEndpoint = dynamic_cast<const platform::NWHostEndpoint*>(remote.get());
  const std::string& host = hostEndpoint ? hostEndpoint->hostname() : unknownHost;
  const std::string& portText = hostEndpoint ? hostEndpoint->port() : unknownPort;

  // The filter kills only what the coordinator's sets name; a flow it would let live is closed
  // here instead, so that what the log calls blocked never leaves over the physical network.
  auto closeUnlessFilterKills = [&](bool filterKills) {
    if (filterKills) return false;
    recordActivity(bundleId, decision, blockedRoute, std::nullopt, host,
                   recordedPortNumber(portText), tcpProtocol);
    openAndCloseFlow(std::move(flow));
    return true;
  };

  if (decision == "block") {
    logger_.info("BLOCK (filter-enforced): %{public}s TCP -> %{public}s:%s", bundleId, host,
                 portText);
    return closeUnlessFilterKills(FlowKillCoordinator::shared().shouldBlockFlow(bundleId));
  }

  logger_.info("TCP flow: %{public}s, decision: %{public}s", bundleId, decision);
  logger_.debug("  -> %{public}s:%{public}s", host, portText);
  const std::uint16_t port = recordedPortNumber(portText);

  if (decision == "direct") {
    const bool handled = proxyTCPFlowDirect(flow, bundleId);
    const std::shared_ptr<const platform::NWInterface> interface = physicalInterface();
    logger_.debug(
        "DIRECT path: bundleId=%{public}s dest=%{public}s:%{public}s handled=%{bool}d "
        "interface=%{public}s",
        bundleId, host, portText, handled, interface ? std::string_view(interface->name) : "none");
    // Declined, the flow goes the system's way: through the VPN tunnel.
    std::optional<std::string> sourceIp;
    if (!handled) {
      sourceIp = getVpnTunnelIp();
    } else if (interface) {
      sourceIp = getIPForInterface(interface->name);
    }
    recordActivity(bundleId, decision, handled ? directRoute : vpnRoute, std::move(sourceIp), host,
                   port, tcpProtocol);
    return handled;
  }

  const bool vpnConnected = table->isVpnConnected;
  std::optional<std::string> sourceIp;
  if (vpnConnected) {
    sourceIp = getVpnTunnelIp();
  } else if (table->vpnFallback == "block") {
    logger_.error("VPN fallback BLOCK (filter-enforced): %{public}s -> %{public}s:%s", bundleId,
                  host, portText);
    return closeUnlessFilterKills(
        FlowKillCoordinator::shared().shouldBlockForVpnFallback(bundleId));
  } else if (const std::shared_ptr<const platform::NWInterface> interface = physicalInterface()) {
    // With the VPN down the declined flow leaves over the physical network.
    sourceIp = getIPForInterface(interface->name);
  }
  recordActivity(bundleId, decision, vpnConnected ? vpnRoute : directRoute, std::move(sourceIp),
                 host, port, tcpProtocol);
  logger_.debug(
      "VPN path: bundleId=%{public}s dest=%{public}s:%{public}s vpnConnected=%{bool}d (OS "
      "handles)",
      bundleId, host, portText, vpnConnected);
  return false;
}

}  // namespace forkgate
