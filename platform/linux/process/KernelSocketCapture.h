#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "interception/FlowTuple.h"
#include "interception/SocketOwners.h"
#include "platform/Error.h"
#include "process/ExecRecord.h"

namespace linuxhost {

// The BPF programs that record, in the kernel, who opened each socket when it connected or sent
// its first datagram, attached to one cgroup v2 directory (every socket created in it or below
// it is seen), and the lookups of their maps. The programs are detached when the object goes.
//
// An owner's executable path is walked in the kernel at the same moment; a path too deep or with
// too long a component is read from /proc instead, and is then known only while the process
// lives.
//
// The same object records every process's execs and forks (see ExecRecords): on the exec and
// fork tracepoints, and, where the kernel lets a program attach to the exec's security check
// (fentry), the file an exec was asked for before a "#!" line is followed. A socket's owner
// carries its process's record as it was when the socket connected.
class KernelSocketCapture {
 public:
  virtual ~KernelSocketCapture() = default;

  // False in a build without the capture (FORKGATE_BPF=OFF, or a BPF tool chain that was missing
  // or could not build it): attach always fails.
  static bool isBuiltIn();

  // Loads the programs and attaches them to the cgroup directory; the error says why not (no
  // BPF support in this build, no BTF, no rights, a kernel that refuses the programs). Every pid
  // recorded is the process's number in the PID namespace of <procRoot>/self, the one whose pids
  // the reader looks up (a container's own); a process that namespace does not hold is not
  // recorded.
  [[nodiscard]] static platform::Expected<std::unique_ptr<KernelSocketCapture>> attach(
      const std::string& cgroupDirectory, std::string procRoot = "/proc");

  // The owner recorded for the flow: by its exact tuple; for UDP also with the source address
  // the socket was not bound to. (An IPv6 socket's datagrams to a v4-mapped address pass the
  // IPv4 send hook, its TCP connects are recorded as IPv4: such flows are found as the IPv4
  // flows they are.)
  [[nodiscard]] virtual std::optional<SocketOwner> ownerOfFlow(const FlowTuple& flow) const = 0;
  // The owner recorded for a socket by its cookie (UDP sockets connected before their port was
  // chosen).
  [[nodiscard]] virtual std::optional<SocketOwner> ownerOfSocket(std::uint64_t cookie) const = 0;

  // The exec records; none where the kernel refused the exec programs.
  [[nodiscard]] virtual ExecRecords* execRecords() = 0;
};

}  // namespace linuxhost
