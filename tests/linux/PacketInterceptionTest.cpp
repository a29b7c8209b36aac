#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/LinuxNetworkStack.h"
#include "interception/CommandRunner.h"
#include "interception/IptablesInterceptionRules.h"
#include "interception/NetfilterFlowQueue.h"
#include "platform/Mutex.h"
#include "support/CapturedLogLines.h"
#include "support/ChildProcess.h"
#include "support/InterceptedNetwork.h"
#include "support/LogLine.h"
#include "support/LoopbackSockets.h"
#include "support/Synchronization.h"

namespace {

using forkgate_test::boundedSocket;
using forkgate_test::CapturedLogLines;
using forkgate_test::ChildProcess;
using forkgate_test::Endpoint;
using forkgate_test::Gate;
using forkgate_test::InterceptedNetwork;
using forkgate_test::localPortOf;
using forkgate_test::LogLine;
using forkgate_test::NamespaceReturn;
using forkgate_test::Socket;
using linuxhost::FlowTuple;
using linuxhost::HeldFlow;
using linuxhost::InterceptionRuleSet;
using linuxhost::NewFlowVerdict;
using linuxhost::OutboundPayload;
using linuxhost::PayloadVerdict;

constexpr std::uint16_t kTakeoverPort = 7100;
constexpr int kOriginalDestination = 80;  // SO_ORIGINAL_DST, IP6T_SO_ORIGINAL_DST

// The saved rules of one family (iptables-save output) that `keep` keeps, in order.
template <class Keep>
std::vector<std::string> savedLines(const std::string& program, Keep keep) {
  linuxhost::SpawnedCommandRunner runner;
  std::istringstream saved(runner.run(program, {}, "").output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(saved, line);) {
    if (keep(line)) lines.push_back(line);
  }
  return lines;
}

// What is ours of the rule set.
std::vector<std::string> ourSavedLines(const std::string& program) {
  return savedLines(
      program, [](const std::string& line) { return line.find("FORKGATE") != std::string::npos; });
}

// Everything but the comments, which carry the time.
std::vector<std::string> everythingSaved(const std::string& program) {
  return savedLines(program, [](const std::string& line) { return !line.starts_with("#"); });
}

// What is ours of the rule set but the probe's chain, which nothing jumps to.
std::vector<std::string> ourRules(const std::string& program) {
  return savedLines(program, [](const std::string& line) {
    return line.find("FORKGATE") != std::string::npos &&
           line.find("FORKGATE-PROBE") == std::string::npos;
  });
}

const linuxhost::IptablesPrograms kPrograms;

// 0 when the socket connected, else the errno connect() failed with.
int connectTo(const Socket& socket, const Endpoint& to) {
  const sockaddr_storage address = to.socketAddress();
  return ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address),
                   to.socketAddressLength()) == 0
             ? 0
             : errno;
}

// What came back for `text` from the echo server, or the errno that ended the exchange.
std::string echoed(const Socket& socket, const std::string& text) {
  if (::send(socket.fd(), text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    return std::string("error ") + std::strerror(errno);
  }
  std::string answer;
  while (answer.size() < text.size()) {
    char buffer[256];
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got < 0) return std::string("error ") + std::strerror(errno);
    if (got == 0) return "closed";
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

std::string textOf(const linuxhost::FlowAddress& address) {
  return linuxhost::numericHost(address) + " " + std::to_string(address.port);
}

struct SeenBatch {
  std::uint64_t offset;
  std::uint64_t length;
  std::string bytes;
  friend bool operator==(const SeenBatch&, const SeenBatch&) = default;
  friend void PrintTo(const SeenBatch& batch, std::ostream* out) {
    *out << batch.offset << "+" << batch.length << " \"" << batch.bytes << "\"";
  }
};

// The rules and the queue inside the client namespace of a network of the test's own; the
// handlers answer what the test sets and record what they saw.
class PacketInterceptionTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    network_ = InterceptedNetwork::create("pk");
    if (!network_) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
    returnToHost_ = std::make_unique<NamespaceReturn>();
    ASSERT_TRUE(network_->client().enter());
    rules_ = std::make_unique<linuxhost::IptablesInterceptionRules>(runner_);
    queue_ = std::make_unique<linuxhost::NetfilterFlowQueue>();
  }

  void TearDown() override {
    // The rules go first, so that nothing is queued after the queue's last read.
    if (rules_) rules_->removeAll();
    if (queue_) queue_->stop();
    queue_.reset();
    rules_.reset();
    returnToHost_.reset();
    network_.reset();
  }

  int family() const { return GetParam(); }
  Endpoint server() const { return network_->server(family()); }
  Endpoint loopback(std::uint16_t port) const {
    return {family(), family() == AF_INET ? "127.0.0.1" : "::1", port};
  }

  void intercept(const InterceptionRuleSet& rules) {
    ASSERT_EQ(rules_->apply(rules), std::nullopt);
    ASSERT_EQ(queue_->start(
                  [this](const HeldFlow& flow) {
                    platform::MutexLock lock(mutex_);
                    flows_.push_back(flow);
                    return newFlowVerdict_;
                  },
                  [this](const OutboundPayload& payload) {
                    platform::MutexLock lock(mutex_);
                    const std::string bytes(payload.bytes.begin(), payload.bytes.end());
                    batches_.push_back({payload.offset, payload.length, bytes});
                    return bytes.starts_with("kill") ? PayloadVerdict::kill : PayloadVerdict::pass;
                  },
                  [this] {
                    platform::MutexLock lock(mutex_);
                    ++takeOversSent_;
                    takeOverSent_.notifyAll();
                  }),
              std::nullopt);
  }

  void answerNewFlows(NewFlowVerdict verdict) {
    platform::MutexLock lock(mutex_);
    newFlowVerdict_ = verdict;
  }
  std::vector<HeldFlow> flows() {
    platform::MutexLock lock(mutex_);
    return flows_;
  }
  std::vector<SeenBatch> batches() {
    platform::MutexLock lock(mutex_);
    return batches_;
  }
  // How often the queue said that takeOver verdicts had gone, once it said so at least `least`
  // times or five seconds passed.
  int takeOversSent(int least = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    platform::MutexLock lock(mutex_);
    while (takeOversSent_ < least &&
           takeOverSent_.waitUntil(mutex_, deadline) == std::cv_status::no_timeout) {
    }
    return takeOversSent_;
  }

  // A listener on the loopback address of the test's family, in the client namespace.
  Socket listenOnLoopback(std::uint16_t port) {
    Socket listener = boundedSocket(family(), SOCK_STREAM);
    const Endpoint local = loopback(port);
    const sockaddr_storage address = local.socketAddress();
    const int on = 1;
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address),
                     local.socketAddressLength()),
              0);
    EXPECT_EQ(::listen(listener.fd(), 8), 0);
    return listener;
  }

  std::unique_ptr<InterceptedNetwork> network_;
  std::unique_ptr<NamespaceReturn> returnToHost_;
  linuxhost::SpawnedCommandRunner runner_;
  std::unique_ptr<linuxhost::IptablesInterceptionRules> rules_;
  std::unique_ptr<linuxhost::NetfilterFlowQueue> queue_;
  platform::Mutex mutex_;
  NewFlowVerdict newFlowVerdict_ GUARDED_BY(mutex_) = NewFlowVerdict::pass;
  std::vector<HeldFlow> flows_ GUARDED_BY(mutex_);
  std::vector<SeenBatch> batches_ GUARDED_BY(mutex_);
  int takeOversSent_ GUARDED_BY(mutex_) = 0;
  platform::ConditionVariable takeOverSent_;
};

