#pragma once

#include <cstdint>
#include <string>

#include "platform/Process.h"

namespace linuxhost {

// proc_pidpath and proc_pidinfo from /proc.
class LinuxProcessInfo : public platform::ProcessInfo {
 public:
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

 private:
  std::string procRoot_;
};

}  // namespace linuxhost
