#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Verdict.h"
#include "forkgate_linux/Registration.h"
#include "proxy/ProviderConfiguration.h"

namespace forkgate::fuzz {

namespace provider_configuration {

inline std::optional<std::string> text(const nlohmann::json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

inline std::optional<RoutingRules> rules(const nlohmann::json& document) {
  const auto found = document.find("rules");
  if (found == document.end() || !found->is_object()) return std::nullopt;
  RoutingRules::Entries entries;
  for (const auto& [bundleId, decision] : found->items()) {
    if (!decision.is_string()) return std::nullopt;
    entries.emplace(bundleId, decision.get<std::string>());
  }
  return RoutingRules(std::move(entries));
}

inline std::optional<BundleIdSet> bundleIds(const nlohmann::json& document) {
  const auto found = document.find("blockedApps");
  if (found == document.end() || !found->is_array()) return std::nullopt;
  BundleIdSet set;
  for (const nlohmann::json& element : *found) {
    if (!element.is_string()) return std::nullopt;
    set.insert(element.get<std::string>());
  }
  return set;
}

// What the proxy must take from a configuration map, read straight from its JSON form.
inline RoutingTableChanges expectedChanges(const nlohmann::json& document) {
  RoutingTableChanges changes;
  changes.routingRules = rules(document);
  changes.defaultDecision = text(document, "defaultAction");
  changes.vpnFallback = text(document, "vpnFallback");
  changes.directFallback = text(document, "directFallback");
  const auto connected = document.find("vpnConnected");
  if (connected != document.end() && connected->is_boolean()) {
    changes.isVpnConnected = connected->get<bool>();
  }
  changes.blockedApps = bundleIds(document);
  return changes;
}

}  // namespace provider_configuration

// The text as the provider configuration of a registration: the map the registration makes of
// it must give the proxy exactly the fields that the JSON carries with their types.
inline Verdict checkProviderConfiguration(std::string_view text) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return Verdict::rejected;
  const nlohmann::json registration = {{"providerConfiguration", document}};
  platform::Expected<linuxhost::Registration> parsed =
      linuxhost::parseRegistration(registration.dump());
  if (!parsed) return Verdict::rejected;
  if (!parsed->providerConfiguration) return Verdict::broken;
  if (parsed->providerConfiguration->size() != document.size()) return Verdict::broken;
  return changesFromConfiguration(*parsed->providerConfiguration) ==
                 provider_configuration::expectedChanges(document)
             ? Verdict::accepted
             : Verdict::broken;
}

}  // namespace forkgate::fuzz
