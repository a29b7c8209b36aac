#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace forkgate_test {

inline sockaddr_in socketAddress(in_addr_t host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  return address;
}

// A socket of the type bound to a free port of 127.0.0.1; -1 when that fails.
inline int boundLoopbackSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in address = socketAddress(INADDR_LOOPBACK, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port a socket is bound to; 0 when it has none or cannot tell.
inline std::uint16_t localPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A TCP listener and a UDP socket on loopback for the clients of a test.
struct LoopbackServers {
  LoopbackServers() : tcp(boundLoopbackSocket(SOCK_STREAM)), udp(boundLoopbackSocket(SOCK_DGRAM)) {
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
