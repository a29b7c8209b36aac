#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The BSD-information flavour of proc_pidinfo and its fixed record size; the parent process id
// is the unsigned 32-bit field at byte offset 16 of that record, the process's own id the one
// at offset 12.
inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int PROC_PIDTBSDINFO_SIZE = 136;
inline constexpr std::size_t PROC_BSDINFO_PID_OFFSET = 12;
inline constexpr std::size_t PROC_BSDINFO_PPID_OFFSET = 16;

// The process-information calls of libproc. Both return the number of bytes written, or a value
// below 1 on failure.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Writes the NUL-terminated executable path of `pid` into the buffer.
  virtual int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferSize) = 0;
  virtual int pidInfo(std::int32_t pid, int flavor, std::uint64_t arg, void* buffer,
                      int bufferSize) = 0;
};

int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t bufferSize);
int proc_pidinfo(std::int32_t pid, int flavor, std::uint64_t arg, void* buffer, int bufferSize);

}  // namespace platform
