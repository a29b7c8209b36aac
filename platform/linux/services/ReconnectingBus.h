#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "forkgate_linux/EventLoop.h"
#include "platform/Error.h"
#include "services/BusConnection.h"

namespace linuxhost {

// A client of one bus that comes back by itself: after a loss (the bus restarted), or a failed
// try (the bus is not there yet), it is sought again after 50 ms, then at delays doubling up to
// 5 s, for as long as its owner wants it. Everything the owner kept on a lost connection (matches,
// calls) is gone with it, so the owner adds it again when told of the new connection. Like
// BusConnection, it is for the loop's thread only, and its events run there.
class ReconnectingBus {
 public:
  struct Events {
    // A connection was made: the first one (`again` false) or one after a loss (`again` true).
    std::function<void(BusConnection& connection, bool again)> connected;
    // The connection was lost; the owner drops what it kept on it, before the connection goes.
    std::function<void(const platform::Error& error)> lost;
    // A try to reach the bus failed; said once, until a connection is made. The tries that fail
    // after a loss say nothing, since the loss was said.
    std::function<void(const platform::Error& error)> unreachable;
    // Whether a lost bus is still worth seeking; none: always.
    std::function<bool()> wanted;
  };

  ReconnectingBus(EventLoop& loop, std::string address, Events events);
  ~ReconnectingBus();
  ReconnectingBus(const ReconnectingBus&) = delete;
  ReconnectingBus& operator=(const ReconnectingBus&) = delete;

  // The connection, made now when there is none; null when the bus cannot be reached.
  BusConnection* connection();
  const std::string& address() const { return address_; }
  // Leaves the bus and seeks it no more.
  void stop();

 private:
  void dropConnection(const platform::Error& error);
  void scheduleReconnect();

  EventLoop& loop_;
  const std::string address_;
  const Events events_;
  std::unique_ptr<BusConnection> connection_;
  bool unreachableSaid_ = false;
  // Set from a loss until the connection is made again, so that the return is told as such.
  bool lost_ = false;
  bool stopped_ = false;
  std::optional<EventLoop::TimerId> reconnect_;
  double reconnectDelay_;
  // Lets loop tasks and timers that outlive the object see that it is gone.
  std::shared_ptr<ReconnectingBus*> self_;
};

}  // namespace linuxhost
