/*
 * Turns activity-log records into JSON text and back. Encoding appends piece by piece to the
 * caller's string and asks the JSON library just for the timestamp and for text that needs
 * escaping. Decoding pulls the members out through a JsonObjectReader that reports into a
 * DecodingFailure, so a record means something only after that failure has been checked.
 */
#include "control/ActivityLogEntryCoding.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace forkgate {

namespace {

// Text that JSON carries as it is: printable ASCII other than the quote and the backslash.
bool needsNoEscaping(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed or not: signed they are negative and below
  // 0x20, unsigned they are above 0x7f. Empty text passes and is written as two quotes.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

void appendString(std::string& out, std::string_view text) {
  if (needsNoEscaping(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Escapes, other scripts and text that is not UTF-8 take the JSON library's way.
  out += compactJsonText(nlohmann::ordered_json(std::string(text)));
}

// The key is written without escaping, so it has to be plain text such as the literals used below.
// Each member but the first brings its own leading comma.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void appendMember(std::string& out, std::string_view key, std::string_view text) {
  appendKey(out, key);
  appendString(out, text);
}

// An absent value writes neither key nor comma, so the object stays well formed whichever
// optionals are missing.
void appendOptionalMember(std::string& out, std::string_view key,
                          const std::optional<std::string>& text) {
  if (text) appendMember(out, key, *text);
}

}  // namespace

// Adds to `out` without clearing it, which lets a caller build a whole array of records in one
// string.
void appendJson(std::string& out, const ActivityLogEntryIPC& entry) {
  out += '{';
  appendKey(out, "id", /*first=*/true);
  appendString(out, entry.id.uuidString());
  appendKey(out, "timestamp");
  // The library's shortest form of a double, so the text is the one it would write.
  out += compactJsonText(nlohmann::ordered_json(entry.timestamp.timeIntervalSinceReferenceDate));
  appendMember(out, "bundleId", entry.bundleId);
  appendMember(out, "appName", entry.appName);
  appendMember(out, "routingDecision", entry.routingDecision);
  appendOptionalMember(out, "actualRoute", entry.actualRoute);
  appendOptionalMember(out, "sourceIp", entry.sourceIp);
  appendOptionalMember(out, "destinationIp", entry.destinationIp);
  if (entry.destinationPort) {
    appendKey(out, "destinationPort");
    out += std::to_string(*entry.destinationPort);
  }
  appendOptionalMember(out, "protocolType", entry.protocolType);
  appendKey(out, "isVpnConnected");
  out += entry.isVpnConnected ? "true" : "false";
  out += '}';
}

std::string encodeJson(const ActivityLogEntryIPC& entry) {
  std::string text;
  appendJson(text, entry);
  return text;
}

ActivityLogEntryIPC decodeActivityLogEntry(const nlohmann::json& value, std::string_view path,
                                           DecodingFailure& failure) {
  JsonObjectReader reader(value, std::string(path), failure);
  ActivityLogEntryIPC entry;
  const std::string idText = reader.string("id");
  // After a failed read there is no text worth parsing as a UUID, and the failure already holds
  // the reason.
  if (!failure.failed()) {
    if (std::optional<platform::UUID> id = platform::UUID::fromString(idText)) {
      entry.id = *id;
    } else {
      failure.fail(DecodingErrorDataCorrupted, reader.pathOf("id"), "not a valid UUID string");
    }
  }
  // The remaining members are read with no check in between; one look at `failure` at the end
  // decides about the whole record.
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