TEST_P(PacketInterceptionTest, PassedTcpAndUdpFlowsAreAskedOnceAndGoOnUntouched) {
  intercept({.proxyTcp = true, .proxyUdp = true});
  Socket tcp = boundedSocket(family(), SOCK_STREAM);
  ASSERT_EQ(connectTo(tcp, server()), 0);
  EXPECT_EQ(echoed(tcp, "first"), "first");
  EXPECT_EQ(echoed(tcp, "second"), "second");
  Socket udp = boundedSocket(family(), SOCK_DGRAM);
  ASSERT_EQ(connectTo(udp, server()), 0);
  EXPECT_EQ(echoed(udp, "one"), "one");
  EXPECT_EQ(echoed(udp, "two"), "two");

  const std::vector<HeldFlow> seen = flows();
  ASSERT_EQ(seen.size(), 2u);
  const std::string serverText = server().address + " " + std::to_string(server().port);
  EXPECT_EQ(seen[0].tuple.protocol, IPPROTO_TCP);
  EXPECT_EQ(seen[1].tuple.protocol, IPPROTO_UDP);
  for (const auto& [flow, socket] : {std::pair{&seen[0], &tcp}, std::pair{&seen[1], &udp}}) {
    EXPECT_EQ(textOf(flow->tuple.remote), serverText);
    EXPECT_EQ(flow->tuple.local.port, localPortOf(socket->fd()));
    EXPECT_TRUE(flow->hasUid);
    EXPECT_EQ(flow->uid, 0u);
  }
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(takeOversSent(), 0);
}

TEST_P(PacketInterceptionTest, TakenOverConnectionReachesTheListenerWithItsOriginalDestination) {
  Socket listener = listenOnLoopback(kTakeoverPort);
  intercept({.proxyTcp = true, .takeoverPort = kTakeoverPort});
  answerNewFlows(NewFlowVerdict::takeOver);
  Socket client = boundedSocket(family(), SOCK_STREAM);
  ASSERT_EQ(connectTo(client, server()), 0);
  Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.isOpen()) << std::strerror(errno);
  // Told on the judging thread, so that the extension accepts without waiting for its loop.
  EXPECT_EQ(takeOversSent(1), 1);

  sockaddr_storage original{};
  socklen_t length = sizeof original;
  ASSERT_EQ(::getsockopt(accepted.fd(), family() == AF_INET ? SOL_IP : SOL_IPV6,
                         kOriginalDestination, &original, &length),
            0)
      << std::strerror(errno);
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&original);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&original);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  EXPECT_EQ(std::string(host), server().address);
  EXPECT_EQ(port, server().port);
}

TEST_P(PacketInterceptionTest, RejectedConnectionFailsAtOnceWithARefusal) {
  intercept({.filterFlows = true});
  answerNewFlows(NewFlowVerdict::reject);
  Socket client = boundedSocket(family(), SOCK_STREAM);
  EXPECT_EQ(connectTo(client, server()), ECONNREFUSED);
  EXPECT_EQ(flows().size(), 1u);
}

// How many packets the payload queue's rule has sent to the queue so far (iptables' counter).
std::optional<std::uint64_t> packetsQueuedForPayload(int family) {
  linuxhost::SpawnedCommandRunner runner;
  std::istringstream saved(
      runner.run(family == AF_INET ? kPrograms.ipv4Save : kPrograms.ipv6Save, {"-c"}, "").output);
  for (std::string line; std::getline(saved, line);) {
    if (line.find("-j NFQUEUE --queue-num 18248") == std::string::npos) continue;
    // "[packets:bytes] -A ..."
    return std::stoull(line.substr(1, line.find(':') - 1));
  }
  return std::nullopt;
}

TEST_P(PacketInterceptionTest, WatchedPayloadArrivesBatchByBatchAndKillAbortsTheConnection) {
  intercept({.filterFlows = true});
  answerNewFlows(NewFlowVerdict::watch);
  Socket client = boundedSocket(family(), SOCK_STREAM);
  ASSERT_EQ(connectTo(client, server()), 0);
  EXPECT_EQ(echoed(client, "hello"), "hello");
  EXPECT_EQ(echoed(client, "world!"), "world!");
  EXPECT_EQ(echoed(client, "kill it"), std::string("error ") + std::strerror(ECONNABORTED));
  EXPECT_EQ(batches(),
            (std::vector<SeenBatch>{{0, 5, "hello"}, {5, 6, "world!"}, {11, 7, "kill it"}}));
  // The handshake's last ACK and the pure ACKs after it carry nothing to judge: only the
  // segments with bytes were queued, and the server learned of the connection at once.
  EXPECT_EQ(packetsQueuedForPayload(family()), 3u);
}

