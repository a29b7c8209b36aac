#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/IpcMessages.h"
#include "platform/Data.h"
#include "platform/Log.h"

namespace forkgate {

// What the host application's requests read and change; the proxy provides it.
class AppMessageTarget {
 public:
  virtual ~AppMessageTarget() = default;

  [[nodiscard]] virtual std::size_t ruleCount() const = 0;
  // Replaces the rule map and the default decision as one update, so that no flow sees the new
  // rules beside the old default; answers the number of rules before.
  [[nodiscard]] virtual std::size_t replaceRulesAndDefault(
      const std::map<std::string, std::string>& rules, const std::string& defaultDecision) = 0;
  // The bundle identifiers of the newest `count` activity-log entries (all of them when there
  // are fewer), one per entry.
  [[nodiscard]] virtual std::vector<std::string> newestActivityBundleIds(
      std::size_t count) const = 0;
  // Empties the activity log and removes its file.
  virtual void clearActivityLog() = 0;
};

// The provider message channel: decodes one request, carries it out and answers it.
class AppMessageHandler {
 public:
  using Completion = std::function<void(std::optional<platform::Data>)>;

  // How many of the newest activity-log entries the active-applications answer looks at.
  static constexpr std::size_t activeAppsWindow = 100;
  // How much of an undecodable message its log line shows.
  static constexpr std::size_t rawMessagePrefixBytes = 200;

  AppMessageHandler(const platform::Logger& logger, AppMessageTarget& target)
      : logger_(logger), target_(target) {}

  // The request is carried out also without a completion; with one, it is called exactly once.
  void handleAppMessage(const platform::Data& message, const Completion& completion);

  // Encoding a response cannot fail: text that is not UTF-8 is written with replacement
  // characters.
  static platform::Data encodeResponse(const ExtensionResponse& response);

 private:
  std::string answer(const ExtensionMessage& message);
  std::string reload(const ExtensionMessage& message);
  std::string activeApps();

  const platform::Logger& logger_;
  AppMessageTarget& target_;
};

}  // namespace forkgate
