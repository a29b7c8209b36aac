// The test servers of the sandbox's WAN, in one process on dual-stack sockets:
//   TCP 80 and 443: writes the source address it saw as one line, then echoes until the peer's
//                   end, so a test knows which path a flow took and can probe it later;
//   TCP 9000:       the source address line, then a bulk exchange both ways (BulkProtocol);
//   UDP 53, 443, 5000: answers each datagram with the source address, a space and the datagram,
//                   from the address it was sent to (one socket per --address).
// It ends by itself after --lifetime seconds (default 1800), so a test that loses it leaves
// nothing running for long. With --connections FILE it appends a line to FILE for every
// connection and datagram, "tcp 443 198.18.1.2" (protocol, port, the source address it saw), for
// the sandbox's shell to show.
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BulkProtocol.h"
#include "SandboxWire.h"
#include "SocketIo.h"

namespace {

using namespace sandbox;

int listenOn(int type, const std::string& host, std::uint16_t port) {
  const std::optional<Address> address = parseAddress(host, port);
  const int fd = address ? ::socket(address->family(), type | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0) {
    std::fprintf(stderr, "sandbox-server: no socket for %s\n", host.c_str());
    std::exit(1);
  }
  const int off = 0;
  const int on = 1;
  if (address->family() == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, address->get(), address->length) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4096) != 0)) {
    std::fprintf(stderr, "sandbox-server: cannot listen on port %u: %s\n", port,
                 std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// The --connections file, or null.
std::FILE* connectionLog = nullptr;

void logConnection(const char* protocol, std::uint16_t port, const std::string& source) {
  if (!connectionLog) return;
  // One call per line, which stdio writes whole under its lock, so threads do not mix lines.
  std::fprintf(connectionLog, "%s %u %s\n", protocol, port, source.c_str());
  std::fflush(connectionLog);
}

void serveWhoami(int fd, std::string source) {
  if (writeAll(fd, source + "\n")) {
    std::uint8_t buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0 || !writeAll(fd, buffer, static_cast<std::size_t>(got))) break;
    }
  }
  ::close(fd);
}

void serveBulk(int fd, std::string source) {
  if (writeAll(fd, source + "\n")) {
    const std::optional<BulkRequest> request = readBulkRequest(fd);
    if (request) {
      std::thread sender([fd, bytes = request->serverSends, verify = request->verify] {
        (void)sendStream(fd, kServerSeed, bytes, verify);
      });
      const Checksum received =
          receiveStream(fd, request->clientSends, request->verify, /*untilEnd=*/true);
      sender.join();
      (void)writeAll(fd, receivedLine(received));
    }
  }
  ::close(fd);
}

void acceptLoop(int listener, std::uint16_t port, void (*serve)(int, std::string)) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    logConnection("tcp", port, addressText(peer));
    std::thread(serve, fd, addressText(peer)).detach();
  }
}

void udpLoop(int fd, std::uint16_t port) {
  char buffer[65536];
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const ssize_t got =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (got < 0) continue;
    logConnection("udp", port, addressText(peer));
    const std::string answer = addressText(peer) + " " + std::string(buffer, got);
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned lifetime = 1800;
  std::vector<std::string> addresses;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lifetime") {
      lifetime = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--address") {
      addresses.push_back(argv[i + 1]);
    } else if (flag == "--connections") {
      connectionLog = std::fopen(argv[i + 1], "ae");
      if (!connectionLog) {
        std::fprintf(stderr, "sandbox-server: cannot open %s: %s\n", argv[i + 1],
                     std::strerror(errno));
        return 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: sandbox-server --address A [--address B] [--lifetime S] "
                   "[--connections FILE]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::thread> loops;
  for (std::uint16_t port : {kWhoamiPort, kWhoamiTlsPort}) {
    loops.emplace_back(acceptLoop, listenOn(SOCK_STREAM, "::", port), port, serveWhoami);
  }
  loops.emplace_back(acceptLoop, listenOn(SOCK_STREAM, "::", kBulkPort), kBulkPort, serveBulk);
  for (const std::string& address : addresses) {
    for (std::uint16_t port : {kDnsPort, kQuicPort, kUdpEchoPort}) {
      loops.emplace_back(udpLoop, listenOn(SOCK_DGRAM, address, port), port);
    }
  }
  std::printf("sandbox-server: listening\n");
  std::fflush(stdout);
  ::sleep(lifetime);
  std::_Exit(0);
}
