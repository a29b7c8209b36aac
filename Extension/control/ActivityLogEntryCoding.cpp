#include "control/ActivityLogEntryCoding.h"

#include <nlohmann/json.hpp>

namespace forkgate {

namespace {

template <class T>
void putIfPresent(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

nlohmann::ordered_json toJson(const ActivityLogEntryIPC& entry) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = entry.id.uuidString();
  object["timestamp"] = entry.timestamp.timeIntervalSinceReferenceDate;
  object["bundleId"] = entry.bundleId;
  object["appName"] = entry.appName;
  object["routingDecision"] = entry.routingDecision;
  putIfPresent(object, "actualRoute", entry.actualRoute);
  putIfPresent(object, "sourceIp", entry.sourceIp);
  putIfPresent(object, "destinationIp", entry.destinationIp);
  putIfPresent(object, "destinationPort", entry.destinationPort);
  putIfPresent(object, "protocolType", entry.protocolType);
  object["isVpnConnected"] = entry.isVpnConnected;
  return object;
}

std::string encodeJson(const ActivityLogEntryIPC& entry) { return compactJsonText(toJson(entry)); }

ActivityLogEntryIPC decodeActivityLogEntry(const nlohmann::json& value, std::string_view path,
                                           DecodingFailure& failure) {
  JsonObjectReader reader(value, std::string(path), failure);
  ActivityLogEntryIPC entry;
  const std::string idText = reader.string("id");
  if (!failure.failed()) {
    if (std::optional<platform::UUID> id = platform::UUID::fromString(idText)) {
      entry.id = *id;
    } else {
      failure.fail(DecodingErrorDataCorrupted, reader.pathOf("id"), "not a valid UUID string");
    }
  }
  entry.timestamp = platform::Date{reader.number("timestamp")};
  entry.bundleId = reader.string("bundleId");
  entry.appName = reader.string("appName");
  entry.routingDecision = reader.string("routingDecision");
  entry.actualRoute = reader.optionalString("actualRoute");
  entry.sourceIp = reader.optionalString("sourceIp");
  entry.destinationIp = reader.optionalString("destinationIp");
  entry.destinationPort = reader.optionalUInt16("destinationPort");
  entry.protocolType = reader.optionalString("protocolType");
  entry.isVpnConnected = reader.boolean("isVpnConnected");
  return entry;
}

platform::Expected<ActivityLogEntryIPC> decodeActivityLogEntryIPC(std::string_view json) {
  platform::Expected<nlohmann::json> document = parseJsonDocument(json);
  if (!document) return document.error();
  DecodingFailure failure;
  ActivityLogEntryIPC entry = decodeActivityLogEntry(*document, "", failure);
  if (failure.failed()) return failure.error();
  return entry;
}

}  // namespace forkgate
