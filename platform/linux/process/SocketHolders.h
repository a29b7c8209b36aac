#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Mutex.h"

namespace linuxhost {

// Which process holds a socket, found by its inode in the descriptors under /proc/<pid>/fd.
//
// A walk of every process's descriptors costs milliseconds, so what one walk saw is kept: a
// later question is answered from it once the descriptor it names is checked to be that socket
// still, and only a socket it does not know (or no longer holds) starts a new walk. A socket
// shared by several processes is attributed to the one with the lowest pid holding it.
class SocketHolders {
 public:
  explicit SocketHolders(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

  [[nodiscard]] std::optional<pid_t> holderOf(std::uint64_t socketInode) EXCLUDES(mutex_);

  // How many walks of /proc so far.
  [[nodiscard]] std::uint64_t walks() const EXCLUDES(mutex_);

 private:
  struct Descriptor {
    pid_t pid = 0;
    int fd = -1;
  };
  bool stillHolds(const Descriptor& descriptor, std::uint64_t socketInode) const;
  void walk() REQUIRES(mutex_);

  const std::string procRoot_;
  mutable platform::Mutex mutex_;
  std::unordered_map<std::uint64_t, Descriptor> seen_ GUARDED_BY(mutex_);
  std::uint64_t walks_ GUARDED_BY(mutex_) = 0;
};

}  // namespace linuxhost