TEST_P(PacketInterceptionTest, DestroyAbortsAnEstablishedConnectionAndNamesAMissingOne) {
  intercept({.proxyTcp = true});
  Socket client = boundedSocket(family(), SOCK_STREAM);
  ASSERT_EQ(connectTo(client, server()), 0);
  EXPECT_EQ(echoed(client, "alive"), "alive");
  const std::vector<HeldFlow> seen = flows();
  ASSERT_EQ(seen.size(), 1u);

  EXPECT_TRUE(queue_->destroy(seen[0].tuple));
  EXPECT_EQ(echoed(client, "gone"), std::string("error ") + std::strerror(ECONNABORTED));

  CapturedLogLines log;
  EXPECT_FALSE(queue_->destroy(seen[0].tuple));
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"Interception",
                                                platform::LogLevel::error,
                                                "Socket of a killed flow not destroyed: %{public}s",
                                                {std::string(std::strerror(ENOENT))}}}));
}

TEST_P(PacketInterceptionTest, WatchedUdpFlowHandsOverItsFirstDatagramToo) {
  intercept({.filterFlows = true});
  answerNewFlows(NewFlowVerdict::watch);
  Socket client = boundedSocket(family(), SOCK_DGRAM);
  ASSERT_EQ(connectTo(client, server()), 0);
  EXPECT_EQ(echoed(client, "first"), "first");
  EXPECT_EQ(echoed(client, "again"), "again");
  EXPECT_EQ(batches(), (std::vector<SeenBatch>{{0, 5, "first"}, {5, 5, "again"}}));
}

TEST_P(PacketInterceptionTest, BypassMarkedLoopbackAndLocalTrafficIsNeverQueued) {
  Socket listener = listenOnLoopback(kTakeoverPort);
  intercept({.proxyTcp = true, .proxyUdp = true, .filterFlows = true});
  answerNewFlows(NewFlowVerdict::reject);

  Socket marked = boundedSocket(family(), SOCK_STREAM);
  const std::uint32_t mark = linuxhost::kBypassMark;
  ASSERT_EQ(::setsockopt(marked.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
  ASSERT_EQ(connectTo(marked, server()), 0);
  EXPECT_EQ(echoed(marked, "mine"), "mine");
  Socket local = boundedSocket(family(), SOCK_STREAM);
  EXPECT_EQ(connectTo(local, loopback(kTakeoverPort)), 0);
  Socket own = boundedSocket(family(), SOCK_STREAM);
  const Endpoint ownAddress{
      family(),
      family() == AF_INET ? InterceptedNetwork::kClientIpv4 : InterceptedNetwork::kClientIpv6,
      kTakeoverPort};
  Socket ownListener = boundedSocket(family(), SOCK_STREAM);
  const sockaddr_storage address = ownAddress.socketAddress();
  ASSERT_EQ(::bind(ownListener.fd(), reinterpret_cast<const sockaddr*>(&address),
                   ownAddress.socketAddressLength()),
            0);
  ASSERT_EQ(::listen(ownListener.fd(), 8), 0);
  EXPECT_EQ(connectTo(own, ownAddress), 0);

  EXPECT_TRUE(flows().empty());
}

TEST_P(PacketInterceptionTest, RejectedUdpFlowIsDroppedAndItsNextDatagramsAnsweredFromTheCache) {
  intercept({.proxyUdp = true});
  answerNewFlows(NewFlowVerdict::reject);
  Socket client = boundedSocket(family(), SOCK_DGRAM);
  const timeval shortBound{0, 300000};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &shortBound, sizeof shortBound);
  ASSERT_EQ(connectTo(client, server()), 0);
  // A dropped datagram leaves no conntrack entry: each one comes back to the queue as new.
  for (const char* text : {"one", "two", "three"}) {
    EXPECT_EQ(echoed(client, text), std::string("error ") + std::strerror(EAGAIN)) << text;
  }
  EXPECT_EQ(flows().size(), 1u);
}

// The SO_ERROR a non-blocking connect ended with, waiting for it up to `milliseconds`; -1 when
// it has not ended by then.
int connectOutcome(const Socket& socket, int milliseconds) {
  pollfd writable{socket.fd(), POLLOUT, 0};
  if (::poll(&writable, 1, milliseconds) != 1) return -1;
  int error = -1;
  socklen_t length = sizeof error;
  ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

TEST_P(PacketInterceptionTest, AFullQueueHoldsBackWhatDidNotFitInsteadOfPassingIt) {
  linuxhost::FlowQueueSettings settings;
  settings.queueMaxLength = 4;  // the kernel holds four; it drops the rest
  queue_ = std::make_unique<linuxhost::NetfilterFlowQueue>(settings);
  Gate gate;
  ASSERT_EQ(rules_->apply({.proxyTcp = true}), std::nullopt);
  ASSERT_EQ(queue_->start(
                [&](const HeldFlow&) {
                  gate.wait();
                  return NewFlowVerdict::reject;
                },
                nullptr, {}),
            std::nullopt);
  // While the judging threads are held up, more SYNs arrive than the queue may hold.
  std::vector<Socket> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(boundedSocket(family(), SOCK_STREAM | SOCK_NONBLOCK));
    EXPECT_EQ(connectTo(clients.back(), server()), EINPROGRESS);
  }
  gate.open();
  // Every connection is judged, those that did not fit when their SYN comes again: none passed.
  for (const Socket& client : clients) EXPECT_EQ(connectOutcome(client, 30000), ECONNREFUSED);
}

// Sockets made on a thread whose file-system UID is `uid`: the queue names that user their owner.
std::vector<Socket> socketsOfUser(uid_t uid, int family, int count) {
  std::vector<Socket> sockets;
  std::thread maker([&] {
    ::syscall(SYS_setfsuid, uid);
    for (int i = 0; i < count; ++i) {
      sockets.push_back(boundedSocket(family, SOCK_STREAM | SOCK_NONBLOCK));
    }
  });
  maker.join();
  return sockets;
}

TEST_P(PacketInterceptionTest, OneUsersBacklogDoesNotHoldUpAnothersFlows) {
  constexpr uid_t kFlooder = 65534;
  linuxhost::FlowQueueSettings settings;
  settings.judgeThreads = 2;
  queue_ = std::make_unique<linuxhost::NetfilterFlowQueue>(settings);
  Gate gate;
  ASSERT_EQ(rules_->apply({.proxyTcp = true}), std::nullopt);
  ASSERT_EQ(queue_->start(
                [&](const HeldFlow& flow) {
                  if (flow.hasUid && flow.uid == kFlooder) {
                    gate.wait();
                  }
                  return NewFlowVerdict::pass;
                },
                nullptr, {}),
            std::nullopt);
  std::vector<Socket> flood = socketsOfUser(kFlooder, family(), 16);
  for (const Socket& socket : flood) EXPECT_EQ(connectTo(socket, server()), EINPROGRESS);
  // While every flow of the flooder waits for its judgement, root's goes through.
  Socket other = boundedSocket(family(), SOCK_STREAM | SOCK_NONBLOCK);
  EXPECT_EQ(connectTo(other, server()), EINPROGRESS);
  EXPECT_EQ(connectOutcome(other, 5000), 0);
  EXPECT_EQ(connectOutcome(flood.back(), 0), -1);
  gate.open();
  for (const Socket& socket : flood) EXPECT_EQ(connectOutcome(socket, 10000), 0);
}

// A SYN whose extension headers run past the queue's copy range cannot be read to its ports:
// the application must not slip past its judge that way. It is refused, never let through.
TEST_P(PacketInterceptionTest, ASynWhoseHeadersDoNotFitTheCopyIsRefusedNotPassed) {
  if (family() != AF_INET6) GTEST_SKIP() << "only IPv6 has extension headers that long";
  intercept({.filterFlows = true});
  answerNewFlows(NewFlowVerdict::pass);
  Socket client = boundedSocket(family(), SOCK_STREAM);
  // A destination options header of 264 bytes, all padding (PadN), on every packet it sends.
  std::vector<std::uint8_t> options(264, 0);
  options[0] = IPPROTO_TCP;  // next header, filled in by the kernel
  options[1] = 264 / 8 - 1;
  options[2] = 1;  // PadN of 253 bytes, then PadN of 5: an option holds at most 255
  options[3] = 253;
  options[257] = 1;
  options[258] = 5;
  ASSERT_EQ(::setsockopt(client.fd(), IPPROTO_IPV6, IPV6_DSTOPTS, options.data(), options.size()),
            0)
      << std::strerror(errno);
  const CapturedLogLines log;
  EXPECT_EQ(connectTo(client, server()), ECONNREFUSED);
  EXPECT_TRUE(flows().empty());
  const std::vector<LogLine> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().format, "Queued packet %ld not judged (%{public}s): refused");
  EXPECT_EQ(lines.front().arguments[1], platform::LogValue(std::string("truncated")));
}

