#include "forkgate_linux/LinuxNetworkStack.h"

#include "network/LinuxConnection.h"
#include "network/LinuxPathMonitor.h"

namespace linuxhost {

std::shared_ptr<platform::NWPathMonitor> LinuxNetworkStack::makePathMonitor() {
  return std::make_shared<LinuxPathMonitor>(loop_);
}

std::shared_ptr<platform::NWConnection> LinuxNetworkStack::makeConnection(
    platform::NWEndpoint::Host host, platform::NWEndpoint::Port port,
    platform::NWParameters parameters) {
  auto connection = std::make_shared<LinuxConnection>(
      loop_, dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS), std::move(host), port,
      std::move(parameters), options_);
  // A direct flow's connection is made as the flow is taken over, before its verdict goes to the
  // kernel, and started once the application's connection has been accepted: connecting now
  // overlaps the handshake with the redirect and the accept.
  connection->connectAhead();
  return connection;
}

}  // namespace linuxhost
