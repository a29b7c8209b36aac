/*
 * Answers requests that arrive as JSON bytes: handleAppMessage() decodes one, answer() picks the
 * action by its type, and the reply goes back as JSON through the completion. The state belongs to
 * the target; the handler holds references to it and to the logger, so both must outlive it. A
 * message that cannot be decoded changes nothing and is answered with the decoder's description.
 */
#include "control/AppMessageHandler.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/Utf8Validation.h"

namespace forkgate {

namespace {

constexpr const char* defaultDecisionOfReload = "vpn";

// The view shares the message's bytes, so it must not be used after the message is gone.
std::string_view asText(const platform::Data& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void AppMessageHandler::handleAppMessage(const platform::Data& message,
                                         const Completion& completion) {
  logger_.info("Received app message: %{public}ld bytes", message.size());

  const std::string_view text = asText(message);
  platform::Expected<ExtensionMessage> decoded = decodeExtensionMessage(text);
  if (!decoded) {
    const std::string& description = decoded.error().localizedDescription;
    logger_.error("Failed to decode IPC message: %{public}s", description);
    // A cut at 200 bytes can split a multi-byte character; the prefix is then not valid UTF-8 and
    // is left out of the log.
    const std::string_view prefix = text.substr(0, std::min(text.size(), rawMessagePrefixBytes));
    if (isValidUtf8(prefix)) logger_.error("Raw message prefix: %{public}s", prefix);
    if (completion) completion(encodeResponse(ExtensionResponse::error(description)));
    return;
  }
  logger_.info("Decoded message type: %{public}s", ExtensionMessage::textValue(decoded->type));

  const std::string answerText = answer(*decoded);
  if (completion) completion(platform::dataFromString(answerText));
}

platform::Data AppMessageHandler::encodeResponse(const ExtensionResponse& response) {
  return platform::dataFromString(encodeJson(response));
}

std::string AppMessageHandler::answer(const ExtensionMessage& message) {
  using MessageType = ExtensionMessage::MessageType;
  // Clearing leaves the switch instead of returning, so the lines after it serve that request
  // alone.
  switch (message.type) {
    case MessageType::getStatus:
      return encodeJson(ExtensionStatus{
          .isActive = true, .ruleCount = static_cast<std::int64_t>(target_.ruleCount())});
    case MessageType::reload:
      return reload(message);
    case MessageType::getActiveApps:
      return activeApps();
    case MessageType::clearActivityLog:
      break;
  }
  target_.clearActivityLog();
  return encodeJson(ExtensionResponse::success());
}

std::string AppMessageHandler::reload(const ExtensionMessage& message) {
  if (!message.rules) {
    // The default stays too: a reload replaces the rules and the default only together.
    logger_.error("Reload message had no rules, keeping existing %{public}ld rules",
                  target_.ruleCount());
    return encodeJson(ExtensionResponse::success());
  }
  // A reload with rules but no default sets "vpn"; it does not keep the default that was in force.
  const std::string defaultDecision = message.defaultAction.value_or(defaultDecisionOfReload);
  const std::size_t oldCount = target_.replaceRulesAndDefault(*message.rules, defaultDecision);
  logger_.info("Reloaded rules via IPC: %{public}ld -> %{public}ld, default: %{public}s", oldCount,
               message.rules->size(), defaultDecision);
  return encodeJson(ExtensionResponse::success());
}

std::string AppMessageHandler::activeApps() {
  ActiveAppsResponse response;
  std::unordered_set<std::string> seen;
  for (std::string& bundleId : target_.newestActivityBundleIds(activeAppsWindow)) {
    // The set takes its own copy before the string is moved out. The first occurrence decides the
    // place: a, b, a is answered as a, b.
    if (seen.insert(bundleId).second) response.bundleIds.push_back(std::move(bundleId));
  }
  return encodeJson(response);
}

}  // namespace forkgate
