// The local IPv4 addresses that activity-log entries record as a flow's source.
#include <array>
#include <cstring>
#include <string_view>

#include "platform/InterfaceAddresses.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

namespace {

// The numeric IPv4 address of the first entry, in the list's own order, whose name qualifies.
template <class NamePredicate>
std::optional<std::string> firstIPv4Address(NamePredicate qualifies) {
  platform::InterfaceAddressList& interfaces = platform::currentSystem().interfaceAddresses();
  platform::Expected<std::vector<platform::InterfaceAddress>> list = interfaces.getifaddrs();
  if (!list) return std::nullopt;
  for (const platform::InterfaceAddress& entry : *list) {
    if (!entry.name || !entry.address) continue;
    if (!qualifies(std::string_view(*entry.name))) continue;
    if (entry.address->family != platform::AddressFamily::inet) continue;
    std::array<char, platform::kNameInfoMaxHost> host{};
    if (interfaces.getnameinfo(*entry.address, host.data(), host.size(),
                               platform::kNameInfoNumericHost) != 0) {
      continue;
    }
    return std::string(host.data(), strnlen(host.data(), host.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TransparentProxyProvider::getIPForInterface(
    const std::string& interfaceName) {
  return firstIPv4Address([&](std::string_view name) { return name == interfaceName; });
}

std::optional<std::string> TransparentProxyProvider::getVpnTunnelIp() {
  return firstIPv4Address(
      [](std::string_view name) { return name.starts_with("utun") || name.starts_with("ipsec"); });
}

}  // namespace forkgate
