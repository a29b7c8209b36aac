#pragma once

#include <optional>

#include "interception/FlowTuple.h"
#include "platform/Mutex.h"

namespace linuxhost {

// Aborts sockets of this network namespace through sock_diag (SOCK_DESTROY): the application's
// next call on the socket fails with ECONNABORTED, and the kernel resets a TCP peer.
class SocketDestroyer {
 public:
  // Opens the sock_diag socket in the calling thread's network namespace.
  SocketDestroyer();
  ~SocketDestroyer();
  SocketDestroyer(const SocketDestroyer&) = delete;
  SocketDestroyer& operator=(const SocketDestroyer&) = delete;

  // 0 when the kernel destroyed the socket of `tuple`, else the errno it answered (ENOENT: no
  // such socket; EOPNOTSUPP: a kernel without SOCK_DESTROY).
  [[nodiscard]] int destroy(const FlowTuple& tuple) EXCLUDES(mutex_);

 private:
  platform::Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  int openError_ = 0;
};

}  // namespace linuxhost
