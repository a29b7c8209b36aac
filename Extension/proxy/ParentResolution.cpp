// Mapping a flow's signing identifier to the application the rules know: helpers carry longer
// variants of their application's identifier, or were started by it.
#include "core/BundleIdComponents.h"
#include "identity/ProcessUtils.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

// Tries the identifier itself, then its shorter prefixes, then the process's ancestors, and
// returns the first that has a known rule. If none has, the identifier comes back unchanged.
std::string TransparentProxyProvider::resolveParentBundleId(
    std::string_view signingIdentifier, const std::optional<platform::Data>& auditToken) {
  // One snapshot serves all the steps, so a reload midway cannot mix two rule sets in one answer.
  std::shared_ptr<const RoutingTable> table = routingTable_.load();
  if (table->hasKnownRule(signingIdentifier)) return std::string(signingIdentifier);

  // Declared out here because `prefix` may view into it for as long as the loop runs.
  std::string storage;
  std::string_view prefix = bundleIdWithoutEmptyPieces(signingIdentifier, storage);
  // Longest first, down to two pieces: "com" alone would match nearly everything.
  for (std::size_t dot = prefix.rfind('.'); dot != std::string_view::npos;) {
    // For "com.example.app.helper" this tests "com.example.app", then "com.example"; the next cut
    // leaves "com", which has no dot and ends the loop.
    prefix = prefix.substr(0, dot);
    dot = prefix.rfind('.');
    if (dot == std::string_view::npos) break;
    if (table->hasKnownRule(prefix)) {
      logger_.debug("Resolved %{public}s -> %{public}s via prefix stripping", signingIdentifier,
                    prefix);
      return std::string(prefix);
    }
  }

  if (auditToken) {
    if (std::optional<std::string> ancestor = resolveViaProcessTree(*auditToken, *table)) {
      logger_.debug("Resolved %{public}s -> %{public}s via process tree", signingIdentifier,
                    *ancestor);
      return *ancestor;
    }
  }
  return std::string(signingIdentifier);
}

std::optional<std::string> TransparentProxyProvider::resolveViaProcessTree(
    std::span<const std::uint8_t> auditToken) {
  // The pointer returned by load() lives until the full expression ends, which keeps the table
  // alive during the call.
  return resolveViaProcessTree(auditToken, *routingTable_.load());
}

std::optional<std::string> TransparentProxyProvider::resolveViaProcessTree(
    std::span<const std::uint8_t> auditToken, const RoutingTable& table) {
  // A hit skips the process walk and is returned as stored, without consulting `table`.
  if (std::optional<std::string> cached = processCache_.lookup(auditToken)) return cached;
  std::optional<std::int32_t> pid = ProcessUtils::pidFromAuditToken(auditToken);
  if (!pid) return std::nullopt;

  std::optional<std::string> ancestor = ProcessUtils::findAncestorBundleId(
      *pid, [&table](const std::string& bundleId) { return table.hasKnownRule(bundleId); });
  // Only a found ancestor is stored; a walk without a result is repeated the next time.
  if (ancestor) processCache_.store(auditToken, *ancestor);
  return ancestor;
}

}  // namespace forkgate
