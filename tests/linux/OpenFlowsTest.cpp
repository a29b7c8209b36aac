/*
 * Opens one socket of each kind inside a client network namespace, then takes a single snapshot
 * with openOutboundFlows and checks it against the sockets. Two must be reported: a TCP connection
 * and a connected UDP socket, both to the server in the other namespace. The rest are decoys that
 * must be absent. The sockets stay in scope until the checks end, since the snapshot covers what
 * is open when it is taken.
 */
#include "interception/OpenFlows.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/LinuxNetworkStack.h"
#include "support/InterceptedNetwork.h"
#include "support/LoopbackSockets.h"

namespace {

using forkgate_test::boundedSocket;
using forkgate_test::Endpoint;
using forkgate_test::InterceptedNetwork;
using forkgate_test::localPortOf;
using forkgate_test::NamespaceReturn;
using forkgate_test::Socket;

// For a datagram socket connect() sends nothing and only fixes the peer, which is what gives a UDP
// socket a remote address to report.
bool connectsTo(const Socket& socket, const Endpoint& to) {
  const sockaddr_storage address = to.socketAddress();
  return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address),
                   to.socketAddressLength()) == 0;
}

// A failed bind or listen is recorded but the socket is still returned. The backlog lets the
// kernel finish a handshake before accept4, so one thread can connect first and accept afterwards.
Socket listenerAt(const Endpoint& at) {
  Socket listener = boundedSocket(at.family, SOCK_STREAM);
  const int on = 1;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_storage address = at.socketAddress();
  EXPECT_EQ(
      ::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), at.socketAddressLength()),
      0)
      << std::strerror(errno);
  EXPECT_EQ(::listen(listener.fd(), 4), 0);
  return listener;
}

// Of everything open in a namespace, the flows this machine opened to another one are named,
// as the interception would have held them; what the rules never catch is left out.
TEST(OpenFlows, NamesTheOutgoingFlowsAndLeavesOutWhatTheRulesNeverCatch) {
  const std::unique_ptr<InterceptedNetwork> network = InterceptedNetwork::create("of");
  if (!network) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
  // Declared after the network, so it is destroyed first.
  const NamespaceReturn back;
  ASSERT_TRUE(network->client().enter());
  const Endpoint server = network->server(AF_INET);

  Socket outbound = boundedSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(connectsTo(outbound, server));
  Socket datagrams = boundedSocket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(connectsTo(datagrams, server));
  Socket unconnected = boundedSocket(AF_INET, SOCK_DGRAM);
  // The extension's own connection, marked to pass the rules.
  Socket own = boundedSocket(AF_INET, SOCK_STREAM);
  const std::uint32_t mark = linuxhost::kBypassMark;
  // Set before connecting, so that the SYN already carries the mark.
  ASSERT_EQ(::setsockopt(own.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
  ASSERT_TRUE(connectsTo(own, server));
  // A connection on loopback, both of its ends.
  Socket loopbackListener = listenerAt({AF_INET, "127.0.0.1", 7301});
  Socket loopbackClient = boundedSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(connectsTo(loopbackClient, {AF_INET, "127.0.0.1", 7301}));
  Socket loopbackAccepted(::accept4(loopbackListener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  // A connection that came in from the other machine to a listener here.
  Socket listener = listenerAt({AF_INET, InterceptedNetwork::kClientIpv4, 7302});
  Socket incoming;
  // A namespace is entered per thread, and a socket keeps the one it was created in. The helper
  // thread therefore leaves this thread in the client namespace, and the join makes `incoming`
  // ready to use.
  std::thread([&] {
    if (!network->serverSpace().enter()) return;
    incoming = boundedSocket(AF_INET, SOCK_STREAM);
    EXPECT_TRUE(connectsTo(incoming, {AF_INET, InterceptedNetwork::kClientIpv4, 7302}));
  }).join();
  Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.isOpen());

  std::vector<linuxhost::HeldFlow> flows = linuxhost::openOutboundFlows(linuxhost::kBypassMark);
  // Sorting puts TCP (6) before UDP (17), matching the order of the arrays below.
  std::sort(flows.begin(), flows.end(), [](const auto& left, const auto& right) {
    return left.tuple.protocol < right.tuple.protocol;
  });
  // Fatal on a mismatch, because the loop indexes two-element arrays by flow.
  ASSERT_EQ(flows.size(), 2u);
  const std::uint8_t protocols[] = {IPPROTO_TCP, IPPROTO_UDP};
  const Socket* sockets[] = {&outbound, &datagrams};
  for (std::size_t i = 0; i < flows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flows[i].tuple.protocol, protocols[i]);
    EXPECT_EQ(linuxhost::numericHost(flows[i].tuple.local), InterceptedNetwork::kClientIpv4);
    // The marked connection has the same protocol, addresses and remote port as `outbound`; only
    // the local port tells them apart.
    EXPECT_EQ(flows[i].tuple.local.port, localPortOf(sockets[i]->fd()));
    EXPECT_EQ(linuxhost::numericHost(flows[i].tuple.remote), server.address);
    EXPECT_EQ(flows[i].tuple.remote.port, server.port);
    EXPECT_TRUE(flows[i].hasUid);
    EXPECT_EQ(flows[i].uid, 0u);
  }
}

}  // namespace
