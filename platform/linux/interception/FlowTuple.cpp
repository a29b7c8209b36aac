#include "interception/FlowTuple.h"

#include <arpa/inet.h>

#include <cstring>

namespace linuxhost {

std::string numericHost(const FlowAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family != AF_INET && address.family != AF_INET6) return "";
  if (::inet_ntop(address.family, address.bytes.data(), text, sizeof text) == nullptr) return "";
  return text;
}

std::size_t FlowTupleHash::operator()(const FlowTuple& tuple) const noexcept {
  // FNV-1a over every field that makes the tuple: cheap, and spreads ports and addresses alike.
  std::uint64_t hash = 1469598103934665603ull;
  const auto mix = [&hash](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  mix(&tuple.protocol, sizeof tuple.protocol);
  for (const FlowAddress* side : {&tuple.local, &tuple.remote}) {
    mix(&side->family, sizeof side->family);
    mix(side->bytes.data(), side->bytes.size());
    mix(&side->port, sizeof side->port);
  }
  return static_cast<std::size_t>(hash);
}

}  // namespace linuxhost
