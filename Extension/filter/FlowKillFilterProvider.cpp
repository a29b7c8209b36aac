#include "filter/FlowKillFilterProvider.h"

#include <string_view>
#include <utility>
#include <vector>

#include "control/RecordedPort.h"
#include "core/ActivityLogEntryIPC.h"
#include "core/FlowKillCoordinator.h"
#include "platform/Network.h"
#include "platform/System.h"

namespace forkgate {

using platform::NEFilterDataVerdict;
using platform::NEFilterFlow;
using platform::NEFilterNewFlowVerdict;
using platform::NWHostEndpoint;

namespace {

// Name lookups of blocked applications stay alive, and of a VPN-routed application's UDP only
// QUIC is killed when the VPN is down. Both are decided on the endpoint's port text as given.
constexpr std::string_view dnsPortText = "53";
constexpr std::string_view quicPortText = "443";
constexpr std::uint16_t quicPort = 443;

// What a socket flow tells about itself; a flow that is no socket flow has none of it.
struct SocketDetails {
  bool isDatagram = false;
  // Only a host endpoint names a host and port; any other kind counts as none.
  std::shared_ptr<const NWHostEndpoint> endpoint;
};

std::optional<SocketDetails> socketDetailsOf(const NEFilterFlow& flow) {
  const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(&flow);
  if (!socketFlow) return std::nullopt;
  return SocketDetails{
      socketFlow->socketType() == platform::SOCK_DGRAM_TYPE,
      std::dynamic_pointer_cast<const NWHostEndpoint>(socketFlow->remoteEndpoint())};
}

// The host endpoint of a UDP flow to port 443, or null for any other flow. The endpoint is only
// fetched for datagram flows, which keeps the per-packet path of TCP flows short.
std::shared_ptr<const NWHostEndpoint> quicEndpointOf(const NEFilterFlow& flow) {
  const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(&flow);
  if (!socketFlow || socketFlow->socketType() != platform::SOCK_DGRAM_TYPE) return nullptr;
  auto endpoint = std::dynamic_pointer_cast<const NWHostEndpoint>(socketFlow->remoteEndpoint());
  return endpoint && endpoint->port() == quicPortText ? endpoint : nullptr;
}

// The record of a killed flow carries the VPN state of the kill, as the coordinator holds it, so
// that the activity log shows a blocked application's kill with the VPN up as such.
ActivityLogEntryIPC killedFlowEntry(const std::string& bundleId, std::string routingDecision,
                                    const NWHostEndpoint& endpoint, std::uint16_t port,
                                    std::string_view protocolType, bool vpnConnected) {
  ActivityLogEntryIPC entry;
  entry.id = platform::randomUUID();
  entry.timestamp = platform::currentDate();
  entry.bundleId = bundleId;
  entry.appName = ActivityLogEntryIPC::appNameFor(bundleId);
  entry.routingDecision = std::move(routingDecision);
  entry.actualRoute = "blocked";
  entry.destinationIp = endpoint.hostname();
  entry.destinationPort = port;
  entry.protocolType = std::string(protocolType);
  entry.isVpnConnected = vpnConnected;
  return entry;
}

// The protocol as log lines show it and as the activity log records it.
struct ProtocolLabel {
  std::string_view logged;
  std::string_view recorded;
};
constexpr ProtocolLabel tcpLabel{"TCP", "tcp"};
constexpr ProtocolLabel udpLabel{"UDP", "udp"};

constexpr std::string_view unknownText = "?";

std::string_view hostTextOf(const SocketDetails& socket) {
  return socket.endpoint ? std::string_view(socket.endpoint->hostname()) : unknownText;
}

std::string_view portTextOf(const SocketDetails& socket) {
  return socket.endpoint ? std::string_view(socket.endpoint->port()) : unknownText;
}

using KillLineFormat =
    platform::LogFormatFor<std::string, std::string_view, std::string_view, std::string_view>;

// Logs the kill of a socket flow, leaves its record for the activity log when the flow names its
// host, and drops it.
NEFilterNewFlowVerdict killSocketFlow(const platform::Logger& logger, KillLineFormat format,
                                      const std::string& bundleId, const SocketDetails& socket,
                                      ProtocolLabel label, std::string routingDecision) {
  logger.info(format, bundleId, label.logged, hostTextOf(socket), portTextOf(socket));
  if (socket.endpoint) {
    FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
    coordinator.recordQuicBlock(killedFlowEntry(
        bundleId, std::move(routingDecision), *socket.endpoint,
        recordedPortNumber(socket.endpoint->port()), label.recorded, coordinator.vpnConnected()));
  }
  return NEFilterNewFlowVerdict::dropVerdict();
}

}  // namespace

FlowKillFilterProvider::FlowKillFilterProvider()
    : logger("io.veltrow.Forkgate.Extension", "FlowKillFilter") {}

void FlowKillFilterProvider::startFilter(
    std::function<void(std::optional<platform::Error>)> completionHandler) {
  logger.info("Filter provider started");
  auto settings = std::make_shared<platform::NEFilterSettings>(
      std::vector<platform::NEFilterRule>{}, platform::NEFilterAction::filterData);
  applySettings(std::move(settings),
                [weakSelf = weak_from_this(), completionHandler = std::move(completionHandler)](
                    std::optional<platform::Error> error) {
                  // The system still gets its answer when the provider is already gone.
                  if (auto self = weakSelf.lock()) self->settingsApplied(error);
                  completionHandler(std::move(error));
                });
}

void FlowKillFilterProvider::settingsApplied(const std::optional<platform::Error>& error) const {
  if (error) {
    logger.error("Failed to apply filter settings: %s", error->localizedDescription);
  } else {
    logger.info("Filter settings applied (default: filterData)");
  }
}

void FlowKillFilterProvider::stopFilter(platform::NEProviderStopReason reason,
                                        std::function<void()> completionHandler) {
  // The cache and the coordinator are left as they are: the proxy owns the routing state.
  logger.info("Filter provider stopped, reason: %ld", static_cast<long>(reason));
  completionHandler();
}

NEFilterNewFlowVerdict FlowKillFilterProvider::handleNewFlow(
    const std::shared_ptr<NEFilterFlow>& flow) {
  const std::optional<std::string> bundleId = resolveAppBundleId(*flow);
  if (!bundleId) {
    logger.debug("handleNewFlow: no bundleId resolved, allowing");
    return NEFilterNewFlowVerdict::allowVerdict();
  }
  // Each question takes the coordinator's lock on its own and sees the state of that moment.
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  if (!coordinator.hasReceivedState() && coordinator.shouldMonitorFlow(*bundleId)) {
    logger.info("DROP (uninitialized): %{public}s", *bundleId);
    return NEFilterNewFlowVerdict::dropVerdict();
  }
  if (coordinator.shouldBlockFlow(*bundleId)) return blockedAppVerdict(*flow, *bundleId);
  if (coordinator.shouldBlockForVpnFallback(*bundleId)) {
    return vpnFallbackVerdict(*flow, *bundleId);
  }
  if (coordinator.shouldMonitorFlow(*bundleId)) {
    logger.debug("MONITORING flow: %{public}s", *bundleId);
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1);
  }
  return NEFilterNewFlowVerdict::allowVerdict();
}

