// Which flows belong to the system itself and are never routed.
#include <array>

#include "identity/ProcessUtils.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

namespace {

constexpr std::size_t auditTokenEuidWord = 1;
// User ids below this belong to system accounts.
constexpr std::uint32_t firstRegularUserId = 500;

constexpr std::array<std::string_view, 15> systemIdentifierPrefixes = {
    "com.apple.mDNSResponder",
    "com.apple.networkd",
    "com.apple.configd",
    "com.apple.nsurlsessiond",
    "com.apple.trustd",
    "com.apple.symptomsd",
    "com.apple.nesessionmanager",
    "com.apple.nehelper",
    "com.apple.netbiosd",
    "com.apple.airportd",
    "com.apple.WiFiAgent",
    "com.apple.locationd",
    "com.apple.ocspd",
    "com.apple.captiveagent",
    "com.apple.apsd",
};

}  // namespace

std::optional<std::uint32_t> TransparentProxyProvider::euidFromAuditToken(
    std::span<const std::uint8_t> auditToken) {
  return ProcessUtils::auditTokenWord(auditToken, auditTokenEuidWord);
}

bool TransparentProxyProvider::isSystemProcess(std::string_view signingIdentifier,
                                               const std::optional<platform::Data>& auditToken) {
  if (signingIdentifier.empty()) return true;
  // A readable token decides alone; the identifier list is only for flows without one.
  if (auditToken) {
    if (std::optional<std::uint32_t> euid = euidFromAuditToken(*auditToken)) {
      return *euid < firstRegularUserId;
    }
  }
  for (std::string_view prefix : systemIdentifierPrefixes) {
    if (signingIdentifier.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace forkgate
