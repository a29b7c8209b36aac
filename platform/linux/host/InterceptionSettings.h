#pragma once

#include <memory>

#include "interception/PacketInterception.h"
#include "platform/Error.h"
#include "platform/NEFilter.h"
#include "platform/NETransparentProxyProvider.h"

namespace linuxhost {

// What the proxy's network settings ask the interception for. The kernel's rules catch flows by
// protocol only, so an included rule must name every network; the one exception is the sentinel
// of the declined-flow flush (TCP to 127.255.255.254/32), which catches nothing real and marks
// the settings as a flush.
struct ProxyInterception {
  bool tcp = false;
  bool udp = false;
  bool sentinel = false;

  friend bool operator==(const ProxyInterception&, const ProxyInterception&) = default;
};

// Null settings catch nothing. Settings the rules cannot express (a rule for one network, an
// inbound rule, excluded rules) are refused in NEVPNErrorDomain, never narrowed or widened.
[[nodiscard]] platform::Expected<ProxyInterception> proxyInterceptionFor(
    const std::shared_ptr<platform::NETransparentProxyNetworkSettings>& settings);

// Whether the filter's settings send every new flow to it: no rules and the default action
// filterData do; no settings, or no rules and the default action allow, send none. Anything else
// is refused in NEFilterErrorDomain.
[[nodiscard]] platform::Expected<bool> filterInterceptionFor(
    const std::shared_ptr<platform::NEFilterSettings>& settings);

// The rule set both providers' settings make together.
[[nodiscard]] InterceptionRuleSet combinedRuleSet(const ProxyInterception& proxy, bool filterFlows,
                                                  std::uint16_t takeoverPort);

}  // namespace linuxhost