// A socket of the test's family bound to `port` on the client's own address, which another
// socket may take again once this one is closed.
Socket boundTo(int family, const Endpoint& local) {
  Socket socket = boundedSocket(family, SOCK_STREAM);
  const int on = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_storage address = local.socketAddress();
  EXPECT_EQ(
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), local.socketAddressLength()),
      0)
      << std::strerror(errno);
  return socket;
}

// A refused SYN leaves no conntrack entry, so a new connection from the same port to the same
// server comes back as a new flow within the cache's lifetime: its own SYN, with a sequence
// number of its own, is judged afresh instead of meeting the refusal given before.
TEST_P(PacketInterceptionTest, ANewConnectionFromAPortJustRefusedIsJudgedAfresh) {
  intercept({.filterFlows = true});
  const Endpoint local{
      family(),
      family() == AF_INET ? InterceptedNetwork::kClientIpv4 : InterceptedNetwork::kClientIpv6,
      47011};
  answerNewFlows(NewFlowVerdict::reject);
  {
    Socket first = boundTo(family(), local);
    EXPECT_EQ(connectTo(first, server()), ECONNREFUSED);
  }
  answerNewFlows(NewFlowVerdict::pass);
  Socket second = boundTo(family(), local);
  ASSERT_EQ(connectTo(second, server()), 0);
  EXPECT_EQ(echoed(second, "again"), "again");
  const std::vector<HeldFlow> seen = flows();
  ASSERT_EQ(seen.size(), 2u);
  for (const HeldFlow& flow : seen) EXPECT_EQ(flow.tuple.local.port, local.port);
}

// Without a verdict the flow passes, as the machine's network must not die with its judge.
TEST_P(PacketInterceptionTest, AFlowWhoseHandlerThrowsOrIsMissingPassesAndIsLogged) {
  struct Case {
    const char* name;
    linuxhost::FlowQueue::NewFlowHandler handler;
    const char* logged;
  };
  const Case cases[] = {
      {"throws",
       [](const HeldFlow&) -> NewFlowVerdict { throw std::runtime_error("planted failure"); },
       "planted failure"},
      {"missing", nullptr, "no handler"},
  };
  ASSERT_EQ(rules_->apply({.filterFlows = true}), std::nullopt);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    queue_->stop();
    ASSERT_EQ(queue_->start(each.handler, nullptr, {}), std::nullopt);
    const CapturedLogLines log;
    Socket client = boundedSocket(family(), SOCK_STREAM);
    ASSERT_EQ(connectTo(client, server()), 0);
    EXPECT_EQ(echoed(client, "passed"), "passed");
    const std::vector<LogLine> expected{{"Interception",
                                         platform::LogLevel::error,
                                         "Flow handler failed (%{public}s): passed",
                                         {std::string(each.logged)}}};
    EXPECT_EQ(log.lines(), expected);
  }
}

TEST_P(PacketInterceptionTest, FlowsPassOnceTheQueueOwnerIsKilled) {
  ChildProcess owner = ChildProcess::executingHeld(FORKGATE_QUEUE_OWNER_PATH,
                                                   {"flow-queue-owner", network_->client().name()});
  ASSERT_TRUE(owner.started());
  ASSERT_EQ(owner.readLine(), "ready");
  // While it lives, the queue's owner refuses everything.
  Socket refused = boundedSocket(family(), SOCK_STREAM);
  EXPECT_EQ(connectTo(refused, server()), ECONNREFUSED);
  ASSERT_TRUE(owner.kill());
  Socket client = boundedSocket(family(), SOCK_STREAM);
  ASSERT_EQ(connectTo(client, server()), 0);
  EXPECT_EQ(echoed(client, "open"), "open");
}

