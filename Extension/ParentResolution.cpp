// Mapping a flow's signing identifier to the application the rules know: helpers carry longer
// variants of their application's identifier, or were started by it.
#include <vector>

#include "Extension/BundleIdComponents.h"
#include "Extension/ProcessUtils.h"
#include "Extension/TransparentProxyProvider.h"

namespace forkgate {

namespace {

// This counts the processes above the flow's own, which is not asked about itself: level 0 of the
// walk looks at the parent, level 4 at the fifth ancestor.
constexpr int maxAncestors = 5;
// A prefix needs at least two pieces: "com" alone would match nearly everything.
constexpr std::size_t shortestPrefixPieces = 2;

}  // namespace

std::string TransparentProxyProvider::resolveParentBundleId(
    std::string_view signingIdentifier, const std::optional<platform::Data>& auditToken) {
  // One load serves the prefix search and the process walk, so a table stored meanwhile cannot
  // make the two answer from different rules.
  std::shared_ptr<const RoutingTable> table = routingTable_.load();
  if (table->hasKnownRule(signingIdentifier)) return std::string(signingIdentifier);

  std::vector<std::string_view> pieces = bundleIdComponents(signingIdentifier);
  // The longest prefix goes first, so the most specific rule wins. Four pieces are tried as three
  // and then two; with two pieces or fewer the loop does not run.
  for (std::size_t count = pieces.size(); count > shortestPrefixPieces;) {
    --count;
    std::string prefix = joinBundleIdComponents(std::span(pieces).first(count));
    if (table->hasKnownRule(prefix)) {
      logger_.debug("Resolved %{public}s -> %{public}s via prefix stripping", signingIdentifier,
                    prefix);
      return prefix;
    }
  }

  if (auditToken) {
    if (std::optional<std::string> ancestor = resolveViaProcessTree(*auditToken, *table)) {
      logger_.debug("Resolved %{public}s -> %{public}s via process tree", signingIdentifier,
                    *ancestor);
      return *ancestor;
    }
  }
  // Without a match the identifier goes back unchanged, so the caller gets a name to work with in
  // every case.
  return std::string(signingIdentifier);
}

std::optional<std::string> TransparentProxyProvider::resolveViaProcessTree(
    std::span<const std::uint8_t> auditToken) {
  return resolveViaProcessTree(auditToken, *routingTable_.load());
}

std::optional<std::string> TransparentProxyProvider::resolveViaProcessTree(
    std::span<const std::uint8_t> auditToken, const RoutingTable& table) {
  if (std::optional<std::string> cached = processCache_.lookup(auditToken)) return cached;
  std::optional<std::int32_t> pid = ProcessUtils::pidFromAuditToken(auditToken);
  if (!pid) return std::nullopt;

  std::int32_t current = *pid;
  for (int level = 0; level < maxAncestors; ++level) {
    const std::int32_t parent = ProcessUtils::getParentPid(current);
    // Process 1 is launchd, the root of the tree, so no application can be found from there
    // upwards.
    if (parent < 2) return std::nullopt;
    std::optional<std::string> bundleId = ProcessUtils::getBundleIdForPid(parent);
    if (bundleId && table.hasKnownRule(*bundleId)) {
      // Just matches are stored. A walk that ends without one is repeated for the next flow with
      // this token.
      processCache_.store(auditToken, *bundleId);
      return bundleId;
    }
    current = parent;
  }
  return std::nullopt;
}

}  // namespace forkgate
