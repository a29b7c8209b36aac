/*
 * Makes a new path monitor or connection on each call, all sharing the stack's event loop; a
 * connection also takes the stack's options and the global default-QoS queue, which serves it
 * until it is started.
 */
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
  return std::make_shared<LinuxConnection>(
      loop_, dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS), std::move(host), port,
      std::move(parameters), options_);
}

}  // namespace linuxhost