TEST_P(PacketInterceptionTest, FlowsAreHeldBackWhileNoOneReadsTheQueueUnderHold) {
  const std::vector<std::string> arguments = {"flow-queue-owner", network_->client().name(),
                                              "--hold"};
  ChildProcess owner = ChildProcess::executingHeld(FORKGATE_QUEUE_OWNER_PATH, arguments);
  ASSERT_TRUE(owner.started());
  ASSERT_EQ(owner.readLine(), "ready");
  ASSERT_TRUE(owner.kill());
  // With its rules left and nobody reading, the SYN goes nowhere; a new owner, which refuses
  // everything, judges it when it comes again.
  Socket client = boundedSocket(family(), SOCK_STREAM | SOCK_NONBLOCK);
  EXPECT_EQ(connectTo(client, server()), EINPROGRESS);
  EXPECT_EQ(connectOutcome(client, 300), -1);
  ChildProcess next = ChildProcess::executingHeld(FORKGATE_QUEUE_OWNER_PATH, arguments);
  ASSERT_TRUE(next.started());
  ASSERT_EQ(next.readLine(), "ready");
  EXPECT_EQ(connectOutcome(client, 30000), ECONNREFUSED);
}

INSTANTIATE_TEST_SUITE_P(Families, PacketInterceptionTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == AF_INET ? std::string("IPv4") : "IPv6";
                         });

// The rule tests need a namespace but no traffic.
class InterceptionRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space_ = forkgate_test::NetworkNamespace::create("pkr");
    if (!space_) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
    returnToHost_ = std::make_unique<NamespaceReturn>();
    ASSERT_TRUE(space_->enter());
  }
  void TearDown() override {
    returnToHost_.reset();
    space_.reset();
  }

  std::vector<std::string> ours() {
    std::vector<std::string> lines = ourSavedLines(kPrograms.ipv4Save);
    for (std::string& line : ourSavedLines(kPrograms.ipv6Save)) lines.push_back("6 " + line);
    return lines;
  }

  std::unique_ptr<forkgate_test::NetworkNamespace> space_;
  std::unique_ptr<NamespaceReturn> returnToHost_;
  linuxhost::SpawnedCommandRunner runner_;
};

TEST_F(InterceptionRulesTest, QueuesOfAHoldingRuleSetHaveNoBypass) {
  linuxhost::IptablesInterceptionRules rules(runner_);
  ASSERT_EQ(rules.apply({.proxyTcp = true, .filterFlows = true, .holdWithoutListener = true}),
            std::nullopt);
  std::vector<std::string> queueing;
  for (const auto& [prefix, program] :
       {std::pair{"", kPrograms.ipv4Save}, std::pair{"6 ", kPrograms.ipv6Save}}) {
    for (const std::string& line : ourRules(program)) {
      if (line.find("NFQUEUE") != std::string::npos) queueing.push_back(prefix + line);
    }
  }
  EXPECT_EQ(queueing, (std::vector<std::string>{
                          "-A FORKGATE-NEW -j NFQUEUE --queue-num 18247",
                          "-A FORKGATE-OUTPUT -m connmark --mark 0x2000000/0x2000000 -j NFQUEUE "
                          "--queue-num 18248",
                          "6 -A FORKGATE-NEW -j NFQUEUE --queue-num 18247",
                          "6 -A FORKGATE-OUTPUT -m connmark --mark 0x2000000/0x2000000 -j NFQUEUE "
                          "--queue-num 18248",
                      }));
  rules.removeAll();
}

