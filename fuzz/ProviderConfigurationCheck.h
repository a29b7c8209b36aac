#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "Verdict.h"
#include "forkgate_linux/Registration.h"
#include "proxy/ProviderConfiguration.h"
#include "proxy/SharedRulesFile.h"

namespace forkgate::fuzz {

// The text as the provider configuration of a registration. The map the registration makes of
// it must give the proxy exactly what the rules file's decoder takes from the same JSON, which
// reads the same members with the same types; only the rules file cannot do without "rules".
inline Verdict checkProviderConfiguration(std::string_view text) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return Verdict::rejected;
  const nlohmann::json registration = {{"providerConfiguration", document}};
  platform::Expected<linuxhost::Registration> parsed =
      linuxhost::parseRegistration(registration.dump());
  if (!parsed) return Verdict::rejected;
  if (!parsed->providerConfiguration || parsed->providerConfiguration->size() != document.size()) {
    return Verdict::broken;
  }
  std::optional<RoutingTableChanges> expected = parseSharedRulesFile(document.dump());
  if (!expected) {
    nlohmann::json withoutRules = document;
    withoutRules["rules"] = nlohmann::json::object();
    expected = parseSharedRulesFile(withoutRules.dump());
    if (!expected) return Verdict::broken;
    expected->routingRules.reset();
  }
  return changesFromConfiguration(*parsed->providerConfiguration) == *expected ? Verdict::accepted
                                                                               : Verdict::broken;
}

}  // namespace forkgate::fuzz
