#include "proxy/RoutingTable.h"

#include <string>

#include "core/BundleIdComponents.h"

namespace forkgate {

namespace {

// Its traffic is the browser engine's own and follows the default, even when the engine has a
// rule; only a rule naming it exactly applies.
constexpr std::string_view webKitNetworkingBundleId = "com.apple.WebKit.Networking";

}  // namespace

RoutingRules::RoutingRules(Entries entries) : entries_(std::move(entries)) { rebuildIndex(); }

RoutingRules::RoutingRules(std::initializer_list<Entries::value_type> entries) : entries_(entries) {
  rebuildIndex();
}

RoutingRules::RoutingRules(const RoutingRules& other) : entries_(other.entries_) { rebuildIndex(); }

RoutingRules::RoutingRules(RoutingRules&& other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)) {
  other.entries_.clear();
  other.index_.clear();
}

RoutingRules& RoutingRules::operator=(const RoutingRules& other) {
  if (this != &other) {
    entries_ = other.entries_;
    rebuildIndex();
  }
  return *this;
}

RoutingRules& RoutingRules::operator=(RoutingRules&& other) noexcept {
  if (this != &other) {
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    other.entries_.clear();
    other.index_.clear();
  }
  return *this;
}

const std::string* RoutingRules::find(std::string_view bundleId) const {
  auto found = index_.find(bundleId);
  return found == index_.end() ? nullptr : found->second;
}

void RoutingRules::rebuildIndex() {
  index_.clear();
  index_.reserve(entries_.size());
  for (const auto& [bundleId, decision] : entries_) index_.emplace(bundleId, &decision);
}

std::string RoutingTable::getRoutingDecision(std::string_view bundleId) const {
  return matchRoutingDecision(bundleId).decision;
}

RoutingDecisionMatch RoutingTable::matchRoutingDecision(std::string_view bundleId) const {
  using Source = RoutingDecisionMatch::Source;
  if (blockedApps.contains(bundleId)) return {"block", Source::blocked, {}};
  if (const std::string* decision = routingRules.find(bundleId))
    return {*decision, Source::ownRule, {}};
  if (bundleId == webKitNetworkingBundleId) return {defaultDecision, Source::defaultDecision, {}};
  std::string storage;
  const std::string_view normalized = bundleIdWithoutEmptyPieces(bundleId, storage);
  // Only three or more pieces have a parent: "com.example" is no helper of "com".
  const std::string_view parent = normalized.substr(0, normalized.rfind('.'));
  if (parent.size() < normalized.size() && parent.find('.') != std::string_view::npos) {
    if (const std::string* decision = routingRules.find(parent)) {
      return {*decision, Source::parentRule, std::string(parent)};
    }
  }
  return {defaultDecision, Source::defaultDecision, {}};
}

RoutingTable RoutingTable::withChanges(RoutingTableChanges changes) const {
  RoutingTable next;
  // Statements, not a conditional expression: one that mixes the moved value with a const member
  // yields a const copy, so every load would copy its rules and build their index again.
  if (changes.routingRules) {
    next.routingRules = std::move(*changes.routingRules);
  } else {
    next.routingRules = routingRules;
  }
  next.defaultDecision = changes.defaultDecision.value_or(defaultDecision);
  next.vpnFallback = changes.vpnFallback.value_or(vpnFallback);
  next.directFallback = changes.directFallback.value_or(directFallback);
  next.isVpnConnected = changes.isVpnConnected.value_or(isVpnConnected);
  if (changes.blockedApps) {
    next.blockedApps = std::move(*changes.blockedApps);
  } else {
    next.blockedApps = blockedApps;
  }
  return next;
}

bool RoutingTable::hasKnownRule(std::string_view bundleId) const {
  return routingRules.contains(bundleId) || blockedApps.contains(bundleId);
}

}  // namespace forkgate
