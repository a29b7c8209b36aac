#pragma once

#include <cstddef>
#include <vector>

#include "platform/InterfaceAddresses.h"

namespace linuxhost {

// The C library's interface list and numeric name lookup.
class LinuxInterfaceAddresses : public platform::InterfaceAddressList {
 public:
  // One entry per getifaddrs entry, in its order: IPv4 and IPv6 addresses converted, another
  // family (such as the link-layer entries) kept with family `other` and no bytes, and no
  // address when the entry has none. The C list is freed before this returns, failure or not.
  platform::Expected<std::vector<platform::InterfaceAddress>> getifaddrs() override;

  // getnameinfo on a sockaddr built from the address (port 0, no IPv6 scope), host part only.
  // Only the numeric-host flag is understood; without it the C library may ask a name server. A
  // family other than IPv4 or IPv6 fails with EAI_FAMILY.
  int getnameinfo(const platform::SocketAddress& address, char* host, std::size_t hostLength,
                  int flags) override;
};

}  // namespace linuxhost
