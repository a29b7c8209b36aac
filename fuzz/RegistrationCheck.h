#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "Verdict.h"
#include "forkgate_linux/Registration.h"
#include "proxy/ProviderConfiguration.h"

namespace forkgate::fuzz {

// Arbitrary bytes as the registration: refused with a description, or decoded into as many
// configurations as the document lists, each map as large as its JSON object; the proxy then
// takes its fields from the provider configuration without harm.
inline Verdict checkRegistration(std::string_view text) {
  platform::Expected<linuxhost::Registration> parsed = linuxhost::parseRegistration(text);
  if (!parsed) {
    return parsed.error().localizedDescription.empty() ? Verdict::broken : Verdict::rejected;
  }
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return Verdict::broken;
  if (const auto map = document.find("providerConfiguration"); map != document.end()) {
    if (!parsed->providerConfiguration || parsed->providerConfiguration->size() != map->size()) {
      return Verdict::broken;
    }
    (void)changesFromConfiguration(*parsed->providerConfiguration);
  } else if (parsed->providerConfiguration) {
    return Verdict::broken;
  }
  const auto list = document.find("vpnConfigurations");
  const std::size_t listed = list == document.end() ? 0 : list->size();
  return parsed->vpnConfigurations.size() == listed ? Verdict::accepted : Verdict::broken;
}

}  // namespace forkgate::fuzz
