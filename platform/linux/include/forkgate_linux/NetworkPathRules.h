#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Network.h"

namespace linuxhost {

// What the kernel says about one link, as far as the path cares.
struct LinkFacts {
  int index = 0;
  std::string name;
  unsigned flags = 0;               // IFF_*
  unsigned short hardwareType = 0;  // ARPHRD_*
  std::string kind;                 // the rtnetlink link kind ("veth", "bridge", ...), or empty
  int master = 0;                   // the link this one is a port of (bridge, bond, VRF), or 0
  bool wireless = false;            // DEVTYPE=wlan or a phy80211 link in sysfs
};

// A default route of the main table, by the link it leaves through.
struct DefaultRoute {
  int interfaceIndex = 0;
  std::uint32_t priority = 0;  // the metric: lower is preferred
  int family = 0;              // AF_INET or AF_INET6
};

// Interface types:
// - loopback: the loopback link type;
// - Wi-Fi: Ethernet link type with a wireless device;
// - wired Ethernet: Ethernet link type, not wireless, not a port of another link (a bridge, bond
//   or VRF member carries traffic for its master, as the host side of a container's veth does),
//   and either a device of its own (no link kind: a network card) or a veth, VLAN, macvlan or
//   ipvlan link, which is how a namespace or a tagged network reaches the wire;
// - other: everything else, bridges and bonds themselves, TAP and every tunnel (TUN and
//   WireGuard have no link-layer type at all), PPP and the rest; cellular never occurs here.
platform::NWInterfaceType interfaceTypeOf(const LinkFacts& link);

// The links that are up (administratively and operationally) in preference order: the one of the
// best default route first (lowest metric, IPv4 before IPv6 on a tie), then those of the other
// default routes by the same order, then the rest by interface index.
platform::NWPath pathFrom(const std::vector<LinkFacts>& links,
                          const std::vector<DefaultRoute>& defaultRoutes);

}  // namespace linuxhost
