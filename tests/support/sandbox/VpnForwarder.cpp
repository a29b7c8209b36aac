// One end of the sandbox's test VPN: carries every packet of a TUN device, unencrypted, in one
// UDP datagram each to the other end, and writes the datagrams that end sends into the device.
// Run once in the laptop (its TUN is the VPN interface) and once in the gateway (whose TUN it
// forwards and masquerades to the WAN).
//
//   vpn-forwarder --tun NAME --local ADDRESS PORT --remote ADDRESS PORT [--lifetime SECONDS]
//
// The device must exist (`ip tuntap add NAME mode tun`); it ends by itself after the lifetime
// (default 1800 s).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SandboxWire.h"

namespace {

int openTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "vpn-forwarder: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tun, localHost, remoteHost;
  unsigned localPort = 0, remotePort = 0, lifetime = 1800;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--tun" && i + 1 < argc) {
      tun = argv[++i];
    } else if (flag == "--local" && i + 2 < argc) {
      localHost = argv[++i];
      localPort = std::strtoul(argv[++i], nullptr, 10);
    } else if (flag == "--remote" && i + 2 < argc) {
      remoteHost = argv[++i];
      remotePort = std::strtoul(argv[++i], nullptr, 10);
    } else if (flag == "--lifetime" && i + 1 < argc) {
      lifetime = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "vpn-forwarder: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const auto local = sandbox::parseAddress(localHost, static_cast<std::uint16_t>(localPort));
  const auto remote = sandbox::parseAddress(remoteHost, static_cast<std::uint16_t>(remotePort));
  if (tun.empty() || !local || !remote) {
    std::fprintf(stderr,
                 "usage: vpn-forwarder --tun NAME --local ADDRESS PORT --remote ADDRESS PORT\n");
    return 2;
  }
  const int device = openTun(tun);
  if (device < 0) fail("cannot attach to the TUN device");
  const int udp = ::socket(local->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udp < 0 || ::bind(udp, local->get(), local->length) != 0) fail("cannot bind the UDP socket");
  if (::connect(udp, remote->get(), remote->length) != 0) fail("cannot connect the UDP socket");
  const int buffer = 4 << 20;
  ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  char packet[65536];
  pollfd watches[2] = {{device, POLLIN, 0}, {udp, POLLIN, 0}};
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= static_cast<time_t>(lifetime)) return 0;
    if (::poll(watches, 2, 1000) < 0 && errno != EINTR) fail("poll");
    // Drain each side in turn; a packet that the other side cannot take now is dropped, as a
    // link would.
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      const ssize_t fromDevice = ::read(device, packet, sizeof packet);
      if (fromDevice > 0) {
        (void)::send(udp, packet, static_cast<std::size_t>(fromDevice), 0);
        moved = true;
      }
      const ssize_t fromPeer = ::recv(udp, packet, sizeof packet, 0);
      if (fromPeer > 0) {
        (void)!::write(device, packet, static_cast<std::size_t>(fromPeer));
        moved = true;
      }
      if (!moved) break;
    }
  }
}
