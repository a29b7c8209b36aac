#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "dispatch/WatchedSocket.h"
#include "forkgate_linux/EventLoop.h"
#include "host/LinuxAppProxyFlows.h"
#include "interception/FlowTuple.h"
#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/Mutex.h"
#include "platform/RealtimeWallClock.h"
#include "services/RefusalLogLimiter.h"

namespace linuxhost {

// Where a redirected connection was going before the kernel redirected it (SO_ORIGINAL_DST);
// tests put their own in its place, since only a REDIRECT rule makes one.
using OriginalDestinationOf = std::function<std::optional<FlowAddress>(int fd)>;
[[nodiscard]] std::optional<FlowAddress> originalDestinationOf(int fd);

// Which user's socket a connection to the listener comes from (sock_diag); tests put their own.
using ConnectingUserOf = std::function<std::optional<std::uint32_t>(const FlowTuple& tuple)>;
[[nodiscard]] std::optional<std::uint32_t> connectingUserOf(const FlowTuple& tuple);

struct PendingTakeoversLimits {
  // Flows of one user waiting for their connection or their open, and taken-over flows of one
  // user alive at once (each open one holds some six descriptors: the application's socket, the
  // bound connection and a splice's two pipes). One more is refused: the application's
  // connection is reset.
  std::size_t pendingPerUser = 256;
  std::size_t alivePerUser = 1024;
  // One log line a second per user for each kind of refusal; the rest are counted.
  double refusalLogIntervalSeconds = 1.0;
  std::shared_ptr<platform::MonotonicClock> clock =
      std::make_shared<platform::SteadyMonotonicClock>();
  ConnectingUserOf connectingUser = connectingUserOf;
};

// The flows taken over for the proxy whose application's connection has not been accepted yet,
// by their tuple. Each is held for at most `openBoundSeconds`: a flow whose connection has not
// arrived, or that the proxy has not opened, by then is reset; the bound ends once the flow has
// opened. Once its connection arrives the flow is the proxy's alone, and a flow the proxy lets go
// of resets itself. No user holds more than the limits' flows; a connection to the listener that
// matches no flow is closed, its line logged at most once a second per user.
class PendingTakeovers : public std::enable_shared_from_this<PendingTakeovers> {
 public:
  PendingTakeovers(EventLoop& loop, double openBoundSeconds, PendingTakeoversLimits limits = {})
      : loop_(loop),
        openBoundSeconds_(openBoundSeconds),
        limits_(std::move(limits)),
        unmatchedLog_(limits_.refusalLogIntervalSeconds),
        refusedLog_(limits_.refusalLogIntervalSeconds) {}

  // A flow for the same tuple still pending (a retransmitted connection attempt) is reset. False
  // when the flow's user (the socket's owner; none: all unknown owners together) is at a limit:
  // the flow is abandoned and the refusal logged.
  [[nodiscard]] bool add(const std::shared_ptr<TakenOverTcpFlow>& flow,
                         std::optional<std::uint32_t> user) EXCLUDES(mutex_);
  // The listener accepted `fd` for this tuple: it goes to its flow, or is closed with a log line.
  void connectionArrived(const FlowTuple& tuple, int fd) EXCLUDES(mutex_);

 private:
  using UserKey = RefusalLogLimiter::PeerKey;
  struct Pending {
    std::shared_ptr<TakenOverTcpFlow> flow;
    EventLoop::TimerId bound = 0;
    UserKey user = 0;
  };
  struct Held {
    std::size_t pending = 0;
    std::size_t alive = 0;
  };
  enum class Refusal { unmatched, overLimit };

  void boundPassed(const FlowTuple& tuple, const std::shared_ptr<TakenOverTcpFlow>& flow)
      EXCLUDES(mutex_);
  void release(UserKey user) EXCLUDES(mutex_);
  void forgetPending(UserKey user) REQUIRES(mutex_);
  // Whether this refusal's line is written; the count of those not written comes out before the
  // user's next line or once the interval is over.
  [[nodiscard]] bool noteRefusal(Refusal kind, UserKey user) EXCLUDES(mutex_);
  void reportUnlogged() EXCLUDES(mutex_);
  static void logUnlogged(Refusal kind, const RefusalLogLimiter::Unlogged& unlogged);

  EventLoop& loop_;
  const double openBoundSeconds_;
  const PendingTakeoversLimits limits_;
  platform::Mutex mutex_;
  std::unordered_map<FlowTuple, Pending, FlowTupleHash> pending_ GUARDED_BY(mutex_);
  std::unordered_map<UserKey, Held> held_ GUARDED_BY(mutex_);
  RefusalLogLimiter unmatchedLog_ GUARDED_BY(mutex_);
  RefusalLogLimiter refusedLog_ GUARDED_BY(mutex_);
  bool reportScheduled_ GUARDED_BY(mutex_) = false;
};

// The loopback listener that the kernel redirects taken-over TCP connections to: 127.0.0.1 and,
// where the machine has IPv6, ::1, on one port. Accepts on the event loop and hands each
// connection, by its source and original destination, to the pending takeovers; `acceptNow`
// accepts what is waiting on the calling thread, without waiting for the loop to wake. Out of
// descriptors or memory, accepting rests for a second (one log line) instead of spinning.
class TakeoverListener {
 public:
  static platform::Expected<std::unique_ptr<TakeoverListener>> open(
      EventLoop& loop, std::shared_ptr<PendingTakeovers> pending,
      OriginalDestinationOf originalDestination = originalDestinationOf);
  ~TakeoverListener();

  std::uint16_t port() const { return port_; }
  // Accepts what waits at the listener now, on the calling thread, as the loop would, a few
  // connections at most (what else waits is the loop's: a user connecting to the listener in a
  // loop does not hold up the caller); harmless once the listener is gone.
  [[nodiscard]] std::function<void()> acceptNow() const;

 private:
  TakeoverListener(EventLoop& loop, std::shared_ptr<PendingTakeovers> pending,
                   OriginalDestinationOf originalDestination, std::uint16_t port)
      : loop_(loop),
        accepting_(std::make_shared<const Accepting>(
            Accepting{loop, std::move(pending), std::move(originalDestination)})),
        port_(port) {}
  // What a readiness handler of a listening socket needs; shared so that none outlives it.
  struct Accepting {
    EventLoop& loop;
    std::shared_ptr<PendingTakeovers> pending;
    OriginalDestinationOf originalDestination;
  };
  static void serve(const std::shared_ptr<WatchedSocket>& socket,
                    const std::shared_ptr<const Accepting>& accepting);
  static void acceptAll(const std::shared_ptr<WatchedSocket>& socket,
                        const std::shared_ptr<const Accepting>& accepting);
  // Accepts until nothing waits or `most` connections were taken; false when the process is out
  // of descriptors or memory (the connection waits on).
  [[nodiscard]] static bool acceptWaiting(const WatchedSocket& socket, const Accepting& accepting,
                                          std::size_t most);

  EventLoop& loop_;
  const std::shared_ptr<const Accepting> accepting_;
  const std::uint16_t port_;
  std::shared_ptr<WatchedSocket> ipv4_;
  std::shared_ptr<WatchedSocket> ipv6_;
};

}  // namespace linuxhost
