#include "interception/KernelFeatures.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "interception/SocketDestroyer.h"

namespace linuxhost {

namespace {

// SO_ORIGINAL_DST (linux/netfilter_ipv4.h) and IP6T_SO_ORIGINAL_DST (ip6_tables.h) share the
// number; those headers clash with the C library's netinet/in.h.
constexpr int kOriginalDestination = 80;

// Without conntrack's socket option the kernel does not know the option at all; with it, an
// unconnected socket simply has no original destination.
bool knowsOriginalDestination(int family, int level, int option) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 destination{};
  socklen_t length = sizeof destination;
  const bool known =
      ::getsockopt(fd, level, option, &destination, &length) == 0 || errno != ENOPROTOOPT;
  ::close(fd);
  return known;
}

}  // namespace

std::vector<std::string> missingSocketFeatures() {
  std::vector<std::string> missing;
  if (!knowsOriginalDestination(AF_INET, SOL_IP, kOriginalDestination)) {
    missing.emplace_back("SO_ORIGINAL_DST");
  }
  if (!knowsOriginalDestination(AF_INET6, SOL_IPV6, kOriginalDestination)) {
    missing.emplace_back("IP6T_SO_ORIGINAL_DST");
  }
  // A tuple no socket has: a kernel with SOCK_DESTROY answers that it found none.
  FlowTuple nobody;
  nobody.protocol = IPPROTO_TCP;
  nobody.local.family = nobody.remote.family = AF_INET;
  nobody.local.bytes[0] = nobody.remote.bytes[0] = 127;
  nobody.local.bytes[3] = nobody.remote.bytes[3] = 1;
  nobody.local.port = 9;
  nobody.remote.port = 9;
  SocketDestroyer destroyer;
  const int answer = destroyer.destroy(nobody);
  if (answer != 0 && answer != ENOENT) missing.emplace_back("sock_diag SOCK_DESTROY");
  return missing;
}

}  // namespace linuxhost
