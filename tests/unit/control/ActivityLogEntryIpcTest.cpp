/*
 * Checks the JSON form of a single activity log record in both directions. Records based on
 * fullEntry() are altered and passed to encodeJson, whose text is compared with literal documents
 * and with text built through the JSON library. Documents based on fullEntryJson() are edited,
 * dumped and passed to decodeActivityLogEntryIPC, which must give either the expected fields or an
 * error with a set code and description. Because the encoder is compared as text, key order and
 * the spelling of numbers are fixed here too, not just the values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "control/ActivityLogEntryCoding.h"
#include "core/ActivityLogEntryIPC.h"
#include "unit/control/RecordTestSupport.h"

namespace forkgate {
namespace {

using nlohmann::json;

TEST(ActivityLogEntryEncoding, AbsentOptionalsLeaveOnlyTheSixRequiredKeys) {
  // The full record has eleven keys. Clearing the five optionals leaves six, which shows that an
  // absent value is left out rather than written as null.
  ActivityLogEntryIPC entry = fullEntry();
  entry.actualRoute.reset();
  entry.sourceIp.reset();
  entry.destinationIp.reset();
  entry.destinationPort.reset();
  entry.protocolType.reset();
  EXPECT_EQ(keysOf(json::parse(encodeJson(entry))),
            (std::set<std::string>{"id", "timestamp", "bundleId", "appName", "routingDecision",
                                   "isVpnConnected"}));
}

TEST(ActivityLogEntryEncoding, WritesEveryFieldInItsJsonForm) {
  const json expected = {
      {"id", "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF"},
      {"timestamp", 787654321.25},
      {"bundleId", "com.apple.Safari"},
      {"appName", "Safari"},
      {"routingDecision", "direct"},
      {"actualRoute", "direct"},
      {"sourceIp", "192.168.1.20"},
      {"destinationIp", "example.com"},
      {"destinationPort", 443},
      {"protocolType", "tcp"},
      {"isVpnConnected", true},
  };
  const std::string text = encodeJson(fullEntry());
  // This comparison ignores key order, since the default json type keeps its keys sorted.
  EXPECT_EQ(json::parse(text), expected);
  std::vector<std::string> order;
  // Order needs a second parse: ordered_json keeps keys as they stand in the text, so the list
  // below fails if the encoder moves a field.
  const nlohmann::ordered_json inEncodedOrder = nlohmann::ordered_json::parse(text);
  for (const auto& item : inEncodedOrder.items()) order.push_back(item.key());
  EXPECT_EQ(order,
            (std::vector<std::string>{"id", "timestamp", "bundleId", "appName", "routingDecision",
                                      "actualRoute", "sourceIp", "destinationIp", "destinationPort",
                                      "protocolType", "isVpnConnected"}));
}

// The text the JSON library writes for the record's tree, which the encoder writes directly.
std::string libraryText(const ActivityLogEntryIPC& entry) {
  // An ordered object is needed because the result is compared as text; the default type would
  // write the keys alphabetically. The assignments below must therefore follow the encoder's field
  // order.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = entry.id.uuidString();
  object["timestamp"] = entry.timestamp.timeIntervalSinceReferenceDate;
  object["bundleId"] = entry.bundleId;
  object["appName"] = entry.appName;
  object["routingDecision"] = entry.routingDecision;
  // Tests presence, not value, so a port of 0 is still written while an absent one adds no key.
  if (entry.actualRoute) object["actualRoute"] = *entry.actualRoute;
  if (entry.sourceIp) object["sourceIp"] = *entry.sourceIp;
  if (entry.destinationIp) object["destinationIp"] = *entry.destinationIp;
  if (entry.destinationPort) object["destinationPort"] = *entry.destinationPort;
  if (entry.protocolType) object["protocolType"] = *entry.protocolType;
  object["isVpnConnected"] = entry.isVpnConnected;
  return compactJsonText(object);
}

TEST(ActivityLogEntryEncoding, WritesTheTextTheJsonLibraryWrites) {
  // Covers plain text, the characters JSON must escape, control bytes, two- and three-byte UTF-8
  // and malformed UTF-8; "cut \xc3" ends on a lead byte without its continuation. The test asks
  // only that both writers produce the same text, whatever that text is.
  const std::string texts[] = {
      "",         "plain.text-1_2~", "quote\"inside", "back\\slash",  "line\nbreak\ttab",
      "\x01\x1f", "del\x7f",         "caf\xc3\xa9",   "\xe2\x82\xac", "not utf-8 \xff\xfe",
      "cut \xc3", "/slash/",
  };
  // Picks values whose spelling could differ between writers: whole numbers, a negative, a
  // fraction with no exact binary form and magnitudes where a writer may turn to an exponent.
  const double timestamps[] = {0, -1.5, 787654321.25, 800000000.0, 1e21, 0.1, -63114076800.0};
  for (const std::string& textValue : texts) {
    SCOPED_TRACE(testing::PrintToString(textValue));
    ActivityLogEntryIPC entry = fullEntry();
    entry.bundleId = textValue;
    entry.appName = textValue;
    entry.destinationIp = textValue;
    EXPECT_EQ(encodeJson(entry), libraryText(entry));
  }
  for (double timestamp : timestamps) {
    SCOPED_TRACE(timestamp);
    ActivityLogEntryIPC entry = fullEntry();
    entry.timestamp = platform::Date{timestamp};
    // Zero and false go along with each timestamp, so a writer that took them for missing would
    // differ from the library text.
    entry.destinationPort = 0;
    entry.isVpnConnected = false;
    EXPECT_EQ(encodeJson(entry), libraryText(entry));
  }
  // With four optionals gone and the highest port kept, the separators around the gaps must still
  // come out right.
  ActivityLogEntryIPC bare = fullEntry();
  bare.actualRoute.reset();
  bare.sourceIp.reset();
  bare.destinationIp.reset();
  bare.destinationPort = 65535;
  bare.protocolType.reset();
  EXPECT_EQ(encodeJson(bare), libraryText(bare));
}

TEST(ActivityLogEntryEncoding, OnlyTheAbsentOptionalIsLeftOut) {
  ActivityLogEntryIPC entry = fullEntry();
  entry.sourceIp.reset();
  const json encoded = json::parse(encodeJson(entry));
  EXPECT_FALSE(encoded.contains("sourceIp"));
  // Eleven keys less the one removed.
  EXPECT_EQ(encoded.size(), 10u);
}

TEST(ActivityLogEntryEncoding, PortZeroIsWrittenAsTheIntegerZero) {
  ActivityLogEntryIPC entry = fullEntry();
  entry.destinationPort = 0;
  const json encoded = json::parse(encodeJson(entry));
  ASSERT_TRUE(encoded.contains("destinationPort"));
  // The type is checked on its own because the library's equality treats 0 and 0.0 as equal; the
  // comparison below would let a floating-point zero through.
  EXPECT_TRUE(encoded["destinationPort"].is_number_integer());
  EXPECT_EQ(encoded["destinationPort"], 0);
}

TEST(ActivityLogEntryEncoding, TimestampsAreNumbersThatRoundTripExactly) {
  // The last value is 1970-01-01 counted from 2001, a large negative. The comparison is exact,
  // without a tolerance, so the encoder must write enough digits to restore the same double;
  // 787654321.123456 fails if it is shortened.
  for (double seconds : {0.0, -1.5, 1.0, 787654321.123456, 1e9, -978307200.0}) {
    ActivityLogEntryIPC entry = fullEntry();
    entry.timestamp = platform::Date{seconds};
    const json encoded = json::parse(encodeJson(entry));
    ASSERT_TRUE(encoded["timestamp"].is_number()) << seconds;
    EXPECT_EQ(encoded["timestamp"].get<double>(), seconds);
  }
}

TEST(ActivityLogEntryDecoding, EncodedRecordsDecodeToTheSameFields) {
  // The second record combines the values most easily confused with each other: an absent
  // optional, a port that is present but 0, and false.
  ActivityLogEntryIPC sparse = fullEntry();
  sparse.sourceIp.reset();
  sparse.destinationPort = 0;
  sparse.isVpnConnected = false;
  for (const ActivityLogEntryIPC& entry : {fullEntry(), sparse}) {
    platform::Expected<ActivityLogEntryIPC> decoded = decodeActivityLogEntryIPC(encodeJson(entry));
    ASSERT_TRUE(decoded) << decoded.error().localizedDescription;
    expectSameEntry(*decoded, entry);
  }
}

TEST(ActivityLogEntryDecoding, TimestampZeroIsTheStartOf2001) {
  json document = fullEntryJson();
  // Written as an integer, so this also shows that a timestamp needs no decimal point.
  document["timestamp"] = 0;
  platform::Expected<ActivityLogEntryIPC> decoded = decodeActivityLogEntryIPC(document.dump());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->timestamp.timeIntervalSinceReferenceDate, 0.0);
  // From 1970 to 2001 there are 31 years with 8 leap days, 11323 days of 86400 seconds, which
  // makes 978307200.
  EXPECT_EQ(decoded->timestamp.timeIntervalSince1970(), 978307200.0);
}

TEST(ActivityLogEntryDecoding, AcceptsLenientFormsOfValidDocuments) {
  // Each case edits a fresh valid document and then checks the one thing the edit should affect,
  // so the cases don't depend on their order.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::function<void(const ActivityLogEntryIPC&)> check;
  };
  const Case cases[] = {
      {"null optional is absent", [](json& d) { d["sourceIp"] = nullptr; },
       [](const ActivityLogEntryIPC& e) { EXPECT_FALSE(e.sourceIp.has_value()); }},
      {"missing optional is absent", [](json& d) { d.erase("protocolType"); },
       [](const ActivityLogEntryIPC& e) { EXPECT_FALSE(e.protocolType.has_value()); }},
      {"lower-case UUID", [](json& d) { d["id"] = "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"; },
       [](const ActivityLogEntryIPC& e) { EXPECT_EQ(e.id, fullEntry().id); }},
      {"integral timestamp", [](json& d) { d["timestamp"] = 12; },
       [](const ActivityLogEntryIPC& e) {
         EXPECT_EQ(e.timestamp.timeIntervalSinceReferenceDate, 12);
       }},
      {"highest port", [](json& d) { d["destinationPort"] = 65535; },
       [](const ActivityLogEntryIPC& e) { EXPECT_EQ(e.destinationPort, 65535); }},
      {"unknown keys are ignored",
       [](json& d) {
         // The braces build the JSON array [1,2], so the ignored value is a nested one and not
         // just a scalar.
         d["extra"] = {1, 2};
       },
       [](const ActivityLogEntryIPC& e) { expectSameEntry(e, fullEntry()); }},
      {"any routing text", [](json& d) { d["routingDecision"] = "anything"; },
       [](const ActivityLogEntryIPC& e) { EXPECT_EQ(e.routingDecision, "anything"); }},
  };
  for (const Case& c : cases) {
    json document = fullEntryJson();
    c.change(document);
    platform::Expected<ActivityLogEntryIPC> decoded = decodeActivityLogEntryIPC(document.dump());
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().localizedDescription;
    c.check(*decoded);
  }
}

TEST(ActivityLogEntryDecoding, FailsNamingTheOffendingKey) {
  // The description is compared in full, since it names the key and the expected type; the code
  // alone would not tell two mismatches apart.
  struct Case {
    std::function<void(json&)> change;
    long code;
    const char* description;
  };
  // Types are not converted into one another: 1 is no boolean, true is no number, and 443.0 is
  // refused as a port because it is dumped with its decimal point. Ports outside 0...65535 count
  // as a type mismatch, not as corrupt data. The bad UUID differs from the valid one only in its
  // last character, G, which is no hex digit. The last case wraps the whole document in an array,
  // so its description names no key.
  const Case cases[] = {
      {[](json& d) { d.erase("isVpnConnected"); }, DecodingErrorKeyNotFound,
       "keyNotFound: \"isVpnConnected\""},
      {[](json& d) { d.erase("id"); }, DecodingErrorKeyNotFound, "keyNotFound: \"id\""},
      {[](json& d) { d["bundleId"] = nullptr; }, DecodingErrorValueNotFound,
       "valueNotFound at \"bundleId\": found null"},
      {[](json& d) { d["appName"] = 5; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"appName\": expected string"},
      {[](json& d) { d["id"] = "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAG"; },
       DecodingErrorDataCorrupted, "dataCorrupted at \"id\": not a valid UUID string"},
      {[](json& d) { d["id"] = 7; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"id\": expected string"},
      {[](json& d) { d["timestamp"] = "2001-01-01T00:00:00Z"; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"timestamp\": expected number"},
      {[](json& d) { d["timestamp"] = true; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"timestamp\": expected number"},
      {[](json& d) { d["isVpnConnected"] = 1; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"isVpnConnected\": expected boolean"},
      {[](json& d) { d["actualRoute"] = false; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"actualRoute\": expected string"},
      {[](json& d) { d["destinationPort"] = 443.0; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"destinationPort\": expected integer 0...65535"},
      {[](json& d) { d["destinationPort"] = 65536; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"destinationPort\": expected integer 0...65535"},
      {[](json& d) { d["destinationPort"] = -1; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"destinationPort\": expected integer 0...65535"},
      {[](json& d) { d["destinationPort"] = "443"; }, DecodingErrorTypeMismatch,
       "typeMismatch at \"destinationPort\": expected integer 0...65535"},
      {[](json& d) { d = json::array({d}); }, DecodingErrorTypeMismatch,
       "typeMismatch: expected object"},
  };
  for (const Case& c : cases) {
    json document = fullEntryJson();
    // The edit is made on a new copy, so exactly one thing is wrong in each document.
    c.change(document);
    expectDecodingError(decodeActivityLogEntryIPC(document.dump()), c.code, c.description);
  }
}

TEST(ActivityLogEntryDecoding, TextThatIsNotJsonIsCorruptData) {
  // In turn: no text, an unclosed object, a key without a value, a second document after the
  // first, and a byte that cannot begin UTF-8. They share one description, with no key in it,
  // because parsing fails before a field is looked at.
  for (const char* text : {"", "{", "{\"id\":}", "{} {}", "\xff"}) {
    expectDecodingError(decodeActivityLogEntryIPC(text), DecodingErrorDataCorrupted,
                        "dataCorrupted: The given data was not valid JSON.");
  }
}

TEST(ActivityLogEntryAppName, IsTheTextAfterTheLastDot) {
  struct Case {
    const char* bundleId;
    const char* appName;
  };
  // Without a dot the whole identifier is the name, and a dot at the end leaves an empty name
  // rather than falling back to "apple".
  for (const Case& c : {Case{"com.apple.Safari", "Safari"}, Case{"Safari", "Safari"},
                        Case{"com.apple.", ""}, Case{"", ""}, Case{".x", "x"}}) {
    EXPECT_EQ(ActivityLogEntryIPC::appNameFor(c.bundleId), c.appName) << c.bundleId;
  }
}

}  // namespace
}  // namespace forkgate
