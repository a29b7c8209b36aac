#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "interception/FlowTuple.h"
#include "process/ExecRecord.h"

namespace linuxhost {

// The process that opened a flow's socket, as it was when the socket connected or sent its first
// datagram. `startTime` is the process's start time in clock ticks since boot
// (/proc/<pid>/stat field 22), so that a reused pid is never taken for the one that opened the
// socket; `executablePath` was read while the process was alive.
struct SocketOwner {
  pid_t pid = 0;
  uid_t euid = 0;
  std::uint64_t startTime = 0;
  std::string executablePath;
  // The parent when the socket connected (0: not known); a process whose parent has exited is
  // still placed under the application that started it.
  pid_t ppid = 0;
  // The process as the kernel's exec capture knew it when the socket connected; none without
  // the capture, or for a process it has no record of.
  std::optional<ExecRecord> exec{};
  // The connecting thread, or its process's leader, was being traced then (known only to the
  // capture; false otherwise).
  bool traced = false;

  friend bool operator==(const SocketOwner&, const SocketOwner&) = default;
};

// Who opened the socket of a flow. The kernel-side capture answers in the common case; a lookup
// through sock_diag and /proc is kept for sockets the capture missed.
class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // Nothing when neither the capture nor the fallback knows the socket (or its process and
  // every record of it are gone).
  [[nodiscard]] virtual std::optional<SocketOwner> ownerOf(const FlowTuple& flow) = 0;
};

}  // namespace linuxhost
