// Arbitrary bytes as the shared rules file: the parser must never crash or throw, a parsed file
// must survive a round trip through its JSON form, and the log preview must be the file's start
// exactly when that start is strict UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/Utf8Validation.h"
#include "proxy/SharedRulesFile.h"

namespace {

// nlohmann's serializer checks UTF-8 strictly on its own; it serves as the second opinion.
bool serializerAcceptsUtf8(std::string_view bytes) {
  try {
    (void)nlohmann::json(std::string(bytes)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

nlohmann::json documentOf(const forkgate::RoutingTableChanges& changes) {
  nlohmann::json document = nlohmann::json::object();
  nlohmann::json rules = nlohmann::json::object();
  for (const auto& [bundleId, decision] : *changes.routingRules) rules[bundleId] = decision;
  document["rules"] = rules;
  if (changes.defaultDecision) document["defaultAction"] = *changes.defaultDecision;
  if (changes.vpnFallback) document["vpnFallback"] = *changes.vpnFallback;
  if (changes.directFallback) document["directFallback"] = *changes.directFallback;
  if (changes.isVpnConnected) document["vpnConnected"] = *changes.isVpnConnected;
  if (changes.blockedApps) {
    nlohmann::json blocked = nlohmann::json::array();
    for (const std::string& bundleId : *changes.blockedApps) blocked.push_back(bundleId);
    document["blockedApps"] = blocked;
  }
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string_view head = bytes.substr(0, 500);
  const bool headIsUtf8 = forkgate::isValidUtf8(head);
  if (headIsUtf8 != serializerAcceptsUtf8(head)) std::abort();
  const std::string preview = forkgate::sharedRulesFilePreview(bytes);
  if (headIsUtf8 ? preview != head : preview != "<non-utf8>") std::abort();

  std::optional<forkgate::RoutingTableChanges> changes = forkgate::parseSharedRulesFile(bytes);
  if (!changes) return 0;
  if (!changes->routingRules) std::abort();
  std::optional<forkgate::RoutingTableChanges> again =
      forkgate::parseSharedRulesFile(documentOf(*changes).dump());
  if (!again || *again != *changes) std::abort();
  return 0;
}
