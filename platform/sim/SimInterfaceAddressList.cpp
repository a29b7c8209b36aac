/*
 * Answers interface queries from a configured list and formats binary addresses as numeric text,
 * reporting failures through error codes as the system calls do. Nothing is read from the host's
 * own interfaces.
 */
#include "sim/SimInterfaceAddressList.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace sim {

platform::NWInterfaceType SimInterfaceAddressList::typeOf(const std::string& name) const {
  for (const SimInterface& interface : interfaces_) {
    if (interface.name == name) return interface.type;
  }
  return platform::NWInterfaceType::other;
}

platform::Expected<std::vector<platform::InterfaceAddress>> SimInterfaceAddressList::getifaddrs() {
  if (failGetifaddrs_) return platform::posixError(ENOMEM);
  std::vector<platform::InterfaceAddress> entries;
  for (const SimInterface& interface : interfaces_) {
    // An interface gives one entry per address, so its name repeats for several addresses and is
    // absent when it has none.
    for (const std::string& literal : interface.addresses) {
      entries.push_back({interface.name, platform::SocketAddress::fromText(literal)});
    }
  }
  // Raw entries follow the configured ones unchanged, without passing through fromText.
  entries.insert(entries.end(), rawEntries_.begin(), rawEntries_.end());
  return entries;
}

int SimInterfaceAddressList::getnameinfo(const platform::SocketAddress& address, char* host,
                                         std::size_t hostLength, int /*flags*/) {
  int family;
  switch (address.family) {
    case platform::AddressFamily::inet:
      family = AF_INET;
      break;
    case platform::AddressFamily::inet6:
      family = AF_INET6;
      break;
    default:
      return EAI_FAMILY;
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return EAI_FAMILY;
  const std::size_t length = std::strlen(text);
  if (host == nullptr || length + 1 > hostLength) return EAI_OVERFLOW;
  std::memcpy(host, text, length + 1);
  return 0;
}

}  // namespace sim
