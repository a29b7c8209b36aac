#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"
#include "proxy/RoutingTable.h"

namespace forkgatectl {

// Whether `decision` is one `rule set` takes: vpn, direct or block.
platform::Expected<void> checkRuleDecision(const std::string& decision);

// The rules file as forkgatectl edits it: the JSON object with its members in file order, the
// ones forkgatectl does not know kept as they were. Each edit checks its arguments, and the type
// of a member it must read, before it changes anything.
class RulesDocument {
 public:
  // A file with no rules: {"rules": {}}.
  RulesDocument();
  // The document of a file the extension would load; anything else is an error that says why.
  static platform::Expected<RulesDocument> parse(std::string_view bytes);

  // The file's text: indented, one trailing newline.
  [[nodiscard]] std::string text() const;
  // The table the extension would build from this file on top of `base`.
  [[nodiscard]] forkgate::RoutingTable routingTableOver(const forkgate::RoutingTable& base) const;
  const nlohmann::ordered_json& json() const { return document_; }
  // Whether the file names the application, by a rule or in "blockedApps", whatever its form.
  [[nodiscard]] bool namesApplication(const std::string& bundleId) const;

  // The application arguments are identifiers already (see applicationNamed); one a rule or
  // block creates must be one a process can have.
  // `rule set`: vpn, direct or block; block also puts the application in "blockedApps", the
  // others take it out.
  platform::Expected<void> setRule(const std::string& bundleId, const std::string& decision);
  // `rule rm`: the rule and the application's place in "blockedApps" go, whatever the key.
  platform::Expected<void> removeRule(const std::string& bundleId);
  platform::Expected<void> setDefault(const std::string& decision);
  platform::Expected<void> block(const std::string& bundleId);
  // Takes the application out of "blockedApps" and drops a "block" rule for it, which would
  // otherwise keep it blocked.
  platform::Expected<void> unblock(const std::string& bundleId);
  // `fallback vpn block|allow` and `fallback direct block|vpn`.
  platform::Expected<void> setFallback(const std::string& route, const std::string& fallback);
  // `vpn up|down`, or the watcher's report.
  void setVpnConnected(bool connected);

  friend bool operator==(const RulesDocument&, const RulesDocument&) = default;

 private:
  explicit RulesDocument(nlohmann::ordered_json document) : document_(std::move(document)) {}
  // "blockedApps" as an array, null when the file has none; an error when it holds something
  // else. A missing member stays missing unless an application is added: an empty one would
  // make the extension forget the blocked set of its provider configuration.
  platform::Expected<nlohmann::ordered_json*> blockedApps();
  platform::Expected<void> addToBlocked(const std::string& bundleId);
  platform::Expected<void> removeFromBlocked(const std::string& bundleId);

  nlohmann::ordered_json document_;
};

}  // namespace forkgatectl
