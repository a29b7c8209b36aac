/*
 * Turns the provider configuration's property list into a set of optional routing-table changes.
 * Each field is read by a helper for its type, and changesFromConfiguration gathers the results
 * without touching a table itself. Nothing is logged or thrown for a malformed value, so the
 * caller cannot tell it from a missing one.
 */
#include "proxy/ProviderConfiguration.h"

namespace forkgate {

namespace {

// Provider-configuration values are typed: a key holding another type counts as absent.
std::optional<std::string> plistString(const platform::PlistDictionary& configuration,
                                       const char* key) {
  auto found = configuration.find(key);
  if (found == configuration.end()) return std::nullopt;
  const std::string* text = found->second.getIf<std::string>();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<bool> plistBool(const platform::PlistDictionary& configuration, const char* key) {
  auto found = configuration.find(key);
  if (found == configuration.end()) return std::nullopt;
  const bool* flag = found->second.getIf<bool>();
  // A stored false comes back as a present value, distinct from the empty result for a missing
  // key.
  return flag ? std::optional<bool>(*flag) : std::nullopt;
}

std::optional<RoutingRules> plistRules(const platform::PlistDictionary& configuration) {
  auto found = configuration.find("rules");
  if (found == configuration.end()) return std::nullopt;
  const auto* map = found->second.getIf<platform::PlistDictionary>();
  if (!map) return std::nullopt;
  RoutingRules::Entries rules;
  for (const auto& [bundleId, value] : *map) {
    const std::string* decision = value.getIf<std::string>();
    // One wrong element discards the whole map: {"a": "direct", "b": 5} yields nothing, not a
    // table with "a" alone. The caller thus never gets part of a rule set.
    if (!decision) return std::nullopt;
    // The decision text is taken as it stands, with no check against a list of known decisions.
    rules.emplace(bundleId, *decision);
  }
  return RoutingRules(std::move(rules));
}

std::optional<BundleIdSet> plistBundleIds(const platform::PlistDictionary& configuration,
                                          const char* key) {
  auto found = configuration.find(key);
  if (found == configuration.end()) return std::nullopt;
  const auto* list = found->second.getIf<platform::PlistArray>();
  if (!list) return std::nullopt;
  // An empty list yields a present, empty set, so "nothing blocked" stays distinct from "not
  // stated".
  BundleIdSet bundleIds;
  for (const platform::PlistValue& element : *list) {
    const std::string* bundleId = element.getIf<std::string>();
    if (!bundleId) return std::nullopt;
    bundleIds.insert(*bundleId);
  }
  return bundleIds;
}

}  // namespace

// Key and field names differ in two places: "defaultAction" fills defaultDecision and
// "vpnConnected" fills isVpnConnected. The fields are read independently, so a bad one leaves the
// others usable.
RoutingTableChanges changesFromConfiguration(const platform::PlistDictionary& configuration) {
  RoutingTableChanges changes;
  changes.routingRules = plistRules(configuration);
  changes.defaultDecision = plistString(configuration, "defaultAction");
  changes.vpnFallback = plistString(configuration, "vpnFallback");
  changes.directFallback = plistString(configuration, "directFallback");
  changes.isVpnConnected = plistBool(configuration, "vpnConnected");
  changes.blockedApps = plistBundleIds(configuration, "blockedApps");
  return changes;
}

}  // namespace forkgate