TEST_F(InterceptionRulesTest, RuleSetAppearsWholeInEveryTableOfBothFamiliesAndGoesWhole) {
  linuxhost::IptablesInterceptionRules rules(runner_);
  ASSERT_EQ(
      rules.apply({.proxyTcp = true, .proxyUdp = true, .filterFlows = true, .takeoverPort = 9999}),
      std::nullopt);
  const std::vector<std::string> ipv4 = ourRules(kPrograms.ipv4Save);
  // In the order iptables-save lists them: table by table, chain declarations first.
  const std::vector<std::string> expected = {
      ":FORKGATE-NEW - [0:0]",
      ":FORKGATE-OUTPUT - [0:0]",
      ":FORKGATE-VERDICT - [0:0]",
      "-A OUTPUT -j FORKGATE-OUTPUT",
      "-A FORKGATE-NEW -j CONNMARK --set-xmark 0x1000000/0x1000000",
      "-A FORKGATE-NEW -j NFQUEUE --queue-num 18247 --queue-bypass",
      "-A FORKGATE-OUTPUT -m mark --mark 0x46470001 -j RETURN",
      "-A FORKGATE-OUTPUT -m mark --mark 0x46470000/0xfffffff8 -g FORKGATE-VERDICT",
      "-A FORKGATE-OUTPUT -o lo -j RETURN",
      "-A FORKGATE-OUTPUT -m addrtype --dst-type LOCAL -j RETURN",
      // Segments of watched connections without bytes: IPv4 and IPv6, TCP header of 20 and 32.
      "-A FORKGATE-OUTPUT -p tcp -m connmark --mark 0x2000000/0x2000000 -m u32 --u32 "
      "\"0x0>>0x18=0x45&&0x0&0xffff=0x28&&0x20>>0x1c=0x5\" -j RETURN",
      "-A FORKGATE-OUTPUT -p tcp -m connmark --mark 0x2000000/0x2000000 -m u32 --u32 "
      "\"0x0>>0x18=0x45&&0x0&0xffff=0x34&&0x20>>0x1c=0x8\" -j RETURN",
      "-A FORKGATE-OUTPUT -p tcp -m connmark --mark 0x2000000/0x2000000 -m u32 --u32 "
      "\"0x0>>0x1c=0x6&&0x4>>0x10=0x14&&0x6>>0x18=0x6&&0x34>>0x1c=0x5\" -j RETURN",
      "-A FORKGATE-OUTPUT -p tcp -m connmark --mark 0x2000000/0x2000000 -m u32 --u32 "
      "\"0x0>>0x1c=0x6&&0x4>>0x10=0x20&&0x6>>0x18=0x6&&0x34>>0x1c=0x8\" -j RETURN",
      "-A FORKGATE-OUTPUT -m connmark --mark 0x2000000/0x2000000 -j NFQUEUE --queue-num 18248 "
      "--queue-bypass",
      "-A FORKGATE-OUTPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -m conntrack --ctstate NEW "
      "-m connmark --mark 0x0/0x1000000 -j FORKGATE-NEW",
      "-A FORKGATE-OUTPUT -p udp -m conntrack --ctstate NEW -m connmark --mark 0x0/0x1000000 -j "
      "FORKGATE-NEW",
      "-A FORKGATE-VERDICT -m mark --mark 0x46470002 -j CONNMARK --set-xmark 0x2000000/0x2000000",
      "-A FORKGATE-VERDICT -m mark --mark 0x46470002 -j MARK --set-xmark 0x0/0xffffffff",
      "-A FORKGATE-VERDICT -m mark --mark 0x46470003 -j CONNMARK --set-xmark 0x4000000/0x4000000",
      "-A FORKGATE-VERDICT -m mark --mark 0x46470003 -j MARK --set-xmark 0x0/0xffffffff",
      "-A FORKGATE-VERDICT -m mark --mark 0x46470004 -j CONNMARK --set-xmark 0x8000000/0xa000000",
      "-A FORKGATE-VERDICT -m mark --mark 0x46470004 -j MARK --set-xmark 0x0/0xffffffff",
      "-A FORKGATE-VERDICT -m mark --mark 0x46470005 -j CONNMARK --set-xmark 0x0/0x2000000",
      "-A FORKGATE-VERDICT -m mark --mark 0x46470005 -j MARK --set-xmark 0x0/0xffffffff",
      ":FORKGATE-REJECT - [0:0]",
      "-A OUTPUT -j FORKGATE-REJECT",
      "-A FORKGATE-REJECT -p tcp -m conntrack --ctdir ORIGINAL -m connmark --mark "
      "0x8000000/0x8000000 -j REJECT --reject-with tcp-reset",
      "-A FORKGATE-REJECT -m conntrack --ctdir ORIGINAL -m connmark --mark 0x8000000/0x8000000 -j "
      "DROP",
      ":FORKGATE-TAKEOVER - [0:0]",
      "-A OUTPUT -j FORKGATE-TAKEOVER",
      "-A FORKGATE-TAKEOVER -p tcp -m connmark --mark 0x4000000/0x4000000 -j REDIRECT --to-ports "
      "9999",
  };
  EXPECT_EQ(ipv4, expected);
  EXPECT_EQ(ourRules(kPrograms.ipv6Save), expected);
  // The probe's chain stays until the rules go, and nothing jumps to it.
  for (const std::string& program : {kPrograms.ipv4Save, kPrograms.ipv6Save}) {
    const std::vector<std::string> all = ourSavedLines(program);
    EXPECT_EQ(std::count(all.begin(), all.end(), ":FORKGATE-PROBE - [0:0]"), 3) << program;
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& line) {
                              return line.find("-j FORKGATE-PROBE") != line.npos ||
                                     line.find("-g FORKGATE-PROBE") != line.npos;
                            }),
              0)
        << program;
  }

  // Applied again with a change, each chain is replaced, not added to.
  ASSERT_EQ(rules.apply({.proxyTcp = true, .takeoverPort = 9999}), std::nullopt);
  const std::vector<std::string> narrowed = ourRules(kPrograms.ipv4Save);
  EXPECT_EQ(
      std::count_if(narrowed.begin(), narrowed.end(),
                    [](const std::string& line) { return line.find("NFQUEUE") != line.npos; }),
      1);
  EXPECT_EQ(std::count(narrowed.begin(), narrowed.end(), "-A OUTPUT -j FORKGATE-OUTPUT"), 1);

  rules.removeAll();
  EXPECT_EQ(ours(), std::vector<std::string>{});
}

TEST_F(InterceptionRulesTest, RemoveAllClearsWhatAKilledRunLeftBehind) {
  // A run killed once its rules are in, those of every table among them, removes nothing.
  ChildProcess killedRun = ChildProcess::executingHeld(
      FORKGATE_QUEUE_OWNER_PATH, {"flow-queue-owner", space_->name(), "--takeover-port", "9"});
  ASSERT_TRUE(killedRun.started());
  ASSERT_EQ(killedRun.readLine(), "ready");
  ASSERT_TRUE(killedRun.kill());
  const std::vector<std::string> leftBehind = ours();
  ASSERT_TRUE(std::any_of(leftBehind.begin(), leftBehind.end(), [](const std::string& line) {
    return line.find("REDIRECT --to-ports 9") != std::string::npos;
  }));
  // An earlier crash halfway through left a second jump and a chain of a name no longer used.
  EXPECT_EQ(runner_
                .run(kPrograms.ipv4Restore, {"--noflush"},
                     "*mangle\n:FORKGATE-OLD - [0:0]\n-A FORKGATE-OLD -j RETURN\n-A OUTPUT -j "
                     "FORKGATE-OLD\n-A OUTPUT -j FORKGATE-OUTPUT\nCOMMIT\n")
                .exitStatus,
            0);
  ASSERT_FALSE(ours().empty());

  linuxhost::IptablesInterceptionRules rules(runner_);
  rules.removeAll();
  EXPECT_EQ(ours(), std::vector<std::string>{});
  rules.removeAll();  // nothing left to remove is no failure
  EXPECT_EQ(ours(), std::vector<std::string>{});
}

