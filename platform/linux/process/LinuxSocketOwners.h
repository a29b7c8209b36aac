#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "interception/SocketOwners.h"
#include "platform/Mutex.h"
#include "process/KernelSocketCapture.h"
#include "process/ProcessStat.h"
#include "process/SocketDiagnostics.h"
#include "process/SocketHolders.h"

namespace linuxhost {

struct SocketOwnersOptions {
  // The cgroup v2 directory the capture watches; empty: the root of the hierarchy, found at run
  // time, so that every socket of the machine is seen.
  std::string cgroupDirectory;
  // False: the fallback alone answers.
  bool kernelCapture = true;
  std::string procRoot = "/proc";
  std::string mountInfoPath = "/proc/self/mountinfo";
};

// Who opened a flow's socket: the kernel-side capture first, then sock_diag for the socket's
// cookie (a capture that knows only the socket) or its inode, whose holder a cached walk of
// /proc names. The fallback sees only sockets that are still open and is read at lookup time;
// the capture also answers for processes and sockets that are gone.
//
// Made in the network namespace whose flows it is asked about. Logs once, at creation, why the
// capture is not used when it is not.
class LinuxSocketOwners : public SocketOwners {
 public:
  explicit LinuxSocketOwners(SocketOwnersOptions options = {});

  [[nodiscard]] std::optional<SocketOwner> ownerOf(const FlowTuple& flow) override;

  bool capturing() const { return capture_ != nullptr; }
  // The kernel-side capture, when it runs.
  [[nodiscard]] KernelSocketCapture* capture() const { return capture_.get(); }

  // The fallback's processes kept at once; the cache is emptied when it would grow past this.
  static constexpr std::size_t kMaximumHolders = 4096;

 private:
  // The holder's identity, from its /proc files, kept per pid and start time: a pid found with
  // another start time is read afresh.
  [[nodiscard]] std::optional<SocketOwner> ownerOfHolder(pid_t pid) EXCLUDES(mutex_);
  [[nodiscard]] std::optional<SocketOwner> readHolder(pid_t pid, const ProcessStat& stat) const;

  const std::string procRoot_;
  std::unique_ptr<KernelSocketCapture> capture_;
  SocketDiagnostics diagnostics_;
  SocketHolders holders_;
  platform::Mutex mutex_;
  std::unordered_map<pid_t, SocketOwner> holderIdentities_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
