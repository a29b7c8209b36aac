#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "platform/Process.h"

namespace sim {

struct SimProcess {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::uint32_t euid = 0;
  std::optional<std::string> path;  // absent: the path lookup fails
};

// A 32-byte audit token as the OS attaches it to a flow: eight native-endian 32-bit words, the
// effective user id in word 1 and the process id in word 5, every other word zero.
platform::Data auditTokenFor(std::int32_t pid, std::uint32_t euid);

// The process table behind proc_pidpath and proc_pidinfo.
class SimProcessTable : public platform::ProcessInfo {
 public:
  // Adds the process, or replaces the one with the same pid.
  void addProcess(SimProcess process);
  void removeProcess(std::int32_t pid);
  const SimProcess* find(std::int32_t pid) const;

  // The token of a listed process, made with its effective user id; an unknown pid gets user id
  // 0, as a token of an exited process could not say better.
  platform::Data auditTokenForPid(std::int32_t pid) const;

  // Copies the path NUL-terminated; returns the length written without the NUL, or 0 for an
  // unknown pid, a process without a path or a buffer too small for the whole path.
  int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferSize) override;
  // Answers only the BSD-information flavour with its exact record size: a zeroed record with
  // the pid at byte offset 12 and the parent's pid at offset 16. Anything else fails with 0.
  int pidInfo(std::int32_t pid, int flavor, std::uint64_t arg, void* buffer,
              int bufferSize) override;

 private:
  std::map<std::int32_t, SimProcess> processes_;
};

}  // namespace sim
