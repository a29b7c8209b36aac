#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The BSD-information flavour of proc_pidinfo and its fixed record size; the parent process id
// is the unsigned 32-bit field at byte offset 16 of that record, the process's own id the one
// at offset 12.
inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int PROC_PIDTBSDINFO_SIZE = 136;
inline constexpr std::size_t PROC_BSDINFO_PID_OFFSET = 12;
inline constexpr std::size_t PROC_BSDINFO_PPID_OFFSET = 16;

// The identifier a platform itself gives the code a process runs, where the bundle that holds the
// executable is not the whole answer (a platform without code signatures that knows other kinds
// of applications): absent when it has none the system may trust.
struct CodeIdentity {
  std::optional<std::string> identifier;
};

// The process-information calls of libproc. Both return the number of bytes written, or a value
// below 1 on failure.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Writes the NUL-terminated executable path of `pid` into the buffer.
  virtual int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferSize) = 0;
  virtual int pidInfo(std::int32_t pid, int flavor, std::uint64_t arg, void* buffer,
                      int bufferSize) = 0;
  // The platform's own answer for the process, when it has one; none: the bundle that holds the
  // executable decides, as on macOS.
  [[nodiscard]] virtual std::optional<CodeIdentity> codeIdentity(std::int32_t /*pid*/) {
    return std::nullopt;
  }
};

int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t bufferSize);
int proc_pidinfo(std::int32_t pid, int flavor, std::uint64_t arg, void* buffer, int bufferSize);
[[nodiscard]] std::optional<CodeIdentity> processCodeIdentity(std::int32_t pid);

}  // namespace platform
