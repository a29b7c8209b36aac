/*
 * Holds both directions of the messages exchanged with the host application. Each decode function
 * passes its read function to decodeDocument(), which parses the text, runs the reader and returns
 * either the value or the first stage's error that stopped it. The read functions share one
 * DecodingFailure with the readers they create and may return placeholders once it is set. The
 * encoders build an ordered document, except for the activity log, whose records are appended
 * directly as text.
 */
#include "control/IpcMessages.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/ActivityLogEntryCoding.h"
#include "control/JsonCoding.h"

namespace forkgate {

namespace {

using MessageType = ExtensionMessage::MessageType;

// Both directions of the mapping search this one table, so they cannot disagree. A new message
// type needs a row here and a larger array size; without a row its text is empty and its name is
// refused.
constexpr std::array<std::pair<MessageType, std::string_view>, 4> kMessageTypeTexts = {{
    {MessageType::getStatus, "getStatus"},
    {MessageType::reload, "reload"},
    {MessageType::getActiveApps, "getActiveApps"},
    {MessageType::clearActivityLog, "clearActivityLog"},
}};

// Parses `json` and, when it is a JSON document, decodes it with `decode`, which reports into
// the failure it is given.
template <class T, class Decode>
platform::Expected<T> decodeDocument(std::string_view json, Decode decode) {
  platform::Expected<nlohmann::json> document = parseJsonDocument(json);
  if (!document) return document.error();
  DecodingFailure failure;
  // The value is built even when decoding fails and is dropped on the next line, which is why the
  // read functions need not clean up half-filled results.
  T value = decode(*document, failure);
  if (failure.failed()) return failure.error();
  return value;
}

// An array member's elements, each read by `decodeElement` at its own path.
template <class T, class DecodeElement>
std::vector<T> decodeArray(JsonObjectReader& reader, std::string_view key,
                           DecodeElement decodeElement) {
  std::vector<T> elements;
  const nlohmann::json* array = reader.member(key);
  // A null pointer means there is no array to read, and the list stays empty.
  if (array == nullptr) return elements;
  const std::string path = reader.pathOf(key);
  if (!array->is_array()) {
    reader.failure().fail(DecodingErrorTypeMismatch, path, "expected array");
    return elements;
  }
  elements.reserve(array->size());
  // The loop ends at the first failure. If the element at index 2 is bad, its placeholder is still
  // added, then nothing after it is read; the list is discarded with the failure.
  for (std::size_t index = 0; index < array->size() && !reader.failure().failed(); ++index) {
    elements.push_back(decodeElement((*array)[index], elementPath(path, index)));
  }
  return elements;
}

ExtensionMessage readExtensionMessage(const nlohmann::json& document, DecodingFailure& failure) {
  JsonObjectReader reader(document, "", failure);
  ExtensionMessage message;
  const std::string typeText = reader.string("type");
  // The text is looked up just when it was read, so a failed read is not followed by a complaint
  // about an unknown type.
  if (!failure.failed()) {
    if (std::optional<MessageType> type = ExtensionMessage::messageType(typeText)) {
      message.type = *type;
    } else {
      failure.fail(DecodingErrorDataCorrupted, reader.pathOf("type"),
                   "not a MessageType text value");
    }
  }
  // Absent rules and an empty object differ: the first leaves `rules` unset and makes a reload
  // keep what it has, the second gives an empty map and replaces the rules with none.
  if (const nlohmann::json* rules = reader.optionalMember("rules")) {
    if (!rules->is_object()) {
      failure.fail(DecodingErrorTypeMismatch, reader.pathOf("rules"), "expected object");
    } else {
      std::map<std::string, std::string> decoded;
      for (const auto& [bundleId, decision] : rules->items()) {
        // The bundle identifier becomes part of the path, so an error names the rule whose
        // decision is not acceptable.
        decoded[bundleId] =
            decodeJsonString(decision, memberPath(reader.pathOf("rules"), bundleId), failure);
      }
      message.rules = std::move(decoded);
    }
  }
  message.defaultAction = reader.optionalString("defaultAction");
  return message;
}

// A response is an object with either "success" or "error" as its key. The success values returned
// after a failure are placeholders that decodeDocument() drops.
ExtensionResponse readExtensionResponse(const nlohmann::json& document, DecodingFailure& failure) {
  JsonObjectReader reader(document, "", failure);
  // The lookups below need an object, so nothing more is read once the reader has refused the
  // document.
  if (failure.failed()) return ExtensionResponse::success();
  const bool hasSuccess = reader.contains("success");
  // Equal answers cover both bad shapes in one test: both keys present, or neither.
  if (hasSuccess == reader.contains("error")) {
    failure.failWithDescription(DecodingErrorTypeMismatch,
                                "Invalid number of keys found, expected one.");
    return ExtensionResponse::success();
  }
  if (hasSuccess) {
    // The payload's members are ignored; it only has to be an object.
    JsonObjectReader payload(*document.find("success"), "success", failure);
    return ExtensionResponse::success();
  }
  JsonObjectReader payload(*document.find("error"), "error", failure);
  // The error text sits under "_0", the same key encodeJson() writes it with.
  return ExtensionResponse::error(payload.string("_0"));
}

ExtensionStatus readExtensionStatus(const nlohmann::json& document, DecodingFailure& failure) {
  JsonObjectReader reader(document, "", failure);
  ExtensionStatus status;
  status.isActive = reader.boolean("isActive");
  status.ruleCount = reader.int64("ruleCount");
  return status;
}

ActiveAppsResponse readActiveAppsResponse(const nlohmann::json& document,
                                          DecodingFailure& failure) {
  JsonObjectReader reader(document, "", failure);
  ActiveAppsResponse response;
  response.bundleIds = decodeArray<std::string>(
      reader, "bundleIds", [&failure](const nlohmann::json& element, const std::string& path) {
        return decodeJsonString(element, path, failure);
      });
  return response;
}

ActivityLogResponseIPC readActivityLogResponse(const nlohmann::json& document,
                                               DecodingFailure& failure) {
  JsonObjectReader reader(document, "", failure);
  ActivityLogResponseIPC response;
  // Every element reports under its own path below "entries", so one bad record among hundreds can
  // be found from the error.
  response.entries = decodeArray<ActivityLogEntryIPC>(
      reader, "entries", [&failure](const nlohmann::json& element, const std::string& path) {
        return decodeActivityLogEntry(element, path, failure);
      });
  return response;
}

}  // namespace

std::string_view ExtensionMessage::textValue(MessageType type) {
  for (const auto& [candidate, text] : kMessageTypeTexts) {
    if (candidate == type) return text;
  }
  return {};
}

// The match is exact, including case; for text outside the table readExtensionMessage() reports
// corrupted data.
std::optional<MessageType> ExtensionMessage::messageType(std::string_view text) {
  for (const auto& [type, candidate] : kMessageTypeTexts) {
    if (candidate == text) return type;
  }
  return std::nullopt;
}

std::string encodeJson(const ExtensionMessage& message) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["type"] = ExtensionMessage::textValue(message.type);
  if (message.rules) {
    nlohmann::ordered_json rules = nlohmann::ordered_json::object();
    // The map is walked in key order and the ordered document keeps that order, so equal rules
    // give equal text.
    for (const auto& [bundleId, decision] : *message.rules) rules[bundleId] = decision;
    object["rules"] = std::move(rules);
  }
  if (message.defaultAction) object["defaultAction"] = *message.defaultAction;
  return compactJsonText(object);
}

