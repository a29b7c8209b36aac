/*
 * Names the process behind a network flow by trying sources in turn, each used when the one before
 * has no answer. The optional kernel capture is asked by flow, then by the cookie that sock_diag
 * reports; last, the socket's inode leads to a holding pid, whose identity is read from /proc.
 * Those identities are cached under the mutex, while file reads run outside it.
 */
#include "process/LinuxSocketOwners.h"

#include <utility>

#include "process/CgroupRoot.h"
#include "process/ProcessStat.h"
#include "process/SocketOwnersLog.h"

namespace linuxhost {

namespace {

// An error here isn't fatal: the constructor logs its text and leaves capture_ null, which ownerOf
// takes as "skip the capture".
platform::Expected<std::unique_ptr<KernelSocketCapture>> startCapture(
    const SocketOwnersOptions& options) {
  if (!options.kernelCapture) {
    return platform::Error{kSocketOwnersErrorDomain, 0, "turned off"};
  }
  std::string directory = options.cgroupDirectory;
  if (directory.empty()) {
    const std::optional<std::string> root = cgroupV2Root(options.mountInfoPath);
    if (!root) {
      return platform::Error{kSocketOwnersErrorDomain, 0, "no cgroup v2 hierarchy is mounted"};
    }
    directory = *root;
  }
  return KernelSocketCapture::attach(directory, options.procRoot);
}

}  // namespace

LinuxSocketOwners::LinuxSocketOwners(SocketOwnersOptions options)
    : procRoot_(options.procRoot), holders_(options.procRoot) {
  platform::Expected<std::unique_ptr<KernelSocketCapture>> capture = startCapture(options);
  if (capture) {
    capture_ = std::move(*capture);
  } else {
    socketOwnersLog().info("Socket owners come from sock_diag and /proc only: %{public}s",
                           capture.error().localizedDescription);
  }
}

std::optional<SocketOwner> LinuxSocketOwners::ownerOf(const FlowTuple& flow) {
  if (capture_) {
    if (std::optional<SocketOwner> owner = capture_->ownerOfFlow(flow)) return owner;
  }
  const std::optional<DiagnosedSocket> socket = diagnostics_.find(flow);
  if (!socket) return std::nullopt;
  // The flow lookup can miss a socket the capture knows only by cookie, such as a UDP socket
  // connected before it had a port.
  if (capture_) {
    if (std::optional<SocketOwner> owner = capture_->ownerOfSocket(socket->cookie)) return owner;
  }
  const std::optional<pid_t> holder = holders_.holderOf(socket->inode);
  if (!holder) return std::nullopt;
  return ownerOfHolder(*holder);
}

std::optional<SocketOwner> LinuxSocketOwners::ownerOfHolder(pid_t pid) {
  // The start time is read before the cache is consulted, since a pid alone could match an earlier
  // process's entry.
  const std::optional<ProcessStat> stat = readProcessStat(procRoot_, pid);
  if (!stat) return std::nullopt;
  {
    const platform::MutexLock lock(mutex_);
    const auto known = holderIdentities_.find(pid);
    if (known != holderIdentities_.end() && known->second.startTime == stat->startTime) {
      return known->second;
    }
  }
  // Two threads may both miss and read the same holder; the later one simply overwrites the entry.
  // Failures aren't cached, so the next question tries again.
  std::optional<SocketOwner> owner = readHolder(pid, *stat);
  if (!owner) return std::nullopt;
  const platform::MutexLock lock(mutex_);
  // With 4096 entries present, the next store empties the map and leaves one entry.
  if (holderIdentities_.size() >= kMaximumHolders) holderIdentities_.clear();
  holderIdentities_.insert_or_assign(pid, *owner);
  return owner;
}

std::optional<SocketOwner> LinuxSocketOwners::readHolder(pid_t pid, const ProcessStat& stat) const {
  const std::optional<uid_t> euid = readEffectiveUid(procRoot_, pid);
  if (!euid) return std::nullopt;
  SocketOwner owner;
  owner.pid = pid;
  owner.euid = *euid;
  owner.startTime = stat.startTime;
  owner.ppid = static_cast<pid_t>(stat.parent);
  // An unreadable path becomes an empty string, whereas a missing user id or stat gives no owner
  // at all.
  owner.executablePath = readExecutablePath(procRoot_, pid).value_or(std::string());
  // The process may have ended between the reads and its pid gone to another.
  const std::optional<ProcessStat> after = readProcessStat(procRoot_, pid);
  if (!after || after->startTime != stat.startTime) return std::nullopt;
  return owner;
}

}  // namespace linuxhost
