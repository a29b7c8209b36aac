#pragma once

#include <memory>
#include <vector>

#include "platform/NEFilter.h"
#include "platform/NETransparentProxyProvider.h"

namespace forkgate_test {

// The settings the proxy asks for: every outgoing TCP and UDP flow, and with `sentinel` the
// declined-flow flush's extra rule (TCP to 127.255.255.254/32) last.
inline std::shared_ptr<platform::NETransparentProxyNetworkSettings> proxySettings(bool sentinel) {
  auto settings = std::make_shared<platform::NETransparentProxyNetworkSettings>("127.0.0.1");
  for (const platform::NENetworkRuleProtocol protocol :
       {platform::NENetworkRuleProtocol::TCP, platform::NENetworkRuleProtocol::UDP}) {
    auto rule = std::make_shared<platform::NENetworkRule>();
    rule->protocol = protocol;
    rule->direction = platform::NETrafficDirection::outbound;
    settings->includedNetworkRules.push_back(rule);
  }
  if (sentinel) {
    auto rule = std::make_shared<platform::NENetworkRule>();
    rule->remoteNetwork = platform::NWHostEndpoint::endpointWithHostname("127.255.255.254", "0");
    rule->remotePrefix = 32;
    rule->protocol = platform::NENetworkRuleProtocol::TCP;
    rule->direction = platform::NETrafficDirection::outbound;
    settings->includedNetworkRules.push_back(rule);
  }
  return settings;
}

// The settings the filter asks for: every new flow.
inline std::shared_ptr<platform::NEFilterSettings> filterSettings() {
  return std::make_shared<platform::NEFilterSettings>(std::vector<platform::NEFilterRule>{},
                                                      platform::NEFilterAction::filterData);
}

}  // namespace forkgate_test
