// Requests to the running extension over the provider message channel, each printing the
// decoded answer.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "ApplicationNames.h"
#include "ChannelClient.h"
#include "Command.h"
#include "ExitCodes.h"
#include "RulesFile.h"
#include "control/IpcMessages.h"

namespace forkgatectl {

namespace {

using forkgate::ExtensionMessage;

// An answer that is not the expected document may be the extension's error answer.
template <class Answer>
platform::Expected<Answer> decodeAnswer(const std::string& bytes,
                                        platform::Expected<Answer> (*decode)(std::string_view)) {
  // The expected document is tried first. When Answer is itself ExtensionResponse, an error answer
  // decodes here and is returned as a value, which is why expectSuccess tests isSuccess again.
  platform::Expected<Answer> answer = decode(bytes);
  if (answer) return answer;
  platform::Expected<forkgate::ExtensionResponse> response =
      forkgate::decodeExtensionResponse(bytes);
  // An answer that decodes as a success response is still not the document asked for, so it falls
  // through to the message below, which carries the first decoding error.
  if (response && !response->isSuccess()) {
    return ctlError(kExitExtensionError, "the extension answered: " + *response->errorMessage());
  }
  return ctlError(kExitExtensionError,
                  "the extension's answer cannot be read: " + answer.error().localizedDescription);
}

// The single place where this code reaches the channel. The socket path comes from the settings,
// so an option or variable that changes it applies to each request.
platform::Expected<std::string> send(CommandContext& context, const ExtensionMessage& message) {
  return exchangeMessage(context.invocation.settings.providerSocket, forkgate::encodeJson(message));
}

// A request without arguments and its decoded answer.
template <class Answer>
platform::Expected<Answer> ask(CommandContext& context, ExtensionMessage::MessageType type,
                               platform::Expected<Answer> (*decode)(std::string_view)) {
  // The two empty members are the rules and the default, which only a reload fills.
  platform::Expected<std::string> bytes = send(context, ExtensionMessage{type, {}, {}});
  if (!bytes) return bytes.error();
  return decodeAnswer(*bytes, decode);
}

// The answer to reload and clear-log: success, or the error's text.
platform::Expected<void> expectSuccess(CommandContext& context, const ExtensionMessage& message,
                                       const std::string& done) {
  platform::Expected<std::string> bytes = send(context, message);
  if (!bytes) return bytes.error();
  platform::Expected<forkgate::ExtensionResponse> response =
      decodeAnswer(*bytes, &forkgate::decodeExtensionResponse);
  if (!response) return response.error();
  // The check covers an error answer that decoded properly; an answer that cannot be read has
  // already left through the return above.
  if (!response->isSuccess()) {
    return ctlError(kExitExtensionError, "the extension answered: " + *response->errorMessage());
  }
  // With --json the answer is passed on byte for byte, while status and apps encode the decoded
  // value again.
  context.out << (context.invocation.json ? *bytes : done) << "\n";
  return {};
}

platform::Expected<void> status(CommandContext& context) {
  platform::Expected<forkgate::ExtensionStatus> answer =
      ask(context, ExtensionMessage::MessageType::getStatus, &forkgate::decodeExtensionStatus);
  if (!answer) return answer.error();
  if (context.invocation.json) {
    context.out << forkgate::encodeJson(*answer) << "\n";
  } else {
    context.out << "extension  " << (answer->isActive ? "active" : "inactive") << "\n"
                << "rules      " << answer->ruleCount << "\n";
  }
  return {};
}

platform::Expected<void> apps(CommandContext& context) {
  platform::Expected<forkgate::ActiveAppsResponse> answer = ask(
      context, ExtensionMessage::MessageType::getActiveApps, &forkgate::decodeActiveAppsResponse);
  if (!answer) return answer.error();
  if (context.invocation.json) {
    context.out << forkgate::encodeJson(*answer) << "\n";
    return {};
  }
  // The plain list is sorted on a copy. The JSON form above keeps the order the extension gave.
  std::vector<std::string> bundleIds = answer->bundleIds;
  std::sort(bundleIds.begin(), bundleIds.end());
  if (bundleIds.empty()) context.out << "No recently active applications.\n";
  // Created after the JSON branch has returned, since that output carries identifiers without
  // names. An identifier with no known name is printed alone.
  InstalledApplications applications;
  for (const std::string& bundleId : bundleIds) {
    const std::optional<std::string> name = applications.displayNameOf(bundleId);
    context.out << bundleId << (name ? "  (" + *name + ")" : "") << "\n";
  }
  return {};
}

// The rules file's rules and default, sent as one reload request.
platform::Expected<void> reload(CommandContext& context) {
  const linuxhost::Registration registration = registrationOf(context.invocation);
  platform::Expected<std::optional<RulesDocument>> file =
      readRulesFile(context.invocation.settings.rulesFile, registration.hostUser);
  // Two failures are kept apart: the outer value says whether the file could be read, the inner
  // one whether there is a file. Without a file nothing is sent, so the extension's rules are not
  // replaced by an empty set.
  if (!file) return file.error();
  if (!*file) {
    return ctlError(kExitBadFile, "rules file " + context.invocation.settings.rulesFile +
                                      ": there is none to reload");
  }
  // The file is read over a default-constructed table, so the default sent does not come from the
  // registration's provider configuration when the file has none.
  const forkgate::RoutingTable table = (*file)->routingTableOver(forkgate::RoutingTable{});
  std::map<std::string, std::string> rules(table.routingRules.begin(), table.routingRules.end());
  // Counted before the map is moved into the message, because a moved-from map can no longer be
  // relied on for its size.
  const std::size_t count = rules.size();
  // Only the rules and the default decision go into the message. The blocked set, the fallbacks
  // and the VPN state in the table are left out.
  ExtensionMessage message{ExtensionMessage::MessageType::reload, std::move(rules),
                           table.defaultDecision};
  return expectSuccess(
      context, message,
      "reloaded " + std::to_string(count) + " rules, default " + table.defaultDecision);
}

}  // namespace

// Expects at least one word, and the caller must send only status, apps, reload and clear-log
// here.
platform::Expected<void> runMessage(CommandContext& context) {
  const std::string& command = context.invocation.words[0];
  if (context.argumentCount(1) != 0) return usageError("forkgatectl " + command + " [--json]");
  if (command == "status") return status(context);
  if (command == "apps") return apps(context);
  if (command == "reload") return reload(context);
  // Reached by elimination: any command not matched above clears the log, so a new command needs
  // its own line before this one.
  return expectSuccess(context,
                       ExtensionMessage{ExtensionMessage::MessageType::clearActivityLog, {}, {}},
                       "activity log cleared");
}

}  // namespace forkgatectl