std::string encodeJson(const ExtensionResponse& response) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (response.isSuccess()) {
    // Success carries no data but is still written with a payload, as {"success":{}}, because the
    // reader expects an object there.
    object["success"] = nlohmann::ordered_json::object();
  } else {
    // The message may be dereferenced here since this branch handles responses that are not a
    // success. The nested braces make an object with one member: {"error":{"_0":"text"}}.
    object["error"] = {{"_0", *response.errorMessage()}};
  }
  return compactJsonText(object);
}

std::string encodeJson(const ExtensionStatus& status) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["isActive"] = status.isActive;
  object["ruleCount"] = status.ruleCount;
  return compactJsonText(object);
}

std::string encodeJson(const ActiveAppsResponse& response) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["bundleIds"] = response.bundleIds;
  return compactJsonText(object);
}

// Commas go before each record but the first, so no trailing one has to be removed; an empty log
// gives {"entries":[]}. The result is also the content of the activity-log file.
std::string encodeJson(const ActivityLogResponseIPC& response) {
  std::string text = "{\"entries\":[";
  for (std::size_t index = 0; index < response.entries.size(); ++index) {
    if (index != 0) text += ',';
    appendJson(text, response.entries[index]);
  }
  text += "]}";
  return text;
}

platform::Expected<ExtensionMessage> decodeExtensionMessage(std::string_view json) {
  return decodeDocument<ExtensionMessage>(json, readExtensionMessage);
}

platform::Expected<ExtensionResponse> decodeExtensionResponse(std::string_view json) {
  return decodeDocument<ExtensionResponse>(json, readExtensionResponse);
}

platform::Expected<ExtensionStatus> decodeExtensionStatus(std::string_view json) {
  return decodeDocument<ExtensionStatus>(json, readExtensionStatus);
}

platform::Expected<ActiveAppsResponse> decodeActiveAppsResponse(std::string_view json) {
  return decodeDocument<ActiveAppsResponse>(json, readActiveAppsResponse);
}

// Accepts the text of the activity-log file as well, as it is written by the encoder above. One
// bad record fails the whole document; no partial list is returned.
platform::Expected<ActivityLogResponseIPC> decodeActivityLogResponseIPC(std::string_view json) {
  return decodeDocument<ActivityLogResponseIPC>(json, readActivityLogResponse);
}

}  // namespace forkgate