// Hands every transaction to the real runner, rewritten by `rewrite` while one is set: a rule
// the kernel refuses put in, the way a kernel without one of its features would answer.
// With `onlyFor` set, only that program's input is rewritten. Of an input that `refuse` picks only
// the first table is run, and the run fails with `refusal` as the tool's answer, as a tool that
// died after its first commit would.
class InterferingRunner final : public linuxhost::CommandRunner {
 public:
  explicit InterferingRunner(linuxhost::CommandRunner& real) : real_(real) {}
  linuxhost::CommandResult run(const std::string& path, const std::vector<std::string>& arguments,
                               const std::string& input) override {
    const bool meant = onlyFor.empty() || onlyFor == path;
    if (meant && refuse && refuse(input)) {
      const std::string first = input.substr(0, input.find("COMMIT\n") + 7);
      if (real_.run(path, arguments, first).exitStatus != 0) return {2, "first table refused"};
      return {1, refusal};
    }
    return real_.run(path, arguments, meant && rewrite ? rewrite(input) : input);
  }
  std::function<std::string(const std::string&)> rewrite;
  std::function<bool(const std::string&)> refuse;
  std::string refusal;
  std::string onlyFor;

 private:
  linuxhost::CommandRunner& real_;
};

constexpr const char* kNoSuchChain = "FORKGATE-NO-SUCH-CHAIN";

// A rewrite that turns the first rule of `chain`, in the table that declares it, into a jump the
// kernel refuses; the input keeps its lines, which the tool's complaint counts.
std::function<std::string(const std::string&)> refusedIn(const std::string& table,
                                                         const std::string& chain) {
  return [declared = "*" + table + "\n:" + chain + " ",
          rule = "-A " + chain + " "](std::string input) {
    const std::size_t table = input.find(declared);
    if (table == std::string::npos) return input;
    const std::size_t at = input.find(rule, table);
    return input.replace(at, input.find('\n', at) - at, rule + "-j " + kNoSuchChain);
  };
}

TEST_F(InterceptionRulesTest, RefusedTableLeavesEveryTableAsItWas) {
  InterferingRunner spoiling(runner_);
  linuxhost::IptablesInterceptionRules rules(spoiling);
  ASSERT_EQ(rules.apply({.proxyTcp = true, .takeoverPort = 9000}), std::nullopt);
  const std::vector<std::string> ipv4Before = everythingSaved(kPrograms.ipv4Save);
  const std::vector<std::string> ipv6Before = everythingSaved(kPrograms.ipv6Save);

  spoiling.rewrite = refusedIn("mangle", "FORKGATE-OUTPUT");
  CapturedLogLines log;
  const std::optional<platform::Error> refused =
      rules.apply({.proxyTcp = true, .proxyUdp = true, .filterFlows = true, .takeoverPort = 9001});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->domain, "io.veltrow.Forkgate.Interception");
  EXPECT_TRUE(refused->localizedDescription.starts_with(
      "interception rules refused in the IPv4 mangle table: "))
      << refused->localizedDescription;
  // Both families ran at once, and each says what its kernel refused.
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    EXPECT_EQ(lines[index].format,
              "Interception rules refused in the %{public}s %{public}s table: %{public}s");
    EXPECT_EQ(lines[index].level, platform::LogLevel::error);
    EXPECT_EQ(lines[index].arguments[0],
              platform::LogValue(std::string(index == 0 ? "IPv4" : "IPv6")));
    EXPECT_EQ(lines[index].arguments[1], platform::LogValue(std::string("mangle")));
  }
  // The nat table had already taken the new port; it is back on the old one.
  EXPECT_EQ(everythingSaved(kPrograms.ipv4Save), ipv4Before);
  EXPECT_EQ(everythingSaved(kPrograms.ipv6Save), ipv6Before);

  // The next apply that the kernel takes goes through.
  spoiling.rewrite = nullptr;
  ASSERT_EQ(rules.apply({.proxyTcp = true, .takeoverPort = 9001}), std::nullopt);
  const std::vector<std::string> after = ourSavedLines(kPrograms.ipv4Save);
  EXPECT_EQ(after.back(),
            "-A FORKGATE-TAKEOVER -p tcp -m connmark --mark 0x4000000/0x4000000 -j REDIRECT "
            "--to-ports 9001");
  rules.removeAll();
}

// A table refused in one family only, first or last of its run: the tables before it in that
// run and the whole other family are put back, and the error names where it was refused.
TEST_F(InterceptionRulesTest, RefusalInOneFamilyPutsBackEveryTableOfBoth) {
  struct Case {
    std::string program;
    std::string table;
    std::string chain;
    std::string named;
  };
  const Case cases[] = {
      {kPrograms.ipv6Restore, "mangle", "FORKGATE-OUTPUT", "IPv6 mangle"},
      {kPrograms.ipv4Restore, "nat", "FORKGATE-TAKEOVER", "IPv4 nat"},
  };
  for (const Case& refusal : cases) {
    SCOPED_TRACE(refusal.named);
    InterferingRunner spoiling(runner_);
    linuxhost::IptablesInterceptionRules rules(spoiling);
    ASSERT_EQ(rules.apply({.proxyTcp = true, .takeoverPort = 9000}), std::nullopt);
    const std::vector<std::string> ipv4Before = everythingSaved(kPrograms.ipv4Save);
    const std::vector<std::string> ipv6Before = everythingSaved(kPrograms.ipv6Save);

    spoiling.onlyFor = refusal.program;
    spoiling.rewrite = refusedIn(refusal.table, refusal.chain);
    CapturedLogLines log;
    const std::optional<platform::Error> refused = rules.apply(
        {.proxyTcp = true, .proxyUdp = true, .filterFlows = true, .takeoverPort = 9001});
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->localizedDescription.starts_with("interception rules refused in the " +
                                                          refusal.named + " table: "))
        << refused->localizedDescription;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].format,
              "Interception rules refused in the %{public}s %{public}s table: %{public}s");
    EXPECT_EQ(everythingSaved(kPrograms.ipv4Save), ipv4Before);
    EXPECT_EQ(everythingSaved(kPrograms.ipv6Save), ipv6Before);
    rules.removeAll();
    EXPECT_EQ(ours(), std::vector<std::string>{});
  }
}

