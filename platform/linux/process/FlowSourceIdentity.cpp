#include "process/FlowSourceIdentity.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "process/IdentityLog.h"

namespace linuxhost {

namespace {

constexpr std::size_t kEffectiveUserWord = 1;
constexpr std::size_t kPidWord = 5;
constexpr std::size_t kStartTimeWord = 7;

void putWord(AuditToken& token, std::size_t index, std::uint32_t word) {
  std::memcpy(token.data() + index * sizeof word, &word, sizeof word);
}

}  // namespace

AuditToken auditTokenOf(const SocketOwner& owner) {
  AuditToken token{};
  putWord(token, kEffectiveUserWord, owner.euid);
  putWord(token, kPidWord, static_cast<std::uint32_t>(owner.pid));
  putWord(token, kStartTimeWord, static_cast<std::uint32_t>(owner.startTime));
  return token;
}

std::string signingIdentifierOf(const ApplicationIdentity& identity) {
  if (identity.identifier) return *identity.identifier;
  if (identity.file.empty()) return {};
  return untrustedSigningIdentifier(identity.file);
}

ApplicationIdentity FlowSourceIdentities::identifyRun(pid_t pid, std::uint64_t startTime,
                                                      const std::string& executable) {
  std::string run = std::to_string(pid) + ' ' + std::to_string(startTime) + ' ' + executable;
  {
    const platform::MutexLock lock(mutex_);
    if (const auto known = identified_.find(run); known != identified_.end()) return known->second;
  }
  // Read with no lock held: another flow's lookup need not wait for this program.
  ApplicationIdentity identity =
      resolver_.identifyRun(executable, readFacts_(pid, startTime, executable));
  if (identity.transient) {
    identityLog().error(
        "Identity of pid %d (%{public}s) not known now, asked again at its next flow",
        static_cast<int>(pid), executable);
    return identity;
  }
  if (!identity.identifier && !identity.checks.empty()) {
    const TrustCheck& deciding = identity.checks.back();
    identityLog().debug("Untrusted program %{public}s (pid %d): %{public}s %{public}s", executable,
                        static_cast<int>(pid), deciding.path, deciding.failure);
  }
  const platform::MutexLock lock(mutex_);
  if (identified_.size() >= kMaximumIdentified) identified_.clear();
  identified_.insert_or_assign(std::move(run), identity);
  return identity;
}

FlowSourceIdentity FlowSourceIdentities::identify(const SocketOwner& owner) {
  const ApplicationIdentity identity =
      identifyRun(owner.pid, owner.startTime, owner.executablePath);
  RememberedProcess process{owner.pid, owner.startTime, owner.ppid, owner.executablePath, {}};
  if (!identity.transient) process.code = platform::CodeIdentity{identity.holderIdentifier};
  processes_.remember(std::move(process));
  return {auditTokenOf(owner), signingIdentifierOf(identity)};
}

}  // namespace linuxhost
