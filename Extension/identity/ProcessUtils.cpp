#include "identity/ProcessUtils.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/Bundle.h"
#include "platform/Process.h"

namespace forkgate::ProcessUtils {

namespace {

constexpr std::size_t auditTokenSize = 32;
constexpr std::size_t auditTokenPidWord = 5;

// A walk that finds no qualifying application within this many ancestors gives up; applications
// rarely nest their helpers deeper, and every step costs system calls.
constexpr int maxAncestors = 5;

// Deliberately smaller than the platform's path maximum: an executable whose path does not fit
// is treated as having no bundle rather than read through a larger allocation per flow.
constexpr std::uint32_t executablePathBufferSize = 1024;

// Tried in this order; ".app" first so a helper nested inside an application resolves to the
// outermost application.
constexpr std::array<std::string_view, 3> bundleSuffixes = {".app", ".xpc", ".appex"};

std::optional<std::string_view::size_type> findBundleSuffix(std::string_view path,
                                                            std::string_view suffix) {
  std::string withSlash(suffix);
  withSlash += '/';
  if (auto at = path.find(withSlash); at != std::string_view::npos) return at;
  if (auto at = path.find(suffix); at != std::string_view::npos) return at;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> auditTokenWord(std::span<const std::uint8_t> auditToken,
                                            std::size_t index) {
  std::uint32_t word = 0;
  if (auditToken.size() != auditTokenSize || index >= auditTokenSize / sizeof word) {
    return std::nullopt;
  }
  std::memcpy(&word, auditToken.data() + index * sizeof word, sizeof word);
  return word;
}

std::optional<std::int32_t> pidFromAuditToken(std::span<const std::uint8_t> auditToken) {
  std::optional<std::uint32_t> word = auditTokenWord(auditToken, auditTokenPidWord);
  if (!word || *word > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*word);
}

std::int32_t getParentPid(std::int32_t pid) {
  std::array<std::uint8_t, platform::PROC_PIDTBSDINFO_SIZE> record{};
  int written = platform::proc_pidinfo(pid, platform::PROC_PIDTBSDINFO, 0, record.data(),
                                       platform::PROC_PIDTBSDINFO_SIZE);
  if (written < 1) return 0;
  std::uint32_t parent = 0;
  std::memcpy(&parent, record.data() + platform::PROC_BSDINFO_PPID_OFFSET, sizeof parent);
  if (parent > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return 0;
  return static_cast<std::int32_t>(parent);
}

std::optional<std::string> getExecutablePath(std::int32_t pid) {
  std::array<char, executablePathBufferSize> buffer{};
  if (platform::proc_pidpath(pid, buffer.data(), executablePathBufferSize) < 1) {
    return std::nullopt;
  }
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

std::optional<std::string> getBundleIdForPid(std::int32_t pid) {
  // A platform that knows applications other than bundles answers for them itself.
  if (std::optional<platform::CodeIdentity> identity = platform::processCodeIdentity(pid)) {
    return std::move(identity->identifier);
  }
  const std::optional<std::string> executablePath = getExecutablePath(pid);
  if (!executablePath) return std::nullopt;
  const std::string_view path = *executablePath;
  for (std::string_view suffix : bundleSuffixes) {
    std::optional<std::string_view::size_type> at = findBundleSuffix(path, suffix);
    if (!at) continue;
    std::string bundlePath(path.substr(0, *at + suffix.size()));
    std::optional<platform::NSBundle> bundle = platform::NSBundle::bundleWithPath(bundlePath);
    if (bundle && bundle->bundleIdentifier()) return *bundle->bundleIdentifier();
  }
  return std::nullopt;
}

std::optional<std::string> findAncestorBundleId(
    std::int32_t pid, const std::function<bool(const std::string&)>& qualifies) {
  std::int32_t current = pid;
  for (int level = 0; level < maxAncestors; ++level) {
    const std::int32_t parent = getParentPid(current);
    if (parent < 2) return std::nullopt;
    std::optional<std::string> bundleId = getBundleIdForPid(parent);
    if (bundleId && qualifies(*bundleId)) return bundleId;
    current = parent;
  }
  return std::nullopt;
}

}  // namespace forkgate::ProcessUtils
