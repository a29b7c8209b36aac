#pragma once

#include <cstdint>
#include <memory>

#include "forkgate_linux/EventLoop.h"
#include "platform/Dispatch.h"
#include "platform/Network.h"

namespace linuxhost {

// The mark that connections bound to an interface carry (SO_MARK): the interception rules let
// packets with it pass, and a routing rule may send them by the physical interface's own table.
inline constexpr std::uint32_t kBypassMark = 0x46470001;

struct LinuxNetworkOptions {
  // How long a connection may take to connect before it fails with ETIMEDOUT; BSD's
  // connection-establishment timer.
  double connectTimeoutSeconds = 75;
  // How long a connection that found no local port free waits before it tries again: ports free
  // up as earlier connections leave TIME_WAIT, which no event announces.
  double freePortRetrySeconds = 1;
  std::uint32_t bypassMark = kBypassMark;
};

// Path monitoring over rtnetlink and TCP connections, all on the back end's event loop; callbacks
// go to the queues the objects are started on, never run on the loop's thread. Sockets and
// netlink subscriptions belong to the network namespace of the thread that opens them.
class LinuxNetworkStack : public platform::NetworkStack {
 public:
  LinuxNetworkStack(platform::Dispatcher& dispatcher, std::shared_ptr<EventLoop> loop,
                    LinuxNetworkOptions options = {})
      : dispatcher_(dispatcher), loop_(std::move(loop)), options_(options) {}

  std::shared_ptr<platform::NWPathMonitor> makePathMonitor() override;
  std::shared_ptr<platform::NWConnection> makeConnection(
      platform::NWEndpoint::Host host, platform::NWEndpoint::Port port,
      platform::NWParameters parameters) override;

 private:
  platform::Dispatcher& dispatcher_;
  const std::shared_ptr<EventLoop> loop_;
  const LinuxNetworkOptions options_;
};

}  // namespace linuxhost