NEFilterNewFlowVerdict FlowKillFilterProvider::blockedAppVerdict(
    const NEFilterFlow& flow, const std::string& bundleId) const {
  const std::optional<SocketDetails> socket = socketDetailsOf(flow);
  if (!socket) {
    logger.info("BLOCK: %{public}s (non-socket flow)", bundleId);
    return NEFilterNewFlowVerdict::dropVerdict();
  }
  ProtocolLabel label = tcpLabel;
  if (socket->isDatagram) {
    if (socket->endpoint && socket->endpoint->port() == dnsPortText) {
      return NEFilterNewFlowVerdict::allowVerdict();
    }
    label = udpLabel;
  }
  return killSocketFlow(logger, "BLOCK: %{public}s %s -> %{public}s:%s", bundleId, *socket, label,
                        "block");
}

NEFilterNewFlowVerdict FlowKillFilterProvider::vpnFallbackVerdict(
    const NEFilterFlow& flow, const std::string& bundleId) const {
  const std::optional<SocketDetails> socket = socketDetailsOf(flow);
  if (!socket) {
    logger.info("VPN BLOCK: %{public}s", bundleId);
    return NEFilterNewFlowVerdict::dropVerdict();
  }
  ProtocolLabel label = tcpLabel;
  if (socket->isDatagram) {
    if (!socket->endpoint || socket->endpoint->port() != quicPortText) {
      return NEFilterNewFlowVerdict::allowVerdict();
    }
    label = udpLabel;
  }
  // Without an endpoint only TCP gets here.
  return killSocketFlow(logger, "VPN BLOCK: %{public}s %s -> %{public}s:%s", bundleId, *socket,
                        label, "vpn");
}

NEFilterDataVerdict FlowKillFilterProvider::handleOutboundData(
    const std::shared_ptr<NEFilterFlow>& flow, std::uint64_t readBytesStartOffset,
    const platform::Data& readBytes) {
  const std::optional<std::string> bundleId = resolveAppBundleId(*flow);
  if (!bundleId) return NEFilterDataVerdict::allowVerdict();
  const long offset = static_cast<long>(readBytesStartOffset);
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  if (coordinator.shouldBlockFlow(*bundleId)) {
    logger.info("BLOCK DROP (existing flow): %{public}s offset=%ld", *bundleId, offset);
    return NEFilterDataVerdict::dropVerdict();
  }
  // The flow's shape is checked first so that only UDP flows to port 443 cost a fourth question.
  if (const auto endpoint = quicEndpointOf(*flow);
      endpoint && coordinator.shouldBlockForVpnFallback(*bundleId)) {
    logger.info("QUIC BLOCK (deferred): %{public}s -> %{public}s:443", *bundleId,
                endpoint->hostname());
    coordinator.recordQuicBlock(killedFlowEntry(*bundleId, "vpn", *endpoint, quicPort,
                                                udpLabel.recorded, coordinator.vpnConnected()));
    return NEFilterDataVerdict::dropVerdict();
  }
  if (coordinator.shouldBlockForVpnFallback(*bundleId)) {
    logger.info("VPN FALLBACK DROP: %{public}s offset=%ld", *bundleId, offset);
    return NEFilterDataVerdict::dropVerdict();
  }
  if (coordinator.shouldMonitorFlow(*bundleId)) {
    return NEFilterDataVerdict::dataVerdict(readBytes.size(), 1);
  }
  logger.info("DROP stale VPN flow: %{public}s offset=%ld", *bundleId, offset);
  return NEFilterDataVerdict::dropVerdict();
}

}  // namespace forkgate
