#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/BundleIdSet.h"
#include "platform/PropertyList.h"

namespace forkgate {

// The rule map: bundle identifier to route decision. Iteration is in identifier order, so every
// listing of the rules (log lines, comparisons) comes out the same on every run; lookups go
// through a hash index so a flow's lookup costs the same for ten rules as for ten thousand.
// Immutable once built: the provider publishes whole tables and never edits one in place.
class RoutingRules {
 public:
  using Entries = std::map<std::string, std::string, std::less<>>;

  RoutingRules() = default;
  explicit RoutingRules(Entries entries);
  RoutingRules(std::initializer_list<Entries::value_type> entries);
  RoutingRules(const RoutingRules& other);
  RoutingRules(RoutingRules&& other) noexcept;
  RoutingRules& operator=(const RoutingRules& other);
  RoutingRules& operator=(RoutingRules&& other) noexcept;

  // The decision for exactly this identifier, or null.
  [[nodiscard]] const std::string* find(std::string_view bundleId) const;
  [[nodiscard]] bool contains(std::string_view bundleId) const { return find(bundleId) != nullptr; }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const RoutingRules& a, const RoutingRules& b) {
    return a.entries_ == b.entries_;
  }

 private:
  void rebuildIndex();

  Entries entries_;
  // Views into the keys and values of entries_, whose nodes never move while it lives.
  std::unordered_map<std::string_view, const std::string*, TransparentStringHash, std::equal_to<>>
      index_;
};

struct RoutingTableChanges;

// Which step of the lookup gave an application's route, for tools that explain a route.
struct RoutingDecisionMatch {
  enum class Source { blocked, ownRule, parentRule, defaultDecision };

  std::string decision;
  Source source = Source::defaultDecision;
  // The parent whose rule applied; empty for the other sources.
  std::string parentBundleId;

  friend bool operator==(const RoutingDecisionMatch&, const RoutingDecisionMatch&) = default;
};

// Everything that decides a TCP flow's route, as one value. Flow handling reads a published
// table while loads build and publish the next one.
struct RoutingTable {
  RoutingRules routingRules;
  std::string defaultDecision = "vpn";
  std::string vpnFallback = "allow";
  std::string directFallback = "block";
  bool isVpnConnected = true;
  BundleIdSet blockedApps;

  // The route for an application: blocked under its own identifier, its own rule, its parent's
  // rule one level up (never for the WebKit networking process), else the default.
  [[nodiscard]] std::string getRoutingDecision(std::string_view bundleId) const;
  // The same lookup, with the step that decided.
  [[nodiscard]] RoutingDecisionMatch matchRoutingDecision(std::string_view bundleId) const;
  // Whether the host application configured this exact identifier, as a rule or as blocked.
  [[nodiscard]] bool hasKnownRule(std::string_view bundleId) const;

  // This table with the fields that `changes` carries replaced as whole values.
  [[nodiscard]] RoutingTable withChanges(RoutingTableChanges changes) const;

  friend bool operator==(const RoutingTable&, const RoutingTable&) = default;
};

// What one load carries: every present field replaces the table's, absent ones keep their value.
struct RoutingTableChanges {
  std::optional<RoutingRules> routingRules;
  std::optional<std::string> defaultDecision;
  std::optional<std::string> vpnFallback;
  std::optional<std::string> directFallback;
  std::optional<bool> isVpnConnected;
  std::optional<BundleIdSet> blockedApps;

  friend bool operator==(const RoutingTableChanges&, const RoutingTableChanges&) = default;
};

}  // namespace forkgate
