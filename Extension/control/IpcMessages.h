#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ActivityLogEntryIPC.h"
#include "platform/Error.h"

namespace forkgate {

// A request from the host application.
struct ExtensionMessage {
  enum class MessageType { getStatus, reload, getActiveApps, clearActivityLog };

  MessageType type = MessageType::getStatus;
  std::optional<std::map<std::string, std::string>> rules;
  std::optional<std::string> defaultAction;

  // The text a request carries for its type, e.g. "getStatus".
  [[nodiscard]] static std::string_view textValue(MessageType type);
  // The type whose text is exactly `text`, compared case-sensitively.
  [[nodiscard]] static std::optional<MessageType> messageType(std::string_view text);

  friend bool operator==(const ExtensionMessage&, const ExtensionMessage&) = default;
};

// The generic answer: success, or an error with its message.
class ExtensionResponse {
 public:
  static ExtensionResponse success() { return ExtensionResponse(std::nullopt); }
  static ExtensionResponse error(std::string message) {
    return ExtensionResponse(std::move(message));
  }

  [[nodiscard]] bool isSuccess() const { return !errorMessage_.has_value(); }
  // The message of an error; absent for success.
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }

  friend bool operator==(const ExtensionResponse&, const ExtensionResponse&) = default;

 private:
  explicit ExtensionResponse(std::optional<std::string> errorMessage)
      : errorMessage_(std::move(errorMessage)) {}

  std::optional<std::string> errorMessage_;
};

// The answer to a status request.
struct ExtensionStatus {
  bool isActive = false;
  std::int64_t ruleCount = 0;

  friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};

// The answer to an active-applications request.
struct ActiveAppsResponse {
  std::vector<std::string> bundleIds;

  friend bool operator==(const ActiveAppsResponse&, const ActiveAppsResponse&) = default;
};

// The activity-log file's document, entries oldest first.
struct ActivityLogResponseIPC {
  std::vector<ActivityLogEntryIPC> entries;
};

// Compact JSON, keys in declaration order, absent optionals left out.
std::string encodeJson(const ExtensionMessage& message);
std::string encodeJson(const ExtensionResponse& response);
std::string encodeJson(const ExtensionStatus& status);
std::string encodeJson(const ActiveAppsResponse& response);
std::string encodeJson(const ActivityLogResponseIPC& response);

// Strict decoding; the error's localized description names the offending key. For an
// ExtensionResponse with neither or both of "success" and "error" the description is exactly
// "Invalid number of keys found, expected one.".
platform::Expected<ExtensionMessage> decodeExtensionMessage(std::string_view json);
platform::Expected<ExtensionResponse> decodeExtensionResponse(std::string_view json);
platform::Expected<ExtensionStatus> decodeExtensionStatus(std::string_view json);
platform::Expected<ActiveAppsResponse> decodeActiveAppsResponse(std::string_view json);
platform::Expected<ActivityLogResponseIPC> decodeActivityLogResponseIPC(std::string_view json);

}  // namespace forkgate
