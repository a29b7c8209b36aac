/*
 * Creates the provider, tells the system which traffic to hand it, and passes small queries on to
 * the objects that hold the state. The settings ask for outbound TCP and UDP with one rule per
 * protocol, setting no host or port. Counts come from the session registry and the activity log.
 */
#include "proxy/TransparentProxyProvider.h"

#include "core/FlowKillCoordinator.h"

namespace forkgate {

namespace {

constexpr const char* tunnelRemoteAddress = "127.0.0.1";

std::shared_ptr<platform::NENetworkRule> outboundRuleForAnyNetwork(
    platform::NENetworkRuleProtocol protocol) {
  auto rule = std::make_shared<platform::NENetworkRule>();
  rule->protocol = protocol;
  rule->direction = platform::NETrafficDirection::outbound;
  return rule;
}

}  // namespace

std::shared_ptr<TransparentProxyProvider> TransparentProxyProvider::create() {
  return std::make_shared<TransparentProxyProvider>(ConstructionKey{});
}

// logger_ is declared before both members in the class, so it is already constructed when they
// receive it; moving its declaration below them would hand them an unconstructed logger.
TransparentProxyProvider::TransparentProxyProvider(ConstructionKey)
    : activityLog_(ActivityLogStore::create(FlowKillCoordinator::shared(), logger_)),
      physicalInterfaceTracker_(PhysicalInterfaceTracker::create(logger_)) {}

void TransparentProxyProvider::startPathMonitor() { physicalInterfaceTracker_->startMonitoring(); }

std::size_t TransparentProxyProvider::activeSessionCount() const { return sessions_.count(); }

std::size_t TransparentProxyProvider::activityLogCount() const { return activityLog_->count(); }

std::shared_ptr<platform::NETransparentProxyNetworkSettings>
TransparentProxyProvider::createProxySettings() const {
  auto settings =
      std::make_shared<platform::NETransparentProxyNetworkSettings>(tunnelRemoteAddress);
  settings->includedNetworkRules = {
      outboundRuleForAnyNetwork(platform::NENetworkRuleProtocol::TCP),
      outboundRuleForAnyNetwork(platform::NENetworkRuleProtocol::UDP),
  };
  return settings;
}

}  // namespace forkgate
