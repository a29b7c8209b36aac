#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "forkgate_linux/LinuxProcessInfo.h"
#include "interception/SocketOwners.h"
#include "platform/Mutex.h"
#include "process/ApplicationIdentity.h"
#include "process/ApplicationResolver.h"
#include "process/ExecFacts.h"

namespace linuxhost {

inline constexpr std::size_t kAuditTokenSize = 32;
using AuditToken = std::array<std::uint8_t, kAuditTokenSize>;

// What a provider flow carries about the application behind it.
struct FlowSourceIdentity {
  AuditToken auditToken{};
  std::string signingIdentifier;
};

// Eight 32-bit words in the machine's byte order, zero but for: word 1 the effective user id,
// word 5 the pid, word 7 the low 32 bits of the start time in clock ticks since boot (the full
// value repeats after 2^32 ticks, about 497 days at 100 ticks a second; a pid is reused far
// sooner than that, and the tokens of two processes then differ in word 7).
AuditToken auditTokenOf(const SocketOwner& owner);

// What a flow is signed with: the run's trusted identifier, else the marked untrusted name.
[[nodiscard]] std::string signingIdentifierOf(const ApplicationIdentity& identity);

// The identity of a flow, for the extension host, which also has the process remembered so that
// the system resolves the token's pid to it even after it has exited.
//
// A process keeps the identity it had at its first flow for its run, as a code signature is fixed
// when the program starts: its later flows are named from memory, with no file read at all. The
// key is what names one run of one program, the pid with the process's start time and the
// executable's path (an exec keeps the pid and the start time, not the path); a new run reads the
// sources again. An identity that a transient failure left without an answer is not kept: the
// next flow tries again. Bounded the blunt way: the run that would go beyond kMaximumIdentified
// empties the record first.
class FlowSourceIdentities {
 public:
  static constexpr std::size_t kMaximumIdentified = 4096;

  // What voids or backs a run's claim, read once for the run.
  using ReadExecFacts =
      std::function<ExecFacts(pid_t pid, std::uint64_t startTime, const std::string& executable)>;

  FlowSourceIdentities(ApplicationResolver& resolver, LinuxProcessInfo& processes,
                       ReadExecFacts readFacts)
      : resolver_(resolver), processes_(processes), readFacts_(std::move(readFacts)) {}

  [[nodiscard]] FlowSourceIdentity identify(const SocketOwner& owner) EXCLUDES(mutex_);

  // The identity of a run, settled once (also for runs that opened no flow: a flow's ancestors).
  [[nodiscard]] ApplicationIdentity identifyRun(pid_t pid, std::uint64_t startTime,
                                                const std::string& executable) EXCLUDES(mutex_);

 private:
  ApplicationResolver& resolver_;
  LinuxProcessInfo& processes_;
  const ReadExecFacts readFacts_;
  platform::Mutex mutex_;
  // By the run's pid, start time and path, written as one text.
  std::unordered_map<std::string, ApplicationIdentity> identified_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
