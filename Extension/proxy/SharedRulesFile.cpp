/*
 * Turns the bytes of a rules file into optional table changes, and judges from the file's metadata
 * whether it may be used at all. The loader asks for the refusal first, then for the log preview,
 * then for the parse. Unusable rules reject the whole document, while another member that is
 * unusable is left out alone and the table keeps its current value for it. No state is kept
 * between calls.
 */
#include "proxy/SharedRulesFile.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "control/JsonCoding.h"
#include "core/Utf8Validation.h"

namespace forkgate {

namespace {

constexpr std::size_t previewLength = 500;
constexpr std::uint32_t rootUserId = 0;
constexpr std::uint32_t groupOrOtherWritable = 022;

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> booleanMember(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<BundleIdSet> bundleIdArrayMember(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  BundleIdSet elements;
  for (const nlohmann::json& element : *found) {
    // One non-string drops the whole array, so the table keeps its earlier blocked set rather than
    // taking a partial one. An empty array is still carried and clears the set.
    if (!element.is_string()) return std::nullopt;
    elements.insert(element.get<std::string>());
  }
  return elements;
}

std::optional<RoutingRules> rulesMember(const nlohmann::json& object) {
  auto found = object.find("rules");
  if (found == object.end() || !found->is_object()) return std::nullopt;
  RoutingRules::Entries rules;
  for (const auto& [bundleId, decision] : found->items()) {
    // A partial rule map would replace the table's full one, so one bad decision rejects them all.
    // An empty object is valid and removes every rule.
    if (!decision.is_string()) return std::nullopt;
    rules.emplace(bundleId, decision.get<std::string>());
  }
  return RoutingRules(std::move(rules));
}

}  // namespace

std::optional<RoutingTableChanges> parseSharedRulesFile(std::string_view bytes) {
  const platform::Expected<nlohmann::json> parsed = parseJsonDocument(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& document = *parsed;
  std::optional<RoutingRules> rules = rulesMember(document);
  if (!rules) return std::nullopt;
  RoutingTableChanges changes;
  changes.routingRules = std::move(rules);
  changes.defaultDecision = stringMember(document, "defaultAction");
  changes.vpnFallback = stringMember(document, "vpnFallback");
  changes.directFallback = stringMember(document, "directFallback");
  changes.isVpnConnected = booleanMember(document, "vpnConnected");
  changes.blockedApps = bundleIdArrayMember(document, "blockedApps");
  return changes;
}

std::string sharedRulesFilePreview(std::string_view bytes) {
  std::string_view head = bytes.substr(0, std::min(bytes.size(), previewLength));
  if (!isValidUtf8(head)) return "<non-utf8>";
  return std::string(head);
}

std::optional<std::string> sharedRulesFileRefusal(const platform::FileInfo& info,
                                                  std::uint32_t hostApplicationUserId) {
  if (!info.isRegularFile) return "not a regular file";
  // Mode 0644 gives 0 under the mask and passes; 0664 gives 020 and is refused.
  if ((info.permissions & groupOrOtherWritable) != 0) return "writable by group or others";
  if (info.ownerUserId != rootUserId && info.ownerUserId != hostApplicationUserId) {
    return "owned by uid " + std::to_string(info.ownerUserId);
  }
  return std::nullopt;
}

}  // namespace forkgate
