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
#include "process/ExecRecord.h"
#include "process/MountTable.h"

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

// The identity of a flow, for the extension host, which also has the process remembered so that
// the system resolves the token's pid to it even after it has exited.
//
// A process keeps the identity it had at its first flow for its run, as a code signature is fixed
// when the program starts: its later flows are named from memory, with no file read at all. A
// run is one image of one process: with the kernel's exec records, the pid, the start time and
// the exec's time; without them, the pid, the start time and the executable's path. A new run
// reads the sources again. An identity that a transient failure left without an answer is not
// kept: the next flow tries again. Bounded the blunt way: the run that would go beyond
// kMaximumIdentified empties the record first.
//
// A flow is signed with its run's trusted identifier. A run without one follows the process that
// started it, up to kMaximumAncestors of them, to the nearest that has one: with the exec
// records only a process that started it while running the image it runs now (a process forked
// before its parent executed another program is not that program's; it keeps what it had); the
// first trusted one names the flow. Else the flow has no signing identifier at all, and no rule
// is ever matched against a name its user chose. A flow of a process being traced when it
// connected has none either.
class FlowSourceIdentities {
 public:
  static constexpr std::size_t kMaximumIdentified = 4096;
  static constexpr int kMaximumAncestors = 5;

  // What voids or backs a run's claim, from /proc: for processes the exec records do not know.
  using ReadExecFacts =
      std::function<ExecFacts(pid_t pid, std::uint64_t startTime, const std::string& executable)>;
  // The kernel's exec records, when there are any; asked at each use.
  using Records = std::function<ExecRecords*()>;

  struct Options {
    Records records;
    MountTable* mounts = nullptr;  // needed with records
    std::string procRoot = "/proc";
  };

  FlowSourceIdentities(ApplicationResolver& resolver, LinuxProcessInfo& processes,
                       ReadExecFacts readFacts, Options options)
      : resolver_(resolver),
        processes_(processes),
        readFacts_(std::move(readFacts)),
        options_(std::move(options)) {}
  FlowSourceIdentities(ApplicationResolver& resolver, LinuxProcessInfo& processes,
                       ReadExecFacts readFacts)
      : FlowSourceIdentities(resolver, processes, std::move(readFacts), Options{}) {}

  [[nodiscard]] FlowSourceIdentity identify(const SocketOwner& owner) EXCLUDES(mutex_);

  // The identity of a live process's run, settled once (also for runs that opened no flow: a
  // flow's ancestors).
  [[nodiscard]] ApplicationIdentity identifyRun(pid_t pid, std::uint64_t startTime,
                                                const std::string& executable) EXCLUDES(mutex_);

  // The parent the process lookups report for a live process: the process that started it,
  // while that still runs the image it started it with (0: none such); none when the exec
  // records do not know the process.
  [[nodiscard]] std::optional<pid_t> verifiedParent(pid_t pid, std::uint64_t startTime)
      EXCLUDES(mutex_);

 private:
  struct Run {
    ApplicationIdentity identity;
    std::optional<ExecStarter> starter;
  };
  [[nodiscard]] Run settle(pid_t pid, std::uint64_t startTime, const std::string& executable,
                           const std::optional<ExecRecord>& record, ExecRecords* records)
      EXCLUDES(mutex_);
  [[nodiscard]] ExecFacts factsOf(pid_t pid, std::uint64_t startTime, const std::string& executable,
                                  const std::optional<ExecRecord>& record, ExecRecords* records);
  [[nodiscard]] std::optional<Run> settled(const std::string& key) EXCLUDES(mutex_);
  // The starter's run, when it is the process that started the one it is asked for.
  [[nodiscard]] std::optional<Run> starterRun(const ExecStarter& starter, ExecRecords& records)
      EXCLUDES(mutex_);
  [[nodiscard]] std::optional<std::string> ancestorIdentifier(const SocketOwner& owner,
                                                              const Run& run, ExecRecords* records)
      EXCLUDES(mutex_);
  [[nodiscard]] pid_t parentOf(const std::optional<ExecStarter>& starter, ExecRecords& records)
      EXCLUDES(mutex_);
  [[nodiscard]] ExecRecords* records() const {
    return options_.records ? options_.records() : nullptr;
  }

  ApplicationResolver& resolver_;
  LinuxProcessInfo& processes_;
  const ReadExecFacts readFacts_;
  const Options options_;
  platform::Mutex mutex_;
  // By the run (see runKey), written as one text.
  std::unordered_map<std::string, Run> identified_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
