/*
 * Edits the JSON of a rules file in memory and returns an error for an edit it refuses. Text comes
 * in through parse, which admits only what the extension's parser accepts, and goes out through
 * text. Edits for one application work on the "rules" object and the optional "blockedApps" array;
 * where both change, the array goes first, because that step can fail. Bad arguments give
 * kExitUsage, bad file content kExitBadFile.
 */
#include "RulesDocument.h"

#include <algorithm>
#include <array>

#include "ApplicationNames.h"
#include "ExitCodes.h"
#include "proxy/SharedRulesFile.h"

namespace forkgatectl {

namespace {

constexpr std::array ruleDecisions = {"vpn", "direct", "block"};
constexpr std::array defaultDecisions = {"vpn", "direct"};
constexpr std::array vpnFallbacks = {"block", "allow"};
constexpr std::array directFallbacks = {"block", "vpn"};

template <std::size_t count>
bool isOneOf(const std::string& text, const std::array<const char*, count>& choices) {
  return std::any_of(choices.begin(), choices.end(),
                     [&](const char* choice) { return text == choice; });
}

template <std::size_t count>
std::string listOf(const std::array<const char*, count>& choices) {
  std::string list;
  // The separator goes before each choice but the first, so ruleDecisions gives "vpn, direct,
  // block".
  for (const char* choice : choices) list += (list.empty() ? "" : ", ") + std::string(choice);
  return list;
}

template <std::size_t count>
platform::Expected<void> checkChoice(const char* what, const std::string& text,
                                     const std::array<const char*, count>& choices) {
  if (isOneOf(text, choices)) return {};
  return ctlError(kExitUsage, "unknown " + std::string(what) + " \"" + text + "\" (one of " +
                                  listOf(choices) + ")");
}

// Guards setRule and block, which can add an entry. removeRule and unblock skip it, so that an
// entry already in the file under an impossible identifier can still be taken out.
platform::Expected<void> checkCreatedIdentifier(const std::string& bundleId) {
  const IdentifierForm form = identifierFormOf(bundleId);
  if (form != IdentifierForm::impossible) return {};
  return ctlError(kExitUsage, "\"" + bundleId + "\" is no identifier a process can have");
}

}  // namespace

platform::Expected<void> checkRuleDecision(const std::string& decision) {
  return checkChoice("decision", decision, ruleDecisions);
}

// The "rules" object exists from the start, so edits can index into it without checking its type.
RulesDocument::RulesDocument() : document_({{"rules", nlohmann::ordered_json::object()}}) {}

platform::Expected<RulesDocument> RulesDocument::parse(std::string_view bytes) {
  // The extension's own parser decides what the extension would load.
  if (!forkgate::parseSharedRulesFile(bytes)) {
    return ctlError(kExitBadFile,
                    "not a rules file: it must be a JSON object whose \"rules\" member is an "
                    "object of strings");
  }
  // A second parse, this time into ordered_json, keeps the member order and the members unknown
  // here. The false turns exceptions off.
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(bytes, nullptr, false);
  return RulesDocument(std::move(document));
}

std::string RulesDocument::text() const {
  // The replace handler writes U+FFFD for invalid UTF-8, for instance from an argument; the
  // default handler would throw.
  return document_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

forkgate::RoutingTable RulesDocument::routingTableOver(const forkgate::RoutingTable& base) const {
  // Goes through the serialized text and the extension's parser, so unsaved edits are read by the
  // same rules as a file. If the parser refuses the text, base comes back unchanged.
  std::optional<forkgate::RoutingTableChanges> changes = forkgate::parseSharedRulesFile(text());
  return changes ? base.withChanges(std::move(*changes)) : base;
}

// The pointer leads into document_ itself, so changes through it are edits. Adding a member to
// document_ can move its storage, so use the pointer before doing that.
platform::Expected<nlohmann::ordered_json*> RulesDocument::blockedApps() {
  auto found = document_.find("blockedApps");
  if (found == document_.end()) return nullptr;
  const bool isArrayOfStrings =
      found->is_array() && std::all_of(found->begin(), found->end(),
                                       [](const auto& element) { return element.is_string(); });
  if (!isArrayOfStrings) {
    return ctlError(kExitBadFile,
                    "its \"blockedApps\" member is not an array of strings (the extension ignores "
                    "it); correct or remove it first");
  }
  return &*found;
}

platform::Expected<void> RulesDocument::addToBlocked(const std::string& bundleId) {
  platform::Expected<nlohmann::ordered_json*> blocked = blockedApps();
  if (!blocked) return blocked.error();
  if (*blocked == nullptr) {
    document_["blockedApps"] = nlohmann::ordered_json::array({bundleId});
    return {};
  }
  nlohmann::ordered_json& list = **blocked;
  if (std::find(list.begin(), list.end(), bundleId) == list.end()) list.push_back(bundleId);
  return {};
}

platform::Expected<void> RulesDocument::removeFromBlocked(const std::string& bundleId) {
  platform::Expected<nlohmann::ordered_json*> blocked = blockedApps();
  if (!blocked) return blocked.error();
  if (*blocked == nullptr) return {};
  nlohmann::ordered_json& list = **blocked;
  // Takes out every duplicate: removing "a" from ["a", "b", "a"] leaves ["b"]. Removing the last
  // entry leaves an empty array, not a missing member.
  list.erase(std::remove(list.begin(), list.end(), bundleId), list.end());
  return {};
}

// Checks the types itself instead of calling blockedApps, so a malformed "blockedApps" cannot make
// it fail; an element that is no string just compares unequal.
bool RulesDocument::namesApplication(const std::string& bundleId) const {
  const auto rules = document_.find("rules");
  if (rules != document_.end() && rules->is_object() && rules->contains(bundleId)) return true;
  const auto blocked = document_.find("blockedApps");
  return blocked != document_.end() && blocked->is_array() &&
         std::find(blocked->begin(), blocked->end(), bundleId) != blocked->end();
}

platform::Expected<void> RulesDocument::setRule(const std::string& bundleId,
                                                const std::string& decision) {
  if (auto checked = checkCreatedIdentifier(bundleId); !checked) return checked;
  if (auto checked = checkRuleDecision(decision); !checked) return checked;
  // Comes before the rule is written, so an unusable "blockedApps" leaves both members untouched.
  // Starting from no entries, "block" for "a" gives blockedApps ["a"] and rules {"a": "block"};
  // "direct" after that gives [] and {"a": "direct"}.
  platform::Expected<void> blockedChange =
      decision == "block" ? addToBlocked(bundleId) : removeFromBlocked(bundleId);
  if (!blockedChange) return blockedChange;
  document_["rules"][bundleId] = decision;
  return {};
}

platform::Expected<void> RulesDocument::removeRule(const std::string& bundleId) {
  if (auto removed = removeFromBlocked(bundleId); !removed) return removed;
  document_["rules"].erase(bundleId);
  return {};
}

platform::Expected<void> RulesDocument::setDefault(const std::string& decision) {
  if (auto checked = checkChoice("default decision", decision, defaultDecisions); !checked) {
    return checked;
  }
  document_["defaultAction"] = decision;
  return {};
}

platform::Expected<void> RulesDocument::block(const std::string& bundleId) {
  if (auto checked = checkCreatedIdentifier(bundleId); !checked) return checked;
  return addToBlocked(bundleId);
}

platform::Expected<void> RulesDocument::unblock(const std::string& bundleId) {
  if (auto removed = removeFromBlocked(bundleId); !removed) return removed;
  nlohmann::ordered_json& rules = document_["rules"];
  // Only a "block" rule goes. After block on an application with a "vpn" rule, which leaves that
  // rule alone, unblock brings back the "vpn" routing entry as it was.
  if (auto rule = rules.find(bundleId); rule != rules.end() && *rule == "block") rules.erase(rule);
  return {};
}

platform::Expected<void> RulesDocument::setFallback(const std::string& route,
                                                    const std::string& fallback) {
  // A route is not offered as its own fallback: "vpn" takes block or allow, "direct" takes block
  // or vpn.
  if (route == "vpn") {
    if (auto checked = checkChoice("VPN fallback", fallback, vpnFallbacks); !checked) {
      return checked;
    }
    document_["vpnFallback"] = fallback;
    return {};
  }
  if (route == "direct") {
    if (auto checked = checkChoice("direct fallback", fallback, directFallbacks); !checked) {
      return checked;
    }
    document_["directFallback"] = fallback;
    return {};
  }
  return ctlError(kExitUsage, "unknown fallback \"" + route + "\" (vpn or direct)");
}

void RulesDocument::setVpnConnected(bool connected) { document_["vpnConnected"] = connected; }

}  // namespace forkgatectl
