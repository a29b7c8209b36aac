#pragma once

#include <memory>

#include "platform/Dispatch.h"
#include "platform/Network.h"

namespace linuxhost {

// Stands in for path monitoring and interface-bound connections until Linux carries them. It
// says so honestly instead of pretending: a path monitor reports one empty path (no interface
// at all) when started; a connection, once started, moves to failed with an NWErrorDomain
// ENOTSUP error "not available on this platform yet", and its sends and receives complete with
// that error. Callbacks run on the queue the object was started on; sends and receives made
// before a start complete on the dispatcher's default global queue.
class UnavailableNetworkStack : public platform::NetworkStack {
 public:
  explicit UnavailableNetworkStack(platform::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  std::shared_ptr<platform::NWPathMonitor> makePathMonitor() override;
  std::shared_ptr<platform::NWConnection> makeConnection(
      platform::NWEndpoint::Host host, platform::NWEndpoint::Port port,
      platform::NWParameters parameters) override;

 private:
  platform::Dispatcher& dispatcher_;
};

}  // namespace linuxhost
