#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/InterfaceAddresses.h"
#include "platform/Mutex.h"

namespace linuxhost {

// The C library's interface list and numeric name lookup.
//
// Every routed flow asks for the list (its activity-log record names its source address), and
// a fresh dump costs a netlink round trip per interface kind. So the last list is kept and given
// again until the kernel reports a change of links, addresses or routes on a socket subscribed
// to them, opened in the network namespace of the first call: a list is never older than the
// last change the kernel announced. Without that socket every call dumps afresh.
class LinuxInterfaceAddresses : public platform::InterfaceAddressList {
 public:
  LinuxInterfaceAddresses() = default;
  ~LinuxInterfaceAddresses() override;
  LinuxInterfaceAddresses(const LinuxInterfaceAddresses&) = delete;
  LinuxInterfaceAddresses& operator=(const LinuxInterfaceAddresses&) = delete;

  // One entry per getifaddrs entry, in its order: IPv4 and IPv6 addresses converted, another
  // family (such as the link-layer entries) kept with family `other` and no bytes, and no
  // address when the entry has none. The C list is freed before this returns, failure or not.
  platform::Expected<std::vector<platform::InterfaceAddress>> getifaddrs() override
      EXCLUDES(mutex_);

  // getnameinfo on a sockaddr built from the address (port 0, no IPv6 scope), host part only.
  // Only the numeric-host flag is understood; without it the C library may ask a name server. A
  // family other than IPv4 or IPv6 fails with EAI_FAMILY.
  int getnameinfo(const platform::SocketAddress& address, char* host, std::size_t hostLength,
                  int flags) override;

  // How many times the kernel's list was read so far.
  [[nodiscard]] std::size_t dumps() const EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  // -1 until the first call, and for good when the subscription could not be made.
  int changes_ GUARDED_BY(mutex_) = -1;
  bool subscribed_ GUARDED_BY(mutex_) = false;
  std::optional<std::vector<platform::InterfaceAddress>> last_ GUARDED_BY(mutex_);
  std::size_t dumps_ GUARDED_BY(mutex_) = 0;
};

}  // namespace linuxhost
