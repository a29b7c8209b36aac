/*
 * Derives the network path from links and default routes already read: it classifies each usable
 * link and orders them by their best default route, so the first interface listed is the preferred
 * one. It makes no system calls and keeps no state.
 */
#include "forkgate_linux/NetworkPathRules.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <tuple>

namespace linuxhost {

// The order of the tests matters: a wireless link stays wifi even under a master, while a wired
// one under a master, such as a bridge port, becomes other. Kind "veth" counts as wired; "bridge"
// is not in the list and gives other.
platform::NWInterfaceType interfaceTypeOf(const LinkFacts& link) {
  if (link.hardwareType == ARPHRD_LOOPBACK) return platform::NWInterfaceType::loopback;
  if (link.hardwareType != ARPHRD_ETHER) return platform::NWInterfaceType::other;
  if (link.wireless) return platform::NWInterfaceType::wifi;
  if (link.master != 0) return platform::NWInterfaceType::other;
  constexpr std::array<std::string_view, 5> kWiredKinds{"", "veth", "vlan", "macvlan", "ipvlan"};
  const bool wired =
      std::find(kWiredKinds.begin(), kWiredKinds.end(), link.kind) != kWiredKinds.end();
  return wired ? platform::NWInterfaceType::wiredEthernet : platform::NWInterfaceType::other;
}

platform::NWPath pathFrom(const std::vector<LinkFacts>& links,
                          const std::vector<DefaultRoute>& defaultRoutes) {
  // A link's rank: its best default route, or none (after every routed link).
  using Rank = std::tuple<bool, std::uint32_t, int>;  // (no route, metric, IPv6)
  std::map<int, Rank> ranks;
  for (const DefaultRoute& route : defaultRoutes) {
    const Rank rank{false, route.priority, route.family == AF_INET6 ? 1 : 0};
    const auto [entry, inserted] = ranks.emplace(route.interfaceIndex, rank);
    // With metrics 600 and 100 on one IPv4 link, (false, 100, 0) is kept. At equal metrics IPv4
    // wins over IPv6, as 0 sorts before 1.
    if (!inserted) entry->second = std::min(entry->second, rank);
  }
  std::vector<const LinkFacts*> up;
  for (const LinkFacts& link : links) {
    // A link that is enabled but not operational, such as one with its cable unplugged, has IFF_UP
    // without IFF_RUNNING and is left out.
    if ((link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) != 0) up.push_back(&link);
  }
  const auto rankOf = [&](const LinkFacts* link) {
    const auto found = ranks.find(link->index);
    // The leading true sorts an unrouted link after every routed one, despite its metric of 0.
    const Rank rank = found != ranks.end() ? found->second : Rank{true, 0, 0};
    // The index breaks ties, so equal ranks come out in the same order whatever the order of the
    // input.
    return std::tuple_cat(rank, std::make_tuple(link->index));
  };
  std::sort(up.begin(), up.end(),
            [&](const LinkFacts* a, const LinkFacts* b) { return rankOf(a) < rankOf(b); });
  platform::NWPath path;
  for (const LinkFacts* link : up) {
    path.availableInterfaces.push_back(platform::NWInterface{link->name, interfaceTypeOf(*link)});
  }
  return path;
}

}  // namespace linuxhost
