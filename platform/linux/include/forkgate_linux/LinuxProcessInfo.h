#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "platform/Mutex.h"
#include "platform/Process.h"

namespace linuxhost {

// A process as it was when it opened a flow's socket.
struct RememberedProcess {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // clock ticks since boot, /proc/<pid>/stat field 22
  pid_t parent = 0;
  std::string executablePath;  // empty when it could not be read
};

// proc_pidpath and proc_pidinfo from /proc, and from what was remembered of the processes that
// opened flows: the system resolves a flow's process by the pid of its audit token, often after
// a short-lived process has exited.
//
// For a remembered pid, the record answers while the process at that pid is the same one (same
// start time) or gone; once another process has taken the pid, the lookup fails instead of
// naming the newcomer, until that process opens a flow of its own and is remembered in turn.
// The price is that such a newcomer is not found as somebody's parent meanwhile: an absent
// answer rather than a wrong one.
class LinuxProcessInfo : public platform::ProcessInfo {
 public:
  // Records beyond this many go, oldest first.
  static constexpr std::size_t kMaximumRemembered = 8192;

  // `procRoot` is where procfs is mounted.
  explicit LinuxProcessInfo(std::string procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

  // The target of <proc>/<pid>/exe, NUL-terminated; returns its length without the NUL. Fails
  // (0) for a process that is gone or not readable, and for a buffer too small for the whole
  // path: a cut path would name another directory.
  int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferSize) override;

  // The BSD-information flavour only (PROC_PIDTBSDINFO, a buffer of at least
  // PROC_PIDTBSDINFO_SIZE bytes): a zeroed record with the process id at byte offset 12 and the
  // parent's at offset 16, both from <proc>/<pid>/stat; returns the record size. Every other
  // field stays zero. Fails (0) for anything else and for a process that is gone.
  int pidInfo(std::int32_t pid, int flavor, std::uint64_t arg, void* buffer,
              int bufferSize) override;

  // Replaces what was remembered for the pid.
  void remember(RememberedProcess process) EXCLUDES(mutex_);

 private:
  enum class Remembered { none, answers, pidReused };
  // Whether a record stands for the pid, copied to `record` when it answers.
  Remembered rememberedFor(pid_t pid, RememberedProcess& record) EXCLUDES(mutex_);

  const std::string procRoot_;
  platform::Mutex mutex_;
  std::unordered_map<pid_t, RememberedProcess> remembered_ GUARDED_BY(mutex_);
  std::deque<pid_t> rememberedOrder_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
