#include "process/FlowSourceIdentity.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "process/CapturedExecFacts.h"
#include "process/IdentityLog.h"
#include "process/ProcessStat.h"

namespace linuxhost {

namespace {

constexpr std::size_t kEffectiveUserWord = 1;
constexpr std::size_t kPidWord = 5;
constexpr std::size_t kStartTimeWord = 7;

void putWord(AuditToken& token, std::size_t index, std::uint32_t word) {
  std::memcpy(token.data() + index * sizeof word, &word, sizeof word);
}

// One image of one process: an exec keeps the pid and the start time. With the exec records an
// image is named by its exec; a process they know no exec of runs the image it had when they
// began, which it can leave only by an exec they see.
std::string runKey(pid_t pid, std::uint64_t startTime, const std::optional<ExecRecord>& record,
                   bool withRecords, const std::string& executable) {
  std::string key = std::to_string(pid) + ' ' + std::to_string(startTime) + ' ';
  if (!withRecords) return key + executable;
  if (record && record->image) return key + "exec " + std::to_string(record->image->execNs);
  return key + "before the records";
}

}  // namespace

AuditToken auditTokenOf(const SocketOwner& owner) {
  AuditToken token{};
  putWord(token, kEffectiveUserWord, owner.euid);
  putWord(token, kPidWord, static_cast<std::uint32_t>(owner.pid));
  putWord(token, kStartTimeWord, static_cast<std::uint32_t>(owner.startTime));
  return token;
}

ExecFacts FlowSourceIdentities::factsOf(pid_t pid, std::uint64_t startTime,
                                        const std::string& executable,
                                        const std::optional<ExecRecord>& record,
                                        ExecRecords* records) {
  if (records && record && record->image && options_.mounts) {
    return capturedExecFacts(*record->image, pid, startTime, executable, *records, *options_.mounts,
                             options_.procRoot);
  }
  // Without a record of its exec: /proc tells, for a process that was already running when the
  // records began (or one forked from such a process that has executed nothing since). Any other
  // has slipped past the records (the kernel's table was full), and no claim holds.
  if (records && !record && startTime >= ticksOf(records->recordingSinceNs()) + 1) {
    ExecFacts facts;
    facts.refusals.push_back({processDirectory(options_.procRoot, pid),
                              "started after the kernel's exec records began, and has none"});
    return facts;
  }
  return readFacts_(pid, startTime, executable);
}

FlowSourceIdentities::Run FlowSourceIdentities::settle(pid_t pid, std::uint64_t startTime,
                                                       const std::string& executable,
                                                       const std::optional<ExecRecord>& record,
                                                       ExecRecords* records) {
  std::string key = runKey(pid, startTime, record, records != nullptr, executable);
  if (std::optional<Run> known = settled(key)) return *std::move(known);
  // Read with no lock held: another flow's lookup need not wait for this program.
  Run run;
  run.identity =
      resolver_.identifyRun(executable, factsOf(pid, startTime, executable, record, records));
  if (record) run.starter = record->starter;
  if (run.identity.transient) {
    identityLog().error(
        "Identity of pid %d (%{public}s) not known now, asked again at its next flow",
        static_cast<int>(pid), executable);
    return run;
  }
  if (!run.identity.identifier && !run.identity.checks.empty()) {
    const TrustCheck& deciding = run.identity.checks.back();
    identityLog().debug("Untrusted program %{public}s (pid %d): %{public}s %{public}s", executable,
                        static_cast<int>(pid), deciding.path, deciding.failure);
  }
  const platform::MutexLock lock(mutex_);
  if (identified_.size() >= kMaximumIdentified) identified_.clear();
  identified_.insert_or_assign(std::move(key), run);
  return run;
}

ApplicationIdentity FlowSourceIdentities::identifyRun(pid_t pid, std::uint64_t startTime,
                                                      const std::string& executable) {
  ExecRecords* const known = records();
  std::optional<ExecRecord> record;
  if (known) record = known->recordOf(pid, startTime);
  return settle(pid, startTime, executable, record, known).identity;
}

std::optional<FlowSourceIdentities::Run> FlowSourceIdentities::settled(const std::string& key) {
  const platform::MutexLock lock(mutex_);
  const auto known = identified_.find(key);
  if (known == identified_.end()) return std::nullopt;
  return known->second;
}

std::optional<FlowSourceIdentities::Run> FlowSourceIdentities::starterRun(
    const ExecStarter& starter, ExecRecords& records) {
  const std::uint64_t startTime = ticksOf(starter.startNs);
  std::optional<ExecRecord> live = records.recordOf(starter.pid, startTime);
  if (live && live->startNs != starter.startNs) live.reset();
  if (!live && starter.execNs == 0) {
    // An image from before the records began: the starter still runs it while it has no
    // record (an exec since would have made one). Gone, it names nothing: /proc no longer
    // vouches for it, or for another process that took its pid.
  } else if (live) {
    // Still the image that forked it: a later exec makes it another program, which did not.
    const std::uint64_t runsNow = live->image ? live->image->execNs : 0;
    if (runsNow != starter.execNs) return std::nullopt;
  } else {
    // Gone: what it was known as, if it was settled while it ran that image.
    ExecRecord image;
    image.image.emplace();
    image.image->execNs = starter.execNs;
    return settled(runKey(starter.pid, startTime, image, true, {}));
  }
  if (std::optional<Run> known = settled(runKey(starter.pid, startTime, live, true, {}))) {
    return known;
  }
  const std::string executable =
      readExecutablePath(options_.procRoot, starter.pid).value_or(std::string());
  return settle(starter.pid, startTime, executable, live, &records);
}

std::optional<std::string> FlowSourceIdentities::ancestorIdentifier(const SocketOwner& owner,
                                                                    const Run& run,
                                                                    ExecRecords* records) {
  if (records) {
    std::optional<ExecStarter> starter = run.starter;
    for (int level = 0; level < kMaximumAncestors && starter; ++level) {
      const std::optional<Run> ancestor = starterRun(*starter, *records);
      if (!ancestor) return std::nullopt;
      if (ancestor->identity.identifier) {
        identityLog().debug(
            "Untrusted program %{public}s (pid %d) follows %{public}s (pid %d), "
            "which started it",
            owner.executablePath, static_cast<int>(owner.pid), *ancestor->identity.identifier,
            static_cast<int>(starter->pid));
        return ancestor->identity.identifier;
      }
      starter = ancestor->starter;
    }
    return std::nullopt;
  }
  // Without the records only the parent /proc names is known, not whether it started the
  // process before or after its own exec.
  pid_t current = owner.pid;
  pid_t parent = owner.ppid;
  for (int level = 0; level < kMaximumAncestors; ++level) {
    if (level > 0 || parent < 2) {
      const std::optional<ProcessStat> stat = readProcessStat(options_.procRoot, current);
      if (!stat) return std::nullopt;
      parent = static_cast<pid_t>(stat->parent);
    }
    if (parent < 2) return std::nullopt;
    const std::optional<ProcessStat> parentStat = readProcessStat(options_.procRoot, parent);
    if (!parentStat) return std::nullopt;
    const ApplicationIdentity identity =
        identifyRun(parent, parentStat->startTime,
                    readExecutablePath(options_.procRoot, parent).value_or(std::string()));
    if (identity.identifier) return identity.identifier;
    current = parent;
  }
  return std::nullopt;
}

pid_t FlowSourceIdentities::parentOf(const std::optional<ExecStarter>& starter,
                                     ExecRecords& records) {
  if (!starter) return 0;
  return starterRun(*starter, records) ? starter->pid : 0;
}

std::optional<pid_t> FlowSourceIdentities::verifiedParent(pid_t pid, std::uint64_t startTime) {
  ExecRecords* const known = records();
  if (!known) return std::nullopt;
  const std::optional<ExecRecord> record = known->recordOf(pid, startTime);
  if (!record) return std::nullopt;
  return parentOf(record->starter, *known);
}

FlowSourceIdentity FlowSourceIdentities::identify(const SocketOwner& owner) {
  ExecRecords* const known = records();
  std::optional<ExecRecord> record = owner.exec;
  if (known && !record) record = known->recordOf(owner.pid, owner.startTime);
  const Run run = settle(owner.pid, owner.startTime, owner.executablePath, record, known);
  std::string signingIdentifier;
  if (owner.traced) {
    identityLog().debug("Traced program %{public}s (pid %d): its flow has no identifier",
                        owner.executablePath, static_cast<int>(owner.pid));
  } else if (run.identity.identifier) {
    signingIdentifier = *run.identity.identifier;
  } else if (!run.identity.transient) {
    signingIdentifier = ancestorIdentifier(owner, run, known).value_or(std::string());
  }
  RememberedProcess process{owner.pid,
                            owner.startTime,
                            known ? parentOf(run.starter, *known) : owner.ppid,
                            owner.executablePath,
                            {}};
  if (!run.identity.transient) process.code = platform::CodeIdentity{run.identity.holderIdentifier};
  processes_.remember(std::move(process));
  return {auditTokenOf(owner), std::move(signingIdentifier)};
}

}  // namespace linuxhost
