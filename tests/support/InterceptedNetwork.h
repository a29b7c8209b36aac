#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/NetworkNamespace.h"

namespace forkgate_test {

// An address and port as the interception tests use them, for IPv4 and IPv6 alike.
struct Endpoint {
  int family = AF_INET;
  std::string address;
  std::uint16_t port = 0;

  sockaddr_storage socketAddress() const {
    // Zeroed first, so the fields not set below, such as the IPv6 scope and flow label, are 0.
    sockaddr_storage storage{};
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    }
    return storage;
  }
  // The length has to match the family, since the storage returned by socketAddress() is larger
  // than either address type.
  socklen_t socketAddressLength() const {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
};

// A socket that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swaps rather than closes: the descriptor held before moves into `other` and is closed when
  // that object is destroyed.
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A socket whose calls give up after a few seconds, so a test that goes wrong ends.
inline Socket boundedSocket(int family, int type) {
  Socket socket(::socket(family, type | SOCK_CLOEXEC, 0));
  // Five seconds for each blocking call; on Linux the send timeout bounds connect() too. A call
  // that runs out fails with an error instead of hanging.
  const timeval bound{5, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return socket;
}

// The interception's test network: "client", where the rules and the queue run, joined by a
// veth pair to "server", whose echo servers (TCP and UDP, IPv4 and IPv6) answer every byte.
// Client 10.78.0.1 / fd78::1, server 10.78.0.2 / fd78::2.
class InterceptedNetwork {
 public:
  static constexpr const char* kClientIpv4 = "10.78.0.1";
  static constexpr const char* kServerIpv4 = "10.78.0.2";
  static constexpr const char* kClientIpv6 = "fd78::1";
  static constexpr const char* kServerIpv6 = "fd78::2";
  static constexpr std::uint16_t kEchoPort = 7007;

  // Null where the machine does not let the test build it (no root, no iproute2).
  static std::unique_ptr<InterceptedNetwork> create(const std::string& tag) {
    auto client = NetworkNamespace::create(tag + "c");
    auto server = NetworkNamespace::create(tag + "s");
    if (!client || !server) return nullptr;
    std::unique_ptr<InterceptedNetwork> network(
        new InterceptedNetwork(std::move(client), std::move(server)));
    if (!network->build()) return nullptr;
    return network;
  }

  ~InterceptedNetwork() {
    // The echo thread sees the flag at its next loop test; an idle poll delays that by 50 ms at
    // most. Joining is needed because destroying a joinable std::thread terminates the process.
    stopping_ = true;
    if (echo_.joinable()) echo_.join();
  }

  const NetworkNamespace& client() const { return *client_; }
  const NetworkNamespace& serverSpace() const { return *server_; }

  Endpoint server(int family) const {
    return {family, family == AF_INET ? kServerIpv4 : kServerIpv6, kEchoPort};
  }

 private:
  InterceptedNetwork(std::unique_ptr<NetworkNamespace> client,
                     std::unique_ptr<NetworkNamespace> server)
      : client_(std::move(client)), server_(std::move(server)) {}

  bool build() {
    const std::string& far = server_->name();
    // The order matters: the veth pair has to exist before its ends get addresses, and its far end
    // is created directly in the server namespace. `nodad` skips IPv6 duplicate address detection,
    // during which the address would be tentative and the bind below could fail. The first command
    // that fails ends the build.
    if (!client_->ip("link set lo up") || !server_->ip("link set lo up") ||
        !client_->ip("link add fgveth0 type veth peer name fgveth1 netns " + far) ||
        !client_->ip(std::string("addr add ") + kClientIpv4 + "/24 dev fgveth0") ||
        !client_->ip(std::string("addr add ") + kClientIpv6 + "/64 dev fgveth0 nodad") ||
        !server_->ip(std::string("addr add ") + kServerIpv4 + "/24 dev fgveth1") ||
        !server_->ip(std::string("addr add ") + kServerIpv6 + "/64 dev fgveth1 nodad") ||
        !client_->ip("link set fgveth0 up") || !server_->ip("link set fgveth1 up")) {
      return false;
    }
    bool listening = false;
    // A short-lived thread enters the server namespace, so the caller's thread stays where it is.
    // A socket keeps the network namespace it was created in, so the echo thread can serve these
    // without entering it. The join makes `listening` and the socket lists visible here.
    std::thread([&] {
      if (!server_->enter()) return;
      for (const int family : {AF_INET, AF_INET6}) {
        for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
          // Non-blocking, so that the accept loop in echo() ends once no connection is pending and
          // recvfrom returns at once on a socket with nothing to read. Two families times two
          // types give four sockets, all on port 7007.
          Socket socket(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
          const int on = 1;
          ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          const Endpoint local = server(family);
          const sockaddr_storage address = local.socketAddress();
          if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address),
                     local.socketAddressLength()) != 0) {
            return;
          }
          if (type == SOCK_STREAM && ::listen(socket.fd(), 1024) != 0) return;
          (type == SOCK_STREAM ? listeners_ : datagrams_).push_back(std::move(socket));
        }
      }
      listening = true;
    }).join();
    if (!listening) return false;
    echo_ = std::thread([this] { echo(); });
    return true;
  }

  // One thread answers everything: accepted connections and datagrams are echoed as they come.
  void echo() {
    std::vector<Socket> connections;
    while (!stopping_) {
      // Rebuilt each round, so connections accepted or dropped in the last one are accounted for.
      std::vector<pollfd> watched;
      for (const auto* group : {&listeners_, &datagrams_, &connections}) {
        for (const Socket& socket : *group) watched.push_back({socket.fd(), POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
      for (const Socket& listener : listeners_) {
        for (int fd; (fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          connections.emplace_back(fd);
        }
      }
      std::array<char, 65536> buffer;
      for (const Socket& datagram : datagrams_) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const ssize_t got = ::recvfrom(datagram.fd(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&peer), &length);
        // An empty datagram gets no answer, nor does a read that found nothing. One datagram per
        // socket is taken each round; if more are queued, the next poll returns immediately.
        if (got > 0) {
          ::sendto(datagram.fd(), buffer.data(), static_cast<std::size_t>(got), 0,
                   reinterpret_cast<sockaddr*>(&peer), length);
        }
      }
      for (auto connection = connections.begin(); connection != connections.end();) {
        // Accepted sockets do not inherit the listener's non-blocking mode on Linux, so the flag
        // keeps a quiet connection from stalling the others.
        const ssize_t got = ::recv(connection->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          // Erasing shifts later sockets down by swapping, which carries the dropped one to the
          // end, where it is destroyed and closed: erasing 5 from 5, 6, 7 gives 6, 7, 5, then 6,
          // 7. The returned iterator is already the next connection, hence the `continue`.
          connection = connections.erase(connection);
          continue;
        }
        if (got > 0) {
          (void)!::send(connection->fd(), buffer.data(), static_cast<std::size_t>(got),
                        MSG_NOSIGNAL);
        }
        ++connection;
      }
    }
  }

  // Declared before the sockets and so destroyed after them.
  std::unique_ptr<NetworkNamespace> client_;
  std::unique_ptr<NetworkNamespace> server_;
  std::vector<Socket> listeners_;
  std::vector<Socket> datagrams_;
  std::atomic<bool> stopping_{false};
  std::thread echo_;
};

}  // namespace forkgate_test
