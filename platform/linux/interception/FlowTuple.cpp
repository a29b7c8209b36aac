/*
 * Gives the numeric text of an address and a hash over a whole flow tuple, for use with hashed
 * containers.
 */
#include "interception/FlowTuple.h"

#include <arpa/inet.h>

#include <functional>

namespace linuxhost {

std::string numericHost(const FlowAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  // Any other family, the default AF_UNSPEC included, yields an empty string.
  if (address.family != AF_INET && address.family != AF_INET6) return {};
  if (::inet_ntop(address.family, address.bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::size_t FlowTupleHash::operator()(const FlowTuple& tuple) const noexcept {
  std::size_t hash = tuple.protocol;
  const auto mix = [&hash](std::size_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  // Covers the same fields as equality, the unused bytes of an IPv4 address included, so equal
  // tuples hash alike.
  for (const FlowAddress* side : {&tuple.local, &tuple.remote}) {
    mix(side->family);
    mix(side->port);
    for (const std::uint8_t byte : side->bytes) mix(byte);
  }
  return hash;
}

}  // namespace linuxhost
