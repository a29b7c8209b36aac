#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process/FileTrust.h"

namespace linuxhost {

// What voids or backs a process's claim to the identifier of the program it runs, beyond the
// program file itself.
struct ExecFacts {
  // The file the process runs, by device and inode; none when it could not be told.
  std::optional<dev_t> device;
  std::optional<ino_t> inode;
  // Where that file is in this process's view, when it is known better than by the executable's
  // path (a "#!" script the kernel was asked to run, a file found by the kernel's own record):
  // every place that leads to it, in order of preference. The first that a source vouches for
  // names it (root may have made it reachable by several ways, not all of them root's alone).
  std::vector<std::string> programs;
  // The exec ran in a user namespace other than the initial one, whose owner may have mounted
  // other libraries or another loader under the program: only a Flatpak application's file
  // (the files of the system installation, matched by device and inode) is trusted there.
  bool inUserNamespace = false;
  // Each fact that voids the claim (LD_PRELOAD at exec, a tracer, a user namespace an
  // unprivileged user made, a process that could not be read); empty: nothing does.
  std::vector<TrustCheck> refusals;
  // A read failed in a way that may pass: no answer.
  bool transient = false;
};

// The facts as /proc tells them, for the process at `pid` that started at `startTime`: the file
// /proc/<pid>/exe leads to, its user namespace and who made it (NS_GET_OWNER_UID), LD_PRELOAD,
// LD_AUDIT and LD_LIBRARY_PATH in /proc/<pid>/environ, and TracerPid. This is what a process's
// own later doings can blur: it may have rewritten its environment, and in a user namespace of
// its own it may have pointed its executable link elsewhere (PR_SET_MM_MAP). So a process in a
// user namespace that an unprivileged user made is refused outright here, and so is one that
// could not be read whole.
[[nodiscard]] ExecFacts readExecFacts(const std::string& procRoot, pid_t pid,
                                      std::uint64_t startTime);

}  // namespace linuxhost
