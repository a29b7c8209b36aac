/*
 * Parses ports and IP addresses from text and gives fixed names to interface types and connection
 * states. Both parsers answer nullopt for text they refuse, so a caller learns that it was refused
 * but not why. Nothing here keeps state or looks up host names.
 */
#include <arpa/inet.h>

#include "platform/InterfaceAddresses.h"
#include "platform/Network.h"

namespace platform {

std::optional<NWEndpoint::Port> NWEndpoint::Port::fromText(const std::string& text) {
  // Five digits are enough for 65535 and keep the sum far from overflow: the largest, 99999, still
  // fits in 32 bits and is refused by the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return Port{static_cast<std::uint16_t>(value)};
}

const char* interfaceTypeName(NWInterfaceType type) {
  switch (type) {
    case NWInterfaceType::wifi:
      return "wifi";
    case NWInterfaceType::cellular:
      return "cellular";
    case NWInterfaceType::wiredEthernet:
      return "wiredEthernet";
    case NWInterfaceType::loopback:
      return "loopback";
    case NWInterfaceType::other:
      return "other";
  }
  return "other";
}

const char* connectionStateName(NWConnectionStateKind kind) {
  switch (kind) {
    case NWConnectionStateKind::setup:
      return "setup";
    case NWConnectionStateKind::preparing:
      return "preparing";
    case NWConnectionStateKind::ready:
      return "ready";
    case NWConnectionStateKind::waiting:
      return "waiting";
    case NWConnectionStateKind::failed:
      return "failed";
    case NWConnectionStateKind::cancelled:
      return "cancelled";
  }
  return "setup";
}

std::optional<SocketAddress> SocketAddress::fromText(const std::string& literal) {
  SocketAddress address;
  if (inet_pton(AF_INET, literal.c_str(), address.bytes.data()) == 1) {
    address.family = AddressFamily::inet;
    return address;
  }
  if (inet_pton(AF_INET6, literal.c_str(), address.bytes.data()) == 1) {
    address.family = AddressFamily::inet6;
    return address;
  }
  return std::nullopt;
}

}  // namespace platform
