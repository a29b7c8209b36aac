/*
 * Opens the kernel event socket and empties it on request, reducing whatever was queued to a
 * single yes or no. The caller owns the descriptor and must close it.
 */
#include "network/RouteEvents.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace linuxhost {

platform::Expected<int> RouteEvents::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return platform::posixError(errno);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return platform::posixError(error);
  }
  return fd;
}

bool RouteEvents::drain(int fd) {
  // A longer message is cut to this size, which does no harm as the bytes are never looked at.
  std::array<char, 8192> buffer;
  bool changed = false;
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received > 0) {
      changed = true;
      continue;
    }
    if (received < 0 && errno == EINTR) continue;
    // The error reports lost events once; reading goes on for those still queued.
    if (received < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    // Normally reached with EAGAIN, when the queue is empty.
    return changed;
  }
}

}  // namespace linuxhost
