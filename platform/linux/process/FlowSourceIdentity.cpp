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
  processes_.remember({owner.pid, owner.startTime, owner.ppid, owner.executablePath});
  return {auditTokenOf(owner), signingIdentifierOf(owner.executablePath, bundles_)};
}

}  // namespace linuxhost
