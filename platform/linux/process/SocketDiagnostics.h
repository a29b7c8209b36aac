#pragma once

#include <cstdint>
#include <optional>

#include "interception/FlowTuple.h"
#include "platform/Mutex.h"
#include "platform_core/PosixFiles.h"

namespace linuxhost {

// What the kernel says of the socket behind a flow.
struct DiagnosedSocket {
  std::uint64_t inode = 0;
  std::uint64_t cookie = 0;
  std::uint32_t uid = 0;
};

// Finds the socket of a flow through sock_diag, one exact request per flow, in the network
// namespace of the thread that made the object. Only sockets that still exist are found.
class SocketDiagnostics {
 public:
  SocketDiagnostics();

  // False when the netlink socket could not be opened (no sock_diag in this kernel).
  bool isOpen() const { return socket_.isOpen(); }

  [[nodiscard]] std::optional<DiagnosedSocket> find(const FlowTuple& flow) EXCLUDES(mutex_);

 private:
  platform::Mutex mutex_;
  const platform::posix::Descriptor socket_;
  std::uint32_t sequence_ GUARDED_BY(mutex_) = 0;
};

}  // namespace linuxhost
