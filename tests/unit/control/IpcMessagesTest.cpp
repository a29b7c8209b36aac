/*
 * Pins the JSON form of the control messages in both directions. Most tests walk a table of texts:
 * good ones are decoded, checked for success and only then dereferenced, while bad ones go through
 * expectDecodingError, which compares domain, code and the exact description. Encoded output is
 * mostly parsed again before comparison, so key order does not matter, and raw text is compared
 * only where the output is short and fixed. Many values are also encoded and decoded again to show
 * that nothing is lost.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "control/IpcMessages.h"
#include "unit/control/RecordTestSupport.h"

namespace forkgate {
namespace {

using nlohmann::json;
using MessageType = ExtensionMessage::MessageType;
using Rules = std::map<std::string, std::string>;

// Expected both when no known case key is present and when two are. Unlike the other mismatch
// texts it carries no path.
constexpr const char* kInvalidKeyCount = "Invalid number of keys found, expected one.";

TEST(ExtensionMessageDecoding, ReadsTypesAndOptionalFields) {
  struct Case {
    const char* text;
    ExtensionMessage expected;
  };
  // An absent key and a null one both read as nullopt, but an empty rules object reads as an
  // engaged, empty map, so callers can tell "no rules given" from "rules given, none in it".
  // Unknown keys such as "other" are skipped whatever their value.
  const Case cases[] = {
      {R"({"type":"getStatus"})", {MessageType::getStatus, std::nullopt, std::nullopt}},
      {R"({"type":"getStatus","rules":null})",
       {MessageType::getStatus, std::nullopt, std::nullopt}},
      {R"({"type":"getActiveApps","defaultAction":null,"other":[1]})",
       {MessageType::getActiveApps, std::nullopt, std::nullopt}},
      {R"({"type":"clearActivityLog"})",
       {MessageType::clearActivityLog, std::nullopt, std::nullopt}},
      {R"({"type":"reload","rules":{}})", {MessageType::reload, Rules{}, std::nullopt}},
      {R"({"rules":{"com.a":"vpn","com.b":"other"},"defaultAction":"direct","type":"reload"})",
       {MessageType::reload, Rules{{"com.a", "vpn"}, {"com.b", "other"}}, "direct"}},
  };
  for (const Case& c : cases) {
    platform::Expected<ExtensionMessage> decoded = decodeExtensionMessage(c.text);
    // The error text is only evaluated when the assertion fails, which is the one case where an
    // error exists to read.
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().localizedDescription;
    EXPECT_EQ(*decoded, c.expected) << c.text;
  }
}

// One bad value inside rules rejects the message even when its type and the other rules are good.
// The path joins keys with dots and does not escape dots within a key: rule "com.b" under "rules"
// is reported as "rules.com.b".
TEST(ExtensionMessageDecoding, FailsAsAWholeNamingTheKey) {
  struct Case {
    const char* text;
    long code;
    const char* description;
  };
  // The required type key separates three failures: missing gives keyNotFound, null gives
  // valueNotFound, and a string that is not an exact, case-sensitive name gives dataCorrupted.
  // Text that is not valid JSON, including the empty string and trailing characters after a
  // complete object, fails without naming a key.
  const Case cases[] = {
      {R"({"type":"GetStatus"})", DecodingErrorDataCorrupted,
       "dataCorrupted at \"type\": not a MessageType text value"},
      {R"({"type":"getstatus"})", DecodingErrorDataCorrupted,
       "dataCorrupted at \"type\": not a MessageType text value"},
      {R"({"type":"status"})", DecodingErrorDataCorrupted,
       "dataCorrupted at \"type\": not a MessageType text value"},
      {R"({"type":1})", DecodingErrorTypeMismatch, "typeMismatch at \"type\": expected string"},
      {R"({"type":null})", DecodingErrorValueNotFound, "valueNotFound at \"type\": found null"},
      {R"({"rules":{}})", DecodingErrorKeyNotFound, "keyNotFound: \"type\""},
      {R"({"type":"reload","rules":{"com.a":"vpn","com.b":1}})", DecodingErrorTypeMismatch,
       "typeMismatch at \"rules.com.b\": expected string"},
      {R"({"type":"reload","rules":["com.a"]})", DecodingErrorTypeMismatch,
       "typeMismatch at \"rules\": expected object"},
      {R"({"type":"reload","rules":{},"defaultAction":1})", DecodingErrorTypeMismatch,
       "typeMismatch at \"defaultAction\": expected string"},
      {R"("getStatus")", DecodingErrorTypeMismatch, "typeMismatch: expected object"},
      {"", DecodingErrorDataCorrupted, "dataCorrupted: The given data was not valid JSON."},
      {R"({"type":"getStatus"}x)", DecodingErrorDataCorrupted,
       "dataCorrupted: The given data was not valid JSON."},
  };
  for (const Case& c : cases) {
    expectDecodingError(decodeExtensionMessage(c.text), c.code, c.description);
  }
}

TEST(ExtensionMessageEncoding, LeavesOutAbsentOptionalsAndRoundTrips) {
  struct Case {
    ExtensionMessage message;
    json expected;
  };
  // An absent optional must leave its key out, since a written null would make the comparison
  // fail. The last row has defaultAction without rules, showing that each is left out
  // independently. An empty map is still written, and json::object() is spelled out because empty
  // braces alone would not make an object.
  const Case cases[] = {
      {{MessageType::getStatus, std::nullopt, std::nullopt}, {{"type", "getStatus"}}},
      {{MessageType::reload, Rules{}, std::nullopt},
       {{"type", "reload"}, {"rules", json::object()}}},
      {{MessageType::reload, Rules{{"com.a", "block"}}, "vpn"},
       {{"type", "reload"}, {"rules", {{"com.a", "block"}}}, {"defaultAction", "vpn"}}},
      {{MessageType::clearActivityLog, std::nullopt, "direct"},
       {{"type", "clearActivityLog"}, {"defaultAction", "direct"}}},
  };
  for (const Case& c : cases) {
    const std::string text = encodeJson(c.message);
    EXPECT_EQ(json::parse(text), c.expected) << text;
    // Decodes the text just produced, so a key left out has to come back as nullopt and the empty
    // map as an engaged one.
    platform::Expected<ExtensionMessage> decoded = decodeExtensionMessage(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, c.message) << text;
  }
}

TEST(ExtensionMessageType, TextValuesAreTheCaseNames) {
  // Checks the mapping both ways for each pair, so a name changed in only one direction is caught.
  for (auto [type, text] :
       {std::pair{MessageType::getStatus, "getStatus"}, std::pair{MessageType::reload, "reload"},
        std::pair{MessageType::getActiveApps, "getActiveApps"},
        std::pair{MessageType::clearActivityLog, "clearActivityLog"}}) {
    EXPECT_EQ(ExtensionMessage::textValue(type), text);
    EXPECT_EQ(ExtensionMessage::messageType(text), type);
  }
  // Differs from "reload" in the case of one letter, which is enough to give no value.
  EXPECT_EQ(ExtensionMessage::messageType("Reload"), std::nullopt);
}

// The first two comparisons are on raw text, so they also fix the absence of whitespace. The
// message of an error sits under the key "_0" of an inner object.
TEST(ExtensionResponseEncoding, IsExactlyTheCaseObject) {
  EXPECT_EQ(encodeJson(ExtensionResponse::success()), R"({"success":{}})");
  EXPECT_EQ(encodeJson(ExtensionResponse::error("x")), R"({"error":{"_0":"x"}})");
  // Parsed before comparing, so the test requires the quotes and newline to survive but does not
  // prescribe how they are escaped.
  EXPECT_EQ(json::parse(encodeJson(ExtensionResponse::error("say \"no\"\n"))),
            json({{"error", {{"_0", "say \"no\"\n"}}}}));
}

TEST(ExtensionResponseDecoding, ReadsExactlyOneCase) {
  struct Case {
    const char* text;
    ExtensionResponse expected;
  };
  // Only recognised case keys count towards "exactly one", so a second, unknown key does no harm.
  // What the success object contains is ignored, as is anything beside "_0" in the error object,
  // and an empty error message is a valid one.
  const Case cases[] = {
      {R"({"success":{}})", ExtensionResponse::success()},
      {R"({"success":{},"other":1})", ExtensionResponse::success()},
      {R"({"success":{"ignored":true}})", ExtensionResponse::success()},
      {R"({"error":{"_0":"x"}})", ExtensionResponse::error("x")},
      {R"({"error":{"_0":"","_1":2},"x":null})", ExtensionResponse::error("")},
  };
  for (const Case& c : cases) {
    platform::Expected<ExtensionResponse> decoded = decodeExtensionResponse(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().localizedDescription;
    EXPECT_EQ(*decoded, c.expected) << c.text;
  }
  for (const ExtensionResponse& response :
       {ExtensionResponse::success(), ExtensionResponse::error("failed: \"a\"")}) {
    EXPECT_EQ(*decodeExtensionResponse(encodeJson(response)), response);
  }
}

TEST(ExtensionResponseDecoding, FailsWithoutExactlyOneValidCase) {
  struct Case {
    const char* text;
    long code;
    const char* description;
  };
  // Keys are counted before their values are looked at: success beside a null error is still two
  // cases and fails on the count. With a single case the value decides, where null gives
  // valueNotFound and any other non-object gives typeMismatch. An unknown key alone counts as zero
  // cases.
  const Case cases[] = {
      {"{}", DecodingErrorTypeMismatch, kInvalidKeyCount},
      {R"({"other":{}})", DecodingErrorTypeMismatch, kInvalidKeyCount},
      {R"({"success":{},"error":{"_0":"x"}})", DecodingErrorTypeMismatch, kInvalidKeyCount},
      {R"({"success":{},"error":null})", DecodingErrorTypeMismatch, kInvalidKeyCount},
      {R"({"success":true})", DecodingErrorTypeMismatch,
       "typeMismatch at \"success\": expected object"},
      {R"({"success":null})", DecodingErrorValueNotFound,
       "valueNotFound at \"success\": expected object, found null"},
      {R"({"error":"x"})", DecodingErrorTypeMismatch, "typeMismatch at \"error\": expected object"},
      {R"({"error":{}})", DecodingErrorKeyNotFound, "keyNotFound: \"error._0\""},
      {R"({"error":{"_0":1}})", DecodingErrorTypeMismatch,
       "typeMismatch at \"error._0\": expected string"},
      {"[]", DecodingErrorTypeMismatch, "typeMismatch: expected object"},
      {"success", DecodingErrorDataCorrupted, "dataCorrupted: The given data was not valid JSON."},
  };
  for (const Case& c : cases) {
    expectDecodingError(decodeExtensionResponse(c.text), c.code, c.description);
  }
}

TEST(ExtensionStatusCoding, WritesBothFieldsAndReadsThemStrictly) {
  EXPECT_EQ(json::parse(encodeJson(ExtensionStatus{true, 0})),
            json({{"isActive", true}, {"ruleCount", 0}}));
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal, and the minus sign would be applied only afterwards.
  const ExtensionStatus large{false, -9223372036854775807 - 1};
  EXPECT_EQ(*decodeExtensionStatus(encodeJson(large)), large);
  // The upper end of the range, with the keys in the reverse of the order used elsewhere.
  EXPECT_EQ(*decodeExtensionStatus(R"({"ruleCount":9223372036854775807,"isActive":true})"),
            (ExtensionStatus{true, 9223372036854775807}));

  struct Case {
    const char* text;
    long code;
    const char* description;
  };
  // No conversions are made: the text "true" is not a boolean, false is not a number, and 1.0 is
  // refused although its value is whole. 9223372036854775808 is one above the largest value and
  // must fail rather than wrap or round.
  const Case cases[] = {
      {R"({"isActive":true})", DecodingErrorKeyNotFound, "keyNotFound: \"ruleCount\""},
      {R"({"ruleCount":1})", DecodingErrorKeyNotFound, "keyNotFound: \"isActive\""},
      {R"({"isActive":"true","ruleCount":1})", DecodingErrorTypeMismatch,
       "typeMismatch at \"isActive\": expected boolean"},
      {R"({"isActive":true,"ruleCount":1.0})", DecodingErrorTypeMismatch,
       "typeMismatch at \"ruleCount\": expected 64-bit integer"},
      {R"({"isActive":true,"ruleCount":9223372036854775808})", DecodingErrorTypeMismatch,
       "typeMismatch at \"ruleCount\": expected 64-bit integer"},
      {R"({"isActive":true,"ruleCount":false})", DecodingErrorTypeMismatch,
       "typeMismatch at \"ruleCount\": expected 64-bit integer"},
  };
  for (const Case& c : cases) {
    expectDecodingError(decodeExtensionStatus(c.text), c.code, c.description);
  }
}

TEST(ActiveAppsResponseCoding, IsAnArrayOfStrings) {
  // An empty list still has to write its key, because decoding an object without "bundleIds"
  // fails, as checked below.
  EXPECT_EQ(json::parse(encodeJson(ActiveAppsResponse{})), json({{"bundleIds", json::array()}}));
  const ActiveAppsResponse apps{{"com.apple.Safari", "org.mozilla.firefox"}};
  // The inner braces stay an array of two strings: the JSON library builds an object from braces
  // only when every element is itself a pair starting with a string, as the outer element is.
  EXPECT_EQ(json::parse(encodeJson(apps)),
            json({{"bundleIds", {"com.apple.Safari", "org.mozilla.firefox"}}}));
  EXPECT_EQ(*decodeActiveAppsResponse(encodeJson(apps)), apps);
  EXPECT_EQ(*decodeActiveAppsResponse(R"({"bundleIds":[]})"), ActiveAppsResponse{});
  expectDecodingError(decodeActiveAppsResponse("{}"), DecodingErrorKeyNotFound,
                      "keyNotFound: \"bundleIds\"");
  // Array positions in a path count from zero, so the second element is reported as [1].
  expectDecodingError(decodeActiveAppsResponse(R"({"bundleIds":["a",1]})"),
                      DecodingErrorTypeMismatch,
                      "typeMismatch at \"bundleIds[1]\": expected string");
  expectDecodingError(decodeActiveAppsResponse(R"({"bundleIds":"a"})"), DecodingErrorTypeMismatch,
                      "typeMismatch at \"bundleIds\": expected array");
}

TEST(ActivityLogResponseCoding, EmptyLogIsAnEmptyEntriesArray) {
  // Compared as raw text: the key must be present with an empty array, neither left out nor null.
  EXPECT_EQ(encodeJson(ActivityLogResponseIPC{}), R"({"entries":[]})");
  platform::Expected<ActivityLogResponseIPC> decoded =
      decodeActivityLogResponseIPC(R"({"entries":[]})");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->entries.empty());
}

// The second record differs in bundleId, so entries returned in the wrong order would be noticed,
// and it lacks sourceIp, so an omitted optional is exercised inside an array as well.
TEST(ActivityLogResponseCoding, EntriesRoundTripInOrder) {
  ActivityLogEntryIPC second = fullEntry();
  second.bundleId = "org.example.Second";
  second.sourceIp.reset();
  const ActivityLogResponseIPC log{{fullEntry(), second}};
  const json encoded = json::parse(encodeJson(log));
  ASSERT_EQ(encoded["entries"].size(), 2u);
  // The expected value comes from the same encoder, so this shows that an entry takes the same
  // form inside a log as on its own. It does not pin the entry's individual keys.
  EXPECT_EQ(encoded["entries"][0], fullEntryJson());
  EXPECT_FALSE(encoded["entries"][1].contains("sourceIp"));

  platform::Expected<ActivityLogResponseIPC> decoded = decodeActivityLogResponseIPC(encoded.dump());
  ASSERT_TRUE(decoded) << decoded.error().localizedDescription;
  // Guards the two index accesses that follow.
  ASSERT_EQ(decoded->entries.size(), 2u);
  expectSameEntry(decoded->entries[0], fullEntry());
  expectSameEntry(decoded->entries[1], second);
}

// The first entry stays valid throughout, so a decoder that returned the good entries and dropped
// the bad one would fail here.
TEST(ActivityLogResponseCoding, OneBadEntryFailsTheDocument) {
  json document = {{"entries", {fullEntryJson(), fullEntryJson()}}};
  // Removing a required key from the second entry must be reported with its position in front, as
  // entries[1].isVpnConnected.
  document["entries"][1].erase("isVpnConnected");
  expectDecodingError(decodeActivityLogResponseIPC(document.dump()), DecodingErrorKeyNotFound,
                      "keyNotFound: \"entries[1].isVpnConnected\"");
  // Replaces the whole element, so the path now ends at the index instead of at a key.
  document["entries"][1] = "entry";
  expectDecodingError(decodeActivityLogResponseIPC(document.dump()), DecodingErrorTypeMismatch,
                      "typeMismatch at \"entries[1]\": expected object");
  // A null list is an error and is not read as an empty log.
  expectDecodingError(decodeActivityLogResponseIPC(R"({"entries":null})"),
                      DecodingErrorValueNotFound, "valueNotFound at \"entries\": found null");
}

}  // namespace
}  // namespace forkgate
