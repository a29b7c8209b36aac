#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace forkgate_test {

inline sockaddr_in socketAddress(in_addr_t host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  return address;
}

// An address of either family: loopback (127.0.0.1, ::1) or, when asked, the wildcard.
struct AnyFamilyAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline AnyFamilyAddress loopbackAddress(int family, std::uint16_t port, bool wildcard = false) {
  AnyFamilyAddress address;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
    v6->sin6_port = htons(port);
    address.length = sizeof *v6;
  } else {
    const sockaddr_in v4 = socketAddress(wildcard ? INADDR_ANY : INADDR_LOOPBACK, port);
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
  }
  return address;
}

// A socket of the type bound to a free loopback port of the family; -1 when that fails.
inline int boundLoopbackSocket(int type, int family = AF_INET) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  const AnyFamilyAddress address = loopbackAddress(family, 0);
  if (fd >= 0 && ::bind(fd, address.get(), address.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port of a socket address of either family.
inline std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The port a socket is bound to; 0 when it has none or cannot tell.
inline std::uint16_t localPortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return portOf(address);
}

// A TCP listener and a UDP socket on loopback for the clients of a test.
struct LoopbackServers {
  explicit LoopbackServers(int family = AF_INET)
      : tcp(boundLoopbackSocket(SOCK_STREAM, family)),
        udp(boundLoopbackSocket(SOCK_DGRAM, family)) {
    if (tcp >= 0 && ::listen(tcp, 128) != 0) {
      ::close(tcp);
      tcp = -1;
    }
  }
  ~LoopbackServers() {
    if (tcp >= 0) ::close(tcp);
    if (udp >= 0) ::close(udp);
  }
  LoopbackServers(const LoopbackServers&) = delete;
  LoopbackServers& operator=(const LoopbackServers&) = delete;

  int tcp;
  int udp;
};

}  // namespace forkgate_test
