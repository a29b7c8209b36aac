#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linuxhost {

// The fields of /proc/<pid>/stat that tell a process apart and place it in the tree.
struct ProcessStat {
  std::uint32_t parent = 0;
  // Clock ticks since boot (field 22): with the pid, names one process for the machine's uptime.
  std::uint64_t startTime = 0;
};

// From the text of /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold
// spaces and parentheses of its own, so the fields are counted from the last ')'.
std::optional<ProcessStat> parseProcessStat(std::string_view stat);

// <procRoot>/<pid>/stat, read and parsed; none for a process that is gone.
std::optional<ProcessStat> readProcessStat(const std::string& procRoot, pid_t pid);

// The effective user id from <procRoot>/<pid>/status ("Uid:" real, effective, saved, fs).
std::optional<uid_t> readEffectiveUid(const std::string& procRoot, pid_t pid);

// The target of <procRoot>/<pid>/exe; none when the process is gone or has no image.
std::optional<std::string> readExecutablePath(const std::string& procRoot, pid_t pid);

std::string processDirectory(const std::string& procRoot, pid_t pid);

}  // namespace linuxhost
