#include "host/TakeoverListener.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "network/TcpKeepalive.h"
#include "platform/Log.h"
#include "platform_core/PosixFiles.h"
#include "process/SocketDiagnostics.h"

namespace linuxhost {

namespace {

// How many ports are tried for a pair of listeners before giving up.
constexpr int kPortAttempts = 8;
// What acceptNow takes at most from each listening socket.
constexpr std::size_t kMostAcceptedNow = 4;
// How long accepting rests after it failed for want of resources.
constexpr double kAcceptPauseSeconds = 1.0;
// The key of flows and connections whose user the kernel did not name.
constexpr std::int64_t kUnknownUser = -1;

const platform::Logger& hostLogger() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
  return logger;
}

// Turns a socket address into the form the tuples use, with the port in host order: port 443,
// stored as the bytes 01 BB, becomes 443 on either byte order. Families other than IPv4 and IPv6
// give nothing.
std::optional<FlowAddress> flowAddressOf(const sockaddr_storage& storage) {
  FlowAddress address;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    address.family = AF_INET;
    std::memcpy(address.bytes.data(), &in.sin_addr, sizeof in.sin_addr);
    address.port = ntohs(in.sin_port);
    return address;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    address.family = AF_INET6;
    std::memcpy(address.bytes.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    address.port = ntohs(in6.sin6_port);
    return address;
  }
  return std::nullopt;
}

// The peer of a redirected connection is the application's own end, which is the local side of the
// flow's tuple.
std::optional<FlowAddress> peerOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return flowAddressOf(storage);
}

// A non-blocking listening socket on the loopback address of `family` at `port` (0: any).
platform::Expected<int> listenOnLoopback(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return platform::posix::lastError();
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    length = sizeof in;
  } else {
    // Limits the socket to IPv6; IPv4 has its own listener on the same port.
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
    length = sizeof in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Read before the close, which could overwrite errno.
    const platform::Error error = platform::posix::lastError();
    ::close(fd);
    return error;
  }
  return fd;
}

// Finds the port the kernel picked when the socket was bound to port 0; gives 0 if it cannot be
// read.
std::uint16_t localPortOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  const std::optional<FlowAddress> address = flowAddressOf(storage);
  return address ? address->port : 0;
}

}  // namespace

