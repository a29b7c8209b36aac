#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "process/ExecFacts.h"
#include "process/ExecRecord.h"
#include "process/MountTable.h"

namespace linuxhost {

// The facts as the kernel capture recorded them at the process's exec (never /proc/<pid>/exe,
// which PR_SET_MM_MAP can point elsewhere): the file the kernel ran, by device and inode, found
// in this process's view through its path within its filesystem (or, failing that, at
// `executablePath`); for a "#!" script the script instead, known by device and inode where the
// kernel let the capture see it, else by the absolute path the exec was asked for, which must
// lead to the same file in the process's own view (<procRoot>/<pid>/root, while it lives) and in
// this one; LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH at exec, or an environment not read whole,
// void the claim; a user namespace other than the initial one is passed on.
[[nodiscard]] ExecFacts capturedExecFacts(const ExecImage& image, pid_t pid,
                                          std::uint64_t startTime,
                                          const std::string& executablePath, ExecRecords& records,
                                          MountTable& mounts, const std::string& procRoot);

}  // namespace linuxhost
