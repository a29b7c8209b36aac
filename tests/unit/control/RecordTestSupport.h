/*
 * Supplies a fixed record and the comparison helpers shared by tests that handle records or
 * decoding results. fullEntry is the single source: fullEntryJson runs it through encodeJson, so
 * comparing with it shows agreement with that encoder, not with hand-written text. The two expect
 * helpers report through gtest macros, and a fatal failure in one returns only from the helper,
 * leaving the calling test to continue.
 */
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/ActivityLogEntryCoding.h"
#include "control/JsonCoding.h"
#include "core/ActivityLogEntryIPC.h"
#include "platform/Error.h"

namespace forkgate {

// A record with every field set.
inline ActivityLogEntryIPC fullEntry() {
  ActivityLogEntryIPC entry;
  // Gives sixteen different bytes, 0xA0 to 0xAF, so a lost or swapped byte changes the identifier.
  for (int i = 0; i < 16; ++i) entry.id.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The fraction .25 is exact in binary floating point, so equality after a round trip is a fair
  // demand, and dropping the fraction would show.
  entry.timestamp = platform::Date{787654321.25};
  entry.bundleId = "com.apple.Safari";
  entry.appName = "Safari";
  entry.routingDecision = "direct";
  entry.actualRoute = "direct";
  entry.sourceIp = "192.168.1.20";
  entry.destinationIp = "example.com";
  entry.destinationPort = 443;
  entry.protocolType = "tcp";
  entry.isVpnConnected = true;
  return entry;
}

inline nlohmann::json fullEntryJson() { return nlohmann::json::parse(encodeJson(fullEntry())); }

// The bundle identifiers of records, in their order.
inline std::vector<std::string> bundleIdsOf(const std::vector<ActivityLogEntryIPC>& entries) {
  std::vector<std::string> ids;
  for (const ActivityLogEntryIPC& entry : entries) ids.push_back(entry.bundleId);
  return ids;
}

// Takes the top-level keys only; the set makes comparisons independent of key order.
inline std::set<std::string> keysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// Compares field by field so that a failure names the field. A field added to the record goes
// unchecked until it is added here.
inline void expectSameEntry(const ActivityLogEntryIPC& actual,
                            const ActivityLogEntryIPC& expected) {
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.timestamp, expected.timestamp);
  EXPECT_EQ(actual.bundleId, expected.bundleId);
  EXPECT_EQ(actual.appName, expected.appName);
  EXPECT_EQ(actual.routingDecision, expected.routingDecision);
  EXPECT_EQ(actual.actualRoute, expected.actualRoute);
  EXPECT_EQ(actual.sourceIp, expected.sourceIp);
  EXPECT_EQ(actual.destinationIp, expected.destinationIp);
  EXPECT_EQ(actual.destinationPort, expected.destinationPort);
  EXPECT_EQ(actual.protocolType, expected.protocolType);
  EXPECT_EQ(actual.isVpnConnected, expected.isVpnConnected);
}

template <class T>
void expectDecodingError(const platform::Expected<T>& result, long code,
                         const std::string& description) {
  // Stops before error() is called on a result that holds a value.
  ASSERT_FALSE(result) << "decoded, expected: " << description;
  EXPECT_EQ(result.error().domain, DecodingErrorDomain);
  EXPECT_EQ(result.error().code, code) << description;
  EXPECT_EQ(result.error().localizedDescription, description);
}

}  // namespace forkgate