// A refusal whose answer names no line: where the run stopped is not known, so the first table
// of the run is named and every table of the apply is put back (the nat table had taken the new
// port).
TEST_F(InterceptionRulesTest, RefusalThatNamesNoLinePutsBackEveryTableOfTheRun) {
  InterferingRunner dying(runner_);
  linuxhost::IptablesInterceptionRules rules(dying);
  ASSERT_EQ(rules.apply({.proxyTcp = true, .takeoverPort = 9000}), std::nullopt);
  const std::vector<std::string> ipv4Before = everythingSaved(kPrograms.ipv4Save);
  const std::vector<std::string> ipv6Before = everythingSaved(kPrograms.ipv6Save);

  dying.onlyFor = kPrograms.ipv4Restore;
  dying.refuse = [](const std::string& input) {
    return input.find("--to-ports 9001") != std::string::npos;
  };
  dying.refusal = "iptables-nft-restore: killed";
  const std::optional<platform::Error> refused =
      rules.apply({.proxyTcp = true, .proxyUdp = true, .filterFlows = true, .takeoverPort = 9001});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->localizedDescription,
            "interception rules refused in the IPv4 nat table: iptables-nft-restore: killed");
  EXPECT_EQ(everythingSaved(kPrograms.ipv4Save), ipv4Before);
  EXPECT_EQ(everythingSaved(kPrograms.ipv6Save), ipv6Before);
  rules.removeAll();
  EXPECT_EQ(ours(), std::vector<std::string>{});
}

// Hands every run to the real runner and records the tables each restore carried, in order.
class RecordingRunner final : public linuxhost::CommandRunner {
 public:
  explicit RecordingRunner(linuxhost::CommandRunner& real) : real_(real) {}
  linuxhost::CommandResult run(const std::string& path, const std::vector<std::string>& arguments,
                               const std::string& input) override {
    std::string tables;
    std::istringstream lines(input);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("*")) tables += (tables.empty() ? "" : " ") + line.substr(1);
    }
    {
      platform::MutexLock lock(mutex_);
      runs_[path].push_back(input.empty() ? "(save)" : tables);
    }
    return real_.run(path, arguments, input);
  }
  // What each run of `path` carried: its tables, or "(save)".
  std::vector<std::string> runsOf(const std::string& path) {
    platform::MutexLock lock(mutex_);
    return runs_[path];
  }
  void forget() {
    platform::MutexLock lock(mutex_);
    runs_.clear();
  }

 private:
  linuxhost::CommandRunner& real_;
  platform::Mutex mutex_;
  std::map<std::string, std::vector<std::string>> runs_ GUARDED_BY(mutex_);
};

// Each step is one run per family with its tables in the safe order: the probe, an apply, a
// change of the takeover port, the removal of a killed run's rules and of our own.
TEST_F(InterceptionRulesTest, EachStepIsOneRunPerFamilyWithItsTablesInTheSafeOrder) {
  RecordingRunner recording(runner_);
  linuxhost::IptablesInterceptionRules rules(recording);
  rules.removeAll();
  ASSERT_EQ(rules.apply({.proxyTcp = true, .filterFlows = true, .takeoverPort = 9000}),
            std::nullopt);
  ASSERT_EQ(rules.apply({.proxyTcp = true, .filterFlows = true, .takeoverPort = 9001}),
            std::nullopt);
  const std::vector<std::string> starting = {"mangle nat filter", "filter nat mangle", "nat"};
  // The removal's save, and the change's: the first apply after a removal that left nothing
  // knows there is no jump of ours to look for.
  const std::vector<std::string> saving = {"(save)", "(save)"};
  for (const auto& [restore, save] : {std::pair{kPrograms.ipv4Restore, kPrograms.ipv4Save},
                                      std::pair{kPrograms.ipv6Restore, kPrograms.ipv6Save}}) {
    SCOPED_TRACE(restore);
    EXPECT_EQ(recording.runsOf(restore), starting);
    EXPECT_EQ(recording.runsOf(save), saving);
  }

  // A killed run's rules are there; the next removal takes every table in one run.
  recording.forget();
  linuxhost::IptablesInterceptionRules next(recording);
  next.removeAll();
  EXPECT_EQ(ours(), std::vector<std::string>{});
  for (const auto& [restore, save] : {std::pair{kPrograms.ipv4Restore, kPrograms.ipv4Save},
                                      std::pair{kPrograms.ipv6Restore, kPrograms.ipv6Save}}) {
    SCOPED_TRACE(restore);
    EXPECT_EQ(recording.runsOf(restore), std::vector<std::string>{"mangle nat filter"});
    EXPECT_EQ(recording.runsOf(save), std::vector<std::string>{"(save)"});
  }
}

TEST_F(InterceptionRulesTest, MissingKernelFeatureIsNamedForEachFamily) {
  InterferingRunner withoutQueue(runner_);
  withoutQueue.rewrite = [](std::string input) {
    for (std::size_t at; (at = input.find("-j NFQUEUE")) != std::string::npos;) {
      input.replace(at, input.find('\n', at) - at, std::string("-j ") + kNoSuchChain);
    }
    return input;
  };
  linuxhost::IptablesInterceptionRules rules(withoutQueue);
  CapturedLogLines log;
  const std::optional<platform::Error> missing = rules.apply({.proxyTcp = true});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{{"Interception",
                             platform::LogLevel::error,
                             "Interception unavailable, missing: %{public}s",
                             {std::string("NFQUEUE target (IPv4), NFQUEUE target (IPv6)")}}}));
  EXPECT_EQ(ours(), std::vector<std::string>{});
}

TEST_F(InterceptionRulesTest, MissingToolIsNamedInOneLineAndNothingIsInstalled) {
  linuxhost::IptablesPrograms programs;
  programs.ipv6Restore = "/nonexistent/ip6tables-nft-restore";
  linuxhost::IptablesInterceptionRules rules(runner_, programs);
  CapturedLogLines log;
  const std::optional<platform::Error> missing = rules.apply({.proxyTcp = true});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->localizedDescription,
            "interception unavailable, missing: /nonexistent/ip6tables-nft-restore");
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{"Interception",
                                   platform::LogLevel::error,
                                   "Interception unavailable, missing: %{public}s",
                                   {std::string("/nonexistent/ip6tables-nft-restore")}}}));
  EXPECT_EQ(ours(), std::vector<std::string>{});
  // Asked again, the answer stands without probing again.
  EXPECT_EQ(rules.apply({.proxyTcp = true}), missing);
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