// Asks connection tracking where the connection was headed before the redirect. The IPv6 question
// follows when the IPv4 one fails, with the length set anew because the two address structures
// differ in size.
std::optional<FlowAddress> originalDestinationOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(sockaddr_in);
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &storage, &length) == 0) {
    return flowAddressOf(storage);
  }
  length = sizeof(sockaddr_in6);
  if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &storage, &length) == 0) {
    return flowAddressOf(storage);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> connectingUserOf(const FlowTuple& tuple) {
  static SocketDiagnostics diagnostics;
  const std::optional<DiagnosedSocket> socket = diagnostics.find(tuple);
  if (!socket) return std::nullopt;
  return socket->uid;
}

bool PendingTakeovers::add(const std::shared_ptr<TakenOverTcpFlow>& flow,
                           std::optional<std::uint32_t> owner) {
  const UserKey user = owner ? static_cast<UserKey>(*owner) : kUnknownUser;
  std::shared_ptr<TakenOverTcpFlow> replaced;
  EventLoop::TimerId bound = 0;
  std::size_t heldByUser = 0;
  bool refused = false;
  {
    platform::MutexLock lock(mutex_);
    Held& held = held_[user];
    const auto existing = pending_.find(flow->tuple());
    const bool replacing = existing != pending_.end();
    refused = held.alive >= limits_.alivePerUser ||
              (!replacing && held.pending >= limits_.pendingPerUser);
    heldByUser = held.alive;
    if (!refused) {
      Pending& entry = pending_[flow->tuple()];
      if (entry.flow) {
        loop_.cancelTimer(entry.bound);
        replaced = std::move(entry.flow);
        forgetPending(entry.user);
      }
      ++held.pending;
      ++held.alive;
      entry.flow = flow;
      entry.user = user;
      entry.bound = loop_.runAfter(
          openBoundSeconds_,
          [weak = weak_from_this(), tuple = flow->tuple(), weakFlow = std::weak_ptr(flow)] {
            const std::shared_ptr<PendingTakeovers> self = weak.lock();
            const std::shared_ptr<TakenOverTcpFlow> flow = weakFlow.lock();
            if (self && flow) self->boundPassed(tuple, flow);
          });
      bound = entry.bound;
    }
  }
  if (refused) {
    if (noteRefusal(Refusal::overLimit, user)) {
      hostLogger().error(
          "Taken-over flow of uid %ld to %{public}s:%ld refused: %ld flows of that user are "
          "taken over at once; reset",
          static_cast<long>(user), numericHost(flow->tuple().remote),
          static_cast<long>(flow->tuple().remote.port), static_cast<long>(heldByUser));
    }
    flow->abandon();
    return false;
  }
  // The user's place goes back once the flow has closed, whoever closes it.
  flow->holdSeat(std::shared_ptr<void>(nullptr, [weak = weak_from_this(), user](void*) {
    if (const std::shared_ptr<PendingTakeovers> self = weak.lock()) self->release(user);
  }));
  flow->holdOpenBound(bound);
  if (replaced) replaced->abandon();
  return true;
}

void PendingTakeovers::forgetPending(UserKey user) {
  const auto found = held_.find(user);
  if (found != held_.end() && found->second.pending > 0) --found->second.pending;
}

void PendingTakeovers::release(UserKey user) {
  platform::MutexLock lock(mutex_);
  const auto found = held_.find(user);
  if (found == held_.end()) return;
  if (found->second.alive > 0) --found->second.alive;
  if (found->second.alive == 0 && found->second.pending == 0) held_.erase(found);
}

void PendingTakeovers::boundPassed(const FlowTuple& tuple,
                                   const std::shared_ptr<TakenOverTcpFlow>& flow) {
  {
    platform::MutexLock lock(mutex_);
    const auto found = pending_.find(tuple);
    if (found != pending_.end() && found->second.flow == flow) {
      forgetPending(found->second.user);
      pending_.erase(found);
    }
  }
  // Pending or accepted, a flow the proxy has not opened by now is given up; one it has opened is
  // left alone.
  if (flow->state() == TakenOverTcpFlow::State::open ||
      flow->state() == TakenOverTcpFlow::State::closed) {
    return;
  }
  hostLogger().error("Taken-over flow to %{public}s:%ld not opened within %g s; reset",
                     numericHost(tuple.remote), static_cast<long>(tuple.remote.port),
                     openBoundSeconds_);
  flow->abandon();
}

void PendingTakeovers::connectionArrived(const FlowTuple& tuple, int fd) {
  std::shared_ptr<TakenOverTcpFlow> flow;
  {
    platform::MutexLock lock(mutex_);
    const auto found = pending_.find(tuple);
    if (found != pending_.end()) {
      flow = found->second.flow;
      forgetPending(found->second.user);
      // The bound stays armed until the flow opens: it resets the flow should the proxy never
      // open it.
      pending_.erase(found);
    }
  }
  if (flow) {
    flow->socketAccepted(fd);
    return;
  }
  // Anyone may connect to the listener, in a loop: the line is bounded per user.
  const std::optional<std::uint32_t> user = limits_.connectingUser(tuple);
  if (noteRefusal(Refusal::unmatched, user ? static_cast<UserKey>(*user) : kUnknownUser)) {
    hostLogger().error(
        "Takeover connection from %{public}s:%ld to %{public}s:%ld matches no flow; closed",
        numericHost(tuple.local), static_cast<long>(tuple.local.port), numericHost(tuple.remote),
        static_cast<long>(tuple.remote.port));
  }
  ::close(fd);
}

bool PendingTakeovers::noteRefusal(Refusal kind, UserKey user) {
  RefusalLogLimiter::Decision decision;
  bool schedule = false;
  {
    platform::MutexLock lock(mutex_);
    RefusalLogLimiter& limiter = kind == Refusal::unmatched ? unmatchedLog_ : refusedLog_;
    decision = limiter.noteRefusal(user, limits_.clock->now());
    schedule = !std::exchange(reportScheduled_, true);
  }
  if (decision.unloggedBefore > 0) logUnlogged(kind, {user, decision.unloggedBefore});
  if (schedule) {
    loop_.runAfter(limits_.refusalLogIntervalSeconds, [weak = weak_from_this()] {
      if (const std::shared_ptr<PendingTakeovers> self = weak.lock()) self->reportUnlogged();
    });
  }
  return decision.log;
}

// The counts of intervals that are over; one still running is looked at again later.
void PendingTakeovers::reportUnlogged() {
  std::vector<RefusalLogLimiter::Unlogged> unmatched;
  std::vector<RefusalLogLimiter::Unlogged> refused;
  bool again = false;
  {
    platform::MutexLock lock(mutex_);
    const platform::MonotonicTime now = limits_.clock->now();
    unmatched = unmatchedLog_.takeEnded(now);
    refused = refusedLog_.takeEnded(now);
    again = !unmatchedLog_.empty() || !refusedLog_.empty();
    reportScheduled_ = again;
  }
  for (const RefusalLogLimiter::Unlogged& each : unmatched) logUnlogged(Refusal::unmatched, each);
  for (const RefusalLogLimiter::Unlogged& each : refused) logUnlogged(Refusal::overLimit, each);
  if (again) {
    loop_.runAfter(limits_.refusalLogIntervalSeconds, [weak = weak_from_this()] {
      if (const std::shared_ptr<PendingTakeovers> self = weak.lock()) self->reportUnlogged();
    });
  }
}

void PendingTakeovers::logUnlogged(Refusal kind, const RefusalLogLimiter::Unlogged& unlogged) {
  if (kind == Refusal::unmatched) {
    hostLogger().error(
        "Takeover connections of uid %ld matching no flow not logged one by one: %ld more",
        static_cast<long>(unlogged.peer), static_cast<long>(unlogged.count));
  } else {
    hostLogger().error("Taken-over flows of uid %ld refused, not logged one by one: %ld more",
                       static_cast<long>(unlogged.peer), static_cast<long>(unlogged.count));
  }
}

platform::Expected<std::unique_ptr<TakeoverListener>> TakeoverListener::open(
    EventLoop& loop, std::shared_ptr<PendingTakeovers> pending,
    OriginalDestinationOf originalDestination) {
  std::unique_ptr<TakeoverListener> listener;
  // Both families on one port: the rules redirect IPv4 and IPv6 connections to the same one. A
  // port taken on ::1 by someone else means trying another; a machine without IPv6 has no IPv6
  // connections to take over.
  for (int attempt = 0;; ++attempt) {
    // Port 0 lets the kernel choose a port, which the IPv6 socket then has to get as well.
    platform::Expected<int> ipv4 = listenOnLoopback(AF_INET, 0);
    if (!ipv4) return ipv4.error();
    const std::uint16_t port = localPortOf(*ipv4);
    platform::Expected<int> ipv6 = listenOnLoopback(AF_INET6, port);
    // EADDRINUSE alone leads to another try, with the IPv4 socket closed so that the next pass
    // gets a new port. Any other IPv6 error, such as EAFNOSUPPORT, leaves ipv6_ null and the
    // listener on IPv4 only.
    if (!ipv6 && ipv6.error().code == EADDRINUSE) {
      ::close(*ipv4);
      if (attempt < kPortAttempts) continue;
      return ipv6.error();
    }
    // The arguments are moved from only on the pass that leaves the loop, so a retry still finds
    // them intact.
    listener.reset(
        new TakeoverListener(loop, std::move(pending), std::move(originalDestination), port));
    listener->ipv4_ = std::make_shared<WatchedSocket>(loop, *ipv4);
    if (ipv6) listener->ipv6_ = std::make_shared<WatchedSocket>(loop, *ipv6);
    break;
  }
  for (const std::shared_ptr<WatchedSocket>& socket : {listener->ipv4_, listener->ipv6_}) {
    if (socket) serve(socket, listener->accepting_);
  }
  return listener;
}

TakeoverListener::~TakeoverListener() {
  WatchedSocket::retire(loop_, std::move(ipv4_));
  WatchedSocket::retire(loop_, std::move(ipv6_));
}

// Static, with the shared Accepting captured in place of the listener, so a handler that runs
// while the listener is being destroyed uses nothing of it.
void TakeoverListener::serve(const std::shared_ptr<WatchedSocket>& socket,
                             const std::shared_ptr<const Accepting>& accepting) {
  // The handler holds the socket weakly: once retired it is gone and the handler finds nothing.
  socket->watch().whenReadable([accepting, weak = std::weak_ptr(socket)] {
    if (const std::shared_ptr<WatchedSocket> socket = weak.lock()) acceptAll(socket, accepting);
  });
}

std::function<void()> TakeoverListener::acceptNow() const {
  return [accepting = accepting_, ipv4 = std::weak_ptr(ipv4_), ipv6 = std::weak_ptr(ipv6_)] {
    for (const std::weak_ptr<WatchedSocket>& weak : {ipv4, ipv6}) {
      // Out of descriptors, the loop's own accept finds it so and rests.
      if (const std::shared_ptr<WatchedSocket> socket = weak.lock()) {
        (void)acceptWaiting(*socket, *accepting, kMostAcceptedNow);
      }
    }
  };
}

void TakeoverListener::acceptAll(const std::shared_ptr<WatchedSocket>& socket,
                                 const std::shared_ptr<const Accepting>& accepting) {
  if (!acceptWaiting(*socket, *accepting, std::numeric_limits<std::size_t>::max())) {
    // The connection stays in the backlog and the listener ready: accepting again at once
    // would spin on the loop's thread. It rests a while instead, as the message channel does.
    hostLogger().error("Takeover listener could not accept a connection: %{public}s",
                       platform::posix::lastError().localizedDescription);
    accepting->loop.runAfter(kAcceptPauseSeconds, [accepting, weak = std::weak_ptr(socket)] {
      if (const std::shared_ptr<WatchedSocket> socket = weak.lock()) acceptAll(socket, accepting);
    });
    return;
  }
  serve(socket, accepting);
}

bool TakeoverListener::acceptWaiting(const WatchedSocket& socket, const Accepting& accepting,
                                     std::size_t most) {
  for (std::size_t taken = 0; taken < most; ++taken) {
    const int fd = ::accept4(socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return false;
      break;  // EAGAIN: all taken; anything else: the next readiness tries again
    }
    const std::optional<FlowAddress> source = peerOf(fd);
    const std::optional<FlowAddress> destination = accepting.originalDestination(fd);
    // The application's end may vanish without a word as the remote's may; keepalive ends such a
    // session as it does on the bound connection.
    const bool keepalive = enableTcpKeepalive(fd);
    if (!source || !destination || !keepalive) {
      hostLogger().error("Takeover connection without %{public}s; closed",
                         !source        ? "a peer address"
                         : !destination ? "an original destination"
                                        : "keepalive");
      ::close(fd);
      continue;
    }
    accepting.pending->connectionArrived(FlowTuple{IPPROTO_TCP, *source, *destination}, fd);
  }
  return true;
}

}  // namespace linuxhost
