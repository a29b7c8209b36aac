#pragma once

#include "platform/Error.h"

namespace linuxhost {

// A non-blocking rtnetlink socket subscribed to the kernel's link, address and route events
// (IPv4 and IPv6) of the network namespace it was opened in. Nothing is parsed: whoever holds
// one learns that something changed and looks at the state afresh.
class RouteEvents {
 public:
  [[nodiscard]] static platform::Expected<int> open();

  // Reads every event waiting on the socket; true when there was at least one, or when the
  // kernel dropped some because the socket's buffer was full, which is a change as well.
  [[nodiscard]] static bool drain(int fd);
};

}  // namespace linuxhost
