#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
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
  // What the process's code is known as (see platform::CodeIdentity), settled once for its run;
  // none while not settled.
  std::optional<platform::CodeIdentity> code;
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
//
// Telling a record's process apart from a newcomer at its pid costs a read of /proc. A flow's
// record remembered or checked less than kCheckedFor ago answers without it: the flow's own
// process was remembered just before the flow is judged. (A pid is taken again only after the
// kernel has handed out every other one, pid_max of them, which takes far longer.) Processes
// looked up without a flow (a walk's ancestors) keep their settled identity too, but are checked
// at every lookup and, once gone, are not found.
class LinuxProcessInfo : public platform::ProcessInfo {
 public:
  // Records beyond this many go, oldest first.
  static constexpr std::size_t kMaximumRemembered = 8192;
  static constexpr std::chrono::milliseconds kCheckedFor{20};

  // What a run of a program is known as; none: not known now (it may be on the next ask).
  using IdentifyRun = std::function<std::optional<platform::CodeIdentity>(
      pid_t pid, std::uint64_t startTime, const std::string& executablePath)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // The parent to report for a live process, where the platform knows better than /proc which
  // process started it (0: none that still runs the program that did); none: /proc's parent.
  using ParentOf = std::function<std::optional<pid_t>(pid_t pid, std::uint64_t startTime)>;

  // `procRoot` is where procfs is mounted. Without `identifyRun` the bundle search decides (no
  // codeIdentity).
  explicit LinuxProcessInfo(std::string procRoot = "/proc", IdentifyRun identifyRun = {},
                            Now now = std::chrono::steady_clock::now, ParentOf parentOf = {})
      : procRoot_(std::move(procRoot)),
        identifyRun_(std::move(identifyRun)),
        now_(std::move(now)),
        parentOf_(std::move(parentOf)) {}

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

  // The identity settled for the process's run: from its record, else from /proc and
  // `identifyRun` (and then remembered). None without `identifyRun`.
  std::optional<platform::CodeIdentity> codeIdentity(std::int32_t pid) override EXCLUDES(mutex_);

  // Replaces what was remembered for the pid.
  void remember(RememberedProcess process) EXCLUDES(mutex_);

 private:
  enum class Remembered { none, answers, pidReused };
  struct Record {
    RememberedProcess process;
    std::chrono::steady_clock::time_point checkedAt;
    bool ofFlow = true;
  };
  void keep(RememberedProcess process, bool ofFlow) EXCLUDES(mutex_);
  // Whether a record stands for the pid, copied to `record` when it answers.
  Remembered rememberedFor(pid_t pid, RememberedProcess& record) EXCLUDES(mutex_);
  [[nodiscard]] pid_t parentOf(pid_t pid, std::uint64_t startTime, std::uint32_t statParent) const;

  const std::string procRoot_;
  const IdentifyRun identifyRun_;
  const Now now_;
  const ParentOf parentOf_;
  platform::Mutex mutex_;
  std::unordered_map<pid_t, Record> remembered_ GUARDED_BY(mutex_);
  std::deque<pid_t> rememberedOrder_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
