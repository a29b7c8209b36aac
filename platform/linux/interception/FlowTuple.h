#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace linuxhost {

// One side of a flow as the kernel saw it: an IPv4 address is held in the first four bytes.
struct FlowAddress {
  sa_family_t family = AF_UNSPEC;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;  // host order

  friend bool operator==(const FlowAddress&, const FlowAddress&) = default;
};

// The 5-tuple of a flow opened on this machine, seen from the application: `local` is its own
// socket's address, `remote` where it wants to go (before any redirection).
struct FlowTuple {
  std::uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  FlowAddress local;
  FlowAddress remote;

  friend bool operator==(const FlowTuple&, const FlowTuple&) = default;
};

// The numeric text of an address, as getnameinfo would give it ("192.0.2.1", "2001:db8::1").
std::string numericHost(const FlowAddress& address);

struct FlowTupleHash {
  std::size_t operator()(const FlowTuple& tuple) const noexcept;
};

}  // namespace linuxhost
