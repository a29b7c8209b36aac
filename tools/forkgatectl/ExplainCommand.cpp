// Which way a new flow of an application would go now, and why: the extension's own lookup on
// the table it would build from its provider configuration and the rules file.
#include <nlohmann/json.hpp>

#include "ApplicationNames.h"
#include "Command.h"
#include "ExitCodes.h"
#include "RulesDocument.h"
#include "RulesFile.h"
#include "proxy/ProviderConfiguration.h"

namespace forkgatectl {

namespace {

using Source = forkgate::RoutingDecisionMatch::Source;

// Words the reason from the source of the match. The parent's identifier is read for parentRule
// alone, the one case in which runExplain also puts it in the JSON.
std::string whyText(const forkgate::RoutingDecisionMatch& match, const std::string& bundleId) {
  switch (match.source) {
    case Source::blocked:
      return bundleId + " is in the blocked set";
    case Source::ownRule:
      return "the rule for " + bundleId + " says " + match.decision;
    case Source::parentRule:
      return "no rule for " + bundleId + "; the rule of its parent " + match.parentBundleId +
             " says " + match.decision;
    case Source::defaultDecision:
      return "no rule for " + bundleId + " or its parent; the default is " + match.decision;
  }
  return "";
}

// These strings are part of the JSON answer, so changing one breaks scripts that compare them.
const char* sourceName(Source source) {
  switch (source) {
    case Source::blocked:
      return "blocked";
    case Source::ownRule:
      return "rule";
    case Source::parentRule:
      return "parentRule";
    case Source::defaultDecision:
      return "default";
  }
  return "";
}

// The route is the short value a script reads, the text its explanation for a person; the JSON
// answer carries the route alone.
struct Outcome {
  std::string route;  // "vpn", "direct", "blocked", or the rule's own text
  std::string text;
};

// What the decision does with the current VPN state and fallbacks.
Outcome outcomeOf(const forkgate::RoutingTable& table, const std::string& decision) {
  if (decision == "block") return {"blocked", "the flow is killed"};
  if (decision == "direct") {
    // Whether a physical interface exists is not looked up here, so the route stays "direct" and
    // the text tells what the fallback would do without one.
    const bool refused = table.directFallback == "block";
    return {"direct",
            "the flow bypasses the VPN on the physical interface; without one, the direct "
            "fallback \"" +
                table.directFallback + "\" " +
                (refused ? "refuses it" : "sends it through the VPN")};
  }
  if (decision == "vpn") {
    // The connection state matters for this decision alone; "block" and "direct" have returned
    // above without looking at it.
    if (table.isVpnConnected) return {"vpn", "the flow goes through the VPN, which is up"};
    // With the VPN down, "block" turns the route into "blocked". With another fallback the route
    // keeps the name "vpn", so a JSON reader needs vpnConnected and vpnFallback to see that the
    // flow leaves without it.
    if (table.vpnFallback == "block") {
      return {"blocked", "the VPN is down and the VPN fallback \"block\" kills the flow"};
    }
    return {"vpn", "the VPN is down; the VPN fallback \"" + table.vpnFallback +
                       "\" lets the flow out without it"};
  }
  return {decision, "\"" + decision +
                        "\" is no route the extension acts on: it declines the flow "
                        "and the system carries it"};
}

}  // namespace

platform::Expected<void> runExplain(CommandContext& context) {
  const std::size_t count = context.argumentCount(1);
  // The host and port come together or not at all, so two arguments are refused.
  if (count != 1 && count != 3) return usageError("forkgatectl explain APP [HOST PORT]");
  const std::string& word = context.invocation.words[1];
  std::string destination;
  if (count == 3) {
    const std::string& port = context.invocation.words[3];
    // The length test keeps std::stoul to at most 99999, so it cannot throw for overflow. "65535"
    // and "0" pass, "65536" and "-1" do not.
    const bool isPort = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoul(port) <= 65535;
    if (!isPort) return ctlError(kExitUsage, "\"" + port + "\" is not a port (0 to 65535)");
    // The host is not checked or resolved; it is only repeated in the answer.
    destination = context.invocation.words[2] + ":" + port;
  }
  const linuxhost::Registration registration = registrationOf(context.invocation);
  forkgate::RoutingTable table;
  // The order decides which source wins: the table starts with its defaults, takes the provider
  // configuration's changes, and the rules file is laid over that below. Without a configuration
  // the rules file lies over the defaults.
  if (registration.providerConfiguration) {
    table =
        table.withChanges(forkgate::changesFromConfiguration(*registration.providerConfiguration));
  }
  platform::Expected<std::optional<RulesDocument>> file =
      readRulesFile(context.invocation.settings.rulesFile, registration.hostUser);
  // There are three outcomes: an error ends the command, an empty optional means there is no rules
  // file, and otherwise there is a document. The empty case is no failure; the last lines of the
  // text answer mention it.
  if (!file) return file.error();
  if (*file) table = (*file)->routingTableOver(table);

  // A key the rules hold is explained as written, whatever its form.
  const bool held = table.routingRules.find(word) || table.blockedApps.contains(word);
  InstalledApplications applications;
  NamedApplication named{word, {}, {}};
  if (!held) {
    platform::Expected<NamedApplication> found =
        applicationNamed(word, ApplicationUse::find, applications);
    if (!found) return found.error();
    named = std::move(*found);
  }
  // Taken after the lookup has settled `named`; it refers into it and is used to the end of the
  // function.
  const std::string& bundleId = named.identifier;
  // Kept out of the JSON mode, where the output must be one parsable value.
  if (named.note && !context.invocation.json) context.out << *named.note << "\n";

  // The match runs on the finished table, after both layers are in, and outcomeOf reads the
  // fallbacks and VPN state from that same table.
  const forkgate::RoutingDecisionMatch match = table.matchRoutingDecision(bundleId);
  const Outcome outcome = outcomeOf(table, match.decision);
  if (context.invocation.json) {
    nlohmann::ordered_json answer = {{"bundleId", bundleId},
                                     {"decision", match.decision},
                                     {"source", sourceName(match.source)},
                                     {"route", outcome.route},
                                     {"vpnConnected", table.isVpnConnected},
                                     {"vpnFallback", table.vpnFallback},
                                     {"directFallback", table.directFallback}};
    if (match.source == Source::parentRule) answer["parentBundleId"] = match.parentBundleId;
    if (!destination.empty()) answer["destination"] = destination;
    if (named.displayName) answer["displayName"] = *named.displayName;
    context.out << answer.dump() << "\n";
    return {};
  }
  context.out << "A new TCP flow of " << bundleId
              << (named.displayName ? " (" + *named.displayName + ")" : "")
              << (destination.empty() ? "" : " to " + destination) << ": " << outcome.route << "\n"
              << "  decision  " << match.decision << " (" << whyText(match, bundleId) << ")\n"
              << "  route     " << outcome.text << "\n"
              << "  VPN       " << (table.isVpnConnected ? "up" : "down")
              << ", fallbacks vpn=" << table.vpnFallback << " direct=" << table.directFallback
              << "\n";
  if (!destination.empty()) {
    context.out << "  The destination does not change the route: rules are per application.\n";
  }
  // Tells that the answer rests on no rules, so a default decision is not mistaken for one the
  // file made.
  if (!*file) {
    context.out << "  (no rules file at " << context.invocation.settings.rulesFile
                << ": the provider configuration alone)\n";
  }
  return {};
}

}  // namespace forkgatectl
