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
#include "platform/Error.h"
#include "platform/Mutex.h"

namespace linuxhost {

// Where a redirected connection was going before the kernel redirected it (SO_ORIGINAL_DST);
// tests put their own in its place, since only a REDIRECT rule makes one.
using OriginalDestinationOf = std::function<std::optional<FlowAddress>(int fd)>;
[[nodiscard]] std::optional<FlowAddress> originalDestinationOf(int fd);

// The flows taken over for the proxy whose application's connection has not been accepted yet,
// by their tuple. Each is held for at most `openBoundSeconds`: a flow whose connection has not
// arrived, or that the proxy has not opened, by then is reset; the bound ends once the flow has
// opened. Once its connection arrives the flow is the proxy's alone, and a flow the proxy lets go
// of resets itself.
class PendingTakeovers : public std::enable_shared_from_this<PendingTakeovers> {
 public:
  PendingTakeovers(EventLoop& loop, double openBoundSeconds)
      : loop_(loop), openBoundSeconds_(openBoundSeconds) {}

  // A flow for the same tuple still pending (a retransmitted connection attempt) is reset.
  void add(const std::shared_ptr<TakenOverTcpFlow>& flow) EXCLUDES(mutex_);
  // The listener accepted `fd` for this tuple: it goes to its flow, or is closed with a log line.
  void connectionArrived(const FlowTuple& tuple, int fd) EXCLUDES(mutex_);

 private:
  struct Pending {
    std::shared_ptr<TakenOverTcpFlow> flow;
    EventLoop::TimerId bound = 0;
  };

  void boundPassed(const FlowTuple& tuple, const std::shared_ptr<TakenOverTcpFlow>& flow)
      EXCLUDES(mutex_);

  EventLoop& loop_;
  const double openBoundSeconds_;
  platform::Mutex mutex_;
  std::unordered_map<FlowTuple, Pending, FlowTupleHash> pending_ GUARDED_BY(mutex_);
};

// The loopback listener that the kernel redirects taken-over TCP connections to: 127.0.0.1 and,
// where the machine has IPv6, ::1, on one port. Accepts on the event loop and hands each
// connection, by its source and original destination, to the pending takeovers.
class TakeoverListener {
 public:
  static platform::Expected<std::unique_ptr<TakeoverListener>> open(
      EventLoop& loop, std::shared_ptr<PendingTakeovers> pending,
      OriginalDestinationOf originalDestination = originalDestinationOf);
  ~TakeoverListener();

  std::uint16_t port() const { return port_; }

 private:
  TakeoverListener(EventLoop& loop, std::shared_ptr<PendingTakeovers> pending,
                   OriginalDestinationOf originalDestination, std::uint16_t port)
      : loop_(loop),
        accepting_(std::make_shared<const Accepting>(
            Accepting{std::move(pending), std::move(originalDestination)})),
        port_(port) {}
  // What a readiness handler of a listening socket needs; shared so that none outlives it.
  struct Accepting {
    std::shared_ptr<PendingTakeovers> pending;
    OriginalDestinationOf originalDestination;
  };
  static void serve(const std::shared_ptr<WatchedSocket>& socket,
                    const std::shared_ptr<const Accepting>& accepting);
  static void acceptAll(const std::shared_ptr<WatchedSocket>& socket,
                        const std::shared_ptr<const Accepting>& accepting);

  EventLoop& loop_;
  const std::shared_ptr<const Accepting> accepting_;
  const std::uint16_t port_;
  std::shared_ptr<WatchedSocket> ipv4_;
  std::shared_ptr<WatchedSocket> ipv6_;
};

}  // namespace linuxhost
