/*
 * Has the kernel give up on a TCP peer that went silent, whether the connection is idle or has
 * unacknowledged data.
 */
#include "network/TcpKeepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace linuxhost {

bool enableTcpKeepalive(int fd) {
  const int on = 1;
  // Stops at the first refused option, so false can leave keepalive on with timings unchanged.
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &TcpKeepalive::kIdleSeconds,
                      sizeof TcpKeepalive::kIdleSeconds) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &TcpKeepalive::kProbeIntervalSeconds,
                      sizeof TcpKeepalive::kProbeIntervalSeconds) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &TcpKeepalive::kProbeCount,
                      sizeof TcpKeepalive::kProbeCount) == 0;
}

// Bounds unacknowledged data, which keepalive probes do not cover; with both set, this timeout
// overrides the probe count.
bool enableTcpUserTimeout(int fd) {
  return ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &TcpUserTimeout::kMilliseconds,
                      sizeof TcpUserTimeout::kMilliseconds) == 0;
}

}  // namespace linuxhost
