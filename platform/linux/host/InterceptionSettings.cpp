/*
 * Translates the two providers' settings into the few switches the kernel rules offer, and refuses
 * with EINVAL what those switches cannot say. Proxy rules are read one by one and their protocols
 * accumulated; filter settings reduce to one yes or no. Both results then meet in one rule set.
 * The functions keep no state, so a refusal changes nothing.
 */
#include "host/InterceptionSettings.h"

#include <cerrno>

namespace linuxhost {

namespace {

constexpr const char* kSentinelHost = "127.255.255.254";
constexpr std::uint32_t kSentinelPrefix = 32;

bool isSentinel(const platform::NENetworkRule& rule) {
  return rule.remoteNetwork && rule.remoteNetwork->hostname() == kSentinelHost &&
         rule.remotePrefix == kSentinelPrefix && !rule.localNetwork && rule.localPrefix == 0 &&
         rule.protocol == platform::NENetworkRuleProtocol::TCP &&
         rule.direction == platform::NETrafficDirection::outbound;
}

// Any direction other than inbound passes, so a rule need not say outbound.
bool coversEveryNetwork(const platform::NENetworkRule& rule) {
  return !rule.remoteNetwork && rule.remotePrefix == 0 && !rule.localNetwork &&
         rule.localPrefix == 0 && rule.direction != platform::NETrafficDirection::inbound;
}

platform::Error refusal(const char* domain, const char* what) {
  return platform::Error{domain, EINVAL, what};
}

}  // namespace

platform::Expected<ProxyInterception> proxyInterceptionFor(
    const std::shared_ptr<platform::NETransparentProxyNetworkSettings>& settings) {
  ProxyInterception interception;
  if (!settings) return interception;
  if (!settings->excludedNetworkRules.empty()) {
    return refusal(platform::NEVPNErrorDomain, "excluded network rules are not supported");
  }
  for (const std::shared_ptr<platform::NENetworkRule>& rule : settings->includedNetworkRules) {
    if (!rule) continue;
    // Tested first because the sentinel names a single host and coversEveryNetwork would refuse
    // it. It sets no protocol, so settings holding the sentinel alone catch no flows.
    if (isSentinel(*rule)) {
      interception.sentinel = true;
      continue;
    }
    if (!coversEveryNetwork(*rule)) {
      return refusal(platform::NEVPNErrorDomain,
                     "only outgoing rules for every network are supported");
    }
    const bool any = rule->protocol == platform::NENetworkRuleProtocol::any;
    // Rules add up: one for TCP and one for UDP give the same result as a single rule for any
    // protocol.
    interception.tcp |= any || rule->protocol == platform::NENetworkRuleProtocol::TCP;
    interception.udp |= any || rule->protocol == platform::NENetworkRuleProtocol::UDP;
  }
  return interception;
}

platform::Expected<bool> filterInterceptionFor(
    const std::shared_ptr<platform::NEFilterSettings>& settings) {
  if (!settings) return false;
  if (!settings->rules.empty()) {
    return refusal(platform::NEFilterErrorDomain, "filter rules are not supported");
  }
  switch (settings->defaultAction) {
    case platform::NEFilterAction::filterData:
      return true;
    case platform::NEFilterAction::allow:
      return false;
    default:
      return refusal(platform::NEFilterErrorDomain,
                     "only the default actions filterData and allow are supported");
  }
}

InterceptionRuleSet combinedRuleSet(const ProxyInterception& proxy, bool filterFlows,
                                    std::uint16_t takeoverPort) {
  InterceptionRuleSet rules;
  rules.proxyTcp = proxy.tcp;
  rules.proxyUdp = proxy.udp;
  rules.filterFlows = filterFlows;
  // Without proxied TCP the port is 0, whatever port the caller passes.
  rules.takeoverPort = proxy.tcp ? takeoverPort : 0;
  return rules;
}

}  // namespace linuxhost
