/*
 * Turns a socket's owner into an audit token and a signing identifier. identify builds the token
 * afresh for each flow, but looks the identifier up by process run and reads bundles only on a
 * miss. The mutex covers the lookup and the insert separately, so two threads may both read the
 * same bundle, and the later insert stands.
 */
#include "process/FlowSourceIdentity.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "platform_core/PosixFiles.h"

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

std::string signingIdentifierOf(const std::string& executablePath,
                                platform::BundleReader& bundles) {
  constexpr std::string_view kBundleSuffix = ".app/";
  std::size_t end = executablePath.size();
  while (end > 0) {
    // Searching back from end - 1 takes the innermost bundle first: "/a/X.app/b/Y.app/z" matches
    // at 12, giving "/a/X.app/b/Y.app", then at 4, giving "/a/X.app".
    const std::size_t at = executablePath.rfind(kBundleSuffix, end - 1);
    if (at == std::string::npos) break;
    const std::string directory = executablePath.substr(0, at + kBundleSuffix.size() - 1);
    if (const std::optional<platform::BundleInfo> bundle = bundles.openBundle(directory)) {
      if (bundle->bundleIdentifier) return *bundle->bundleIdentifier;
    }
    end = at;
  }
  if (executablePath.empty()) return {};
  return platform::posix::baseNameOf(executablePath);
}

FlowSourceIdentity FlowSourceIdentities::identify(const SocketOwner& owner) {
  // Done ahead of the cache lookup, so a run already identified is remembered again too.
  processes_.remember({owner.pid, owner.startTime, owner.ppid, owner.executablePath});
  const AuditToken token = auditTokenOf(owner);
  // The path goes last, so spaces within it cannot blur the two numbers before it.
  std::string run = std::to_string(owner.pid) + ' ' + std::to_string(owner.startTime) + ' ' +
                    owner.executablePath;
  {
    const platform::MutexLock lock(mutex_);
    if (const auto known = identified_.find(run); known != identified_.end()) {
      return {token, known->second};
    }
  }
  // Read with no lock held: another flow's lookup need not wait for this bundle.
  std::string identifier = signingIdentifierOf(owner.executablePath, bundles_);
  const platform::MutexLock lock(mutex_);
  if (identified_.size() >= kMaximumIdentified) identified_.clear();
  identified_.insert_or_assign(std::move(run), identifier);
  return {token, std::move(identifier)};
}

}  // namespace linuxhost
