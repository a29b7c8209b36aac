#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "direct/FlowRefusal.h"
#include "direct/ProxySession.h"
#include "direct/SessionRegistry.h"
#include "platform/Network.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

namespace {

// One sequence for the whole process, shared by every provider instance: session numbers never
// repeat, also across stops and starts.
std::atomic<std::int64_t> nextSessionId{0};

bool isDecimalNumber(std::string_view piece) {
  if (piece.empty()) return false;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// For the log only: four dot-separated decimal numbers (of any size) read as IPv4, anything
// else with a colon as IPv6, the rest as a name.
const char* hostnameKind(std::string_view hostname) {
  int pieces = 0;
  bool allNumbers = true;
  std::size_t begin = 0;
  while (begin <= hostname.size()) {
    std::size_t end = hostname.find('.', begin);
    if (end == std::string_view::npos) end = hostname.size();
    const std::string_view piece = hostname.substr(begin, end - begin);
    if (!piece.empty()) {
      ++pieces;
      allNumbers = allNumbers && isDecimalNumber(piece);
    }
    begin = end + 1;
  }
  if (pieces == 4 && allNumbers) return "IPv4";
  if (hostname.find(':') != std::string_view::npos) return "IPv6";
  return "hostname";
}

// The flow's identity while it lives: its address.
SessionRegistry::FlowKey flowKeyOf(const platform::NEAppProxyTCPFlow& flow) {
  return static_cast<SessionRegistry::FlowKey>(reinterpret_cast<std::uintptr_t>(&flow));
}

}  // namespace

bool TransparentProxyProvider::proxyTCPFlowDirect(std::shared_ptr<platform::NEAppProxyTCPFlow> flow,
                                                  const std::string& bundleId) {
  // Read first: a stop or a sweep from here on cannot see the session this flow may get.
  const SessionRegistry::Generation admittedUnder = sessions_.generation();

  const std::shared_ptr<platform::NWHostEndpoint> endpoint =
      std::dynamic_pointer_cast<platform::NWHostEndpoint>(flow->remoteEndpoint());
  if (!endpoint) {
    logger_.error("Cannot proxy flow: invalid endpoint, falling back to OS");
    return false;
  }

  // One snapshot serves the check and the binding.
  const std::shared_ptr<const platform::NWInterface> interface = physicalInterface();
  if (!interface) {
    const std::string directFallback = routingTable()->directFallback;
    logger_.debug("Direct fallback triggered: behavior=%{public}s bundleId=%{public}s",
                  directFallback, bundleId);
    if (directFallback != "block") {
      logger_.error("No physical interface, falling back to VPN per fallback setting: %{public}s",
                    bundleId);
      notifyDirectConnectionFailed(bundleId, endpoint->hostname());
      return false;
    }
    logger_.error("No physical interface, BLOCKING direct flow per fallback setting: %{public}s",
                  bundleId);
    openAndCloseFlow(std::move(flow));
    return true;
  }

  platform::NWParameters parameters = platform::NWParameters::tcp();
  parameters.requiredInterface = *interface;
  logger_.debug("Binding to interface: %{public}s", interface->name);
  logger_.debug("Direct proxy binding to %{public}s for %{public}s -> %{public}s:%{public}s",
                interface->name, bundleId, endpoint->hostname(), endpoint->port());
  platform::NWEndpoint::Host host{endpoint->hostname()};
  logger_.debug("remoteEndpoint: %{public}s type=%{public}s interface=%{public}s",
                endpoint->hostname(), hostnameKind(endpoint->hostname()), interface->name);
  const std::optional<platform::NWEndpoint::Port> port =
      platform::NWEndpoint::Port::fromText(endpoint->port());
  if (!port) {
    logger_.error("Invalid port: %s, falling back to OS", endpoint->port());
    return false;
  }

  std::shared_ptr<platform::NWConnection> connection =
      platform::NWConnection::make(std::move(host), *port, std::move(parameters));
  const std::int64_t sessionId = nextSessionId.fetch_add(1, std::memory_order_relaxed) + 1;
  const SessionRegistry::FlowKey flowHash = flowKeyOf(*flow);
  std::shared_ptr<ProxySession> session =
      ProxySession::create(std::move(flow), std::move(connection), logger_, bundleId, sessionId);
  const SessionRegistry::Registration registration = sessions_.insert(
      SessionRegistry::Entry{flowHash, sessionId, bundleId, session}, admittedUnder);
  logger_.debug("Session created: sid=%ld flowHash=%ld bundleId=%{public}s totalSessions=%ld",
                sessionId, flowHash, bundleId, registration.totalSessions);

  session->start([provider = weak_from_this(), flowHash, sessionId, bundleId] {
    std::shared_ptr<TransparentProxyProvider> alive = provider.lock();
    if (!alive) return;
    const std::size_t remaining = alive->sessions_.removeIfHolds(flowHash, sessionId);
    alive->logger_.debug(
        "Session ended: sid=%ld flowHash=%ld bundleId=%{public}s remainingSessions=%ld", sessionId,
        flowHash, bundleId, remaining);
  });

  // A stop or a sweep ran while this flow was on its way and could not end its session.
  switch (registration.missed) {
    case SessionRegistry::Missed::nothing:
      break;
    case SessionRegistry::Missed::stop:
      logger_.debug("sid=%ld Session registered after a stop, cancelling", sessionId);
      session->cancel();
      break;
    case SessionRegistry::Missed::sweep:
      logger_.debug("sid=%ld Session registered after a session sweep, resetting", sessionId);
      session->cancelGracefully();
      break;
  }
  return true;
}

}  // namespace forkgate
