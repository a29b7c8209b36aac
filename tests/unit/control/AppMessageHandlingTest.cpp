/*
 * Sends JSON control messages to the proxy provider through the simulated extension host and
 * checks what follows: the single reply, the log lines in order, and the routing table or activity
 * log afterwards. Messages that fail to decode run as a parameterised suite, where the reply must
 * carry the decoder's own error text. Reading the log lines with takeLines also removes them, so a
 * test that compares a full list has to discard the lines of its own setup first, as
 * loadConfiguration does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "control/IpcMessages.h"
#include "platform/PropertyList.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {
namespace {

using platform::LogLevel;

constexpr const char* kReceived = "Received app message: %{public}ld bytes";
constexpr const char* kDecodeFailed = "Failed to decode IPC message: %{public}s";
constexpr const char* kRawPrefix = "Raw message prefix: %{public}s";
constexpr const char* kDecodedType = "Decoded message type: %{public}s";
constexpr const char* kReloaded =
    "Reloaded rules via IPC: %{public}ld -> %{public}ld, default: %{public}s";
constexpr const char* kReloadWithoutRules =
    "Reload message had no rules, keeping existing %{public}ld rules";
constexpr const char* kActivityLogFile = "/tmp/io.veltrow.Forkgate.activitylog.json";
constexpr const char* kSuccess = R"({"success":{}})";

class AppMessageHandlingTest : public ProxyProviderTest {
 protected:
  // Sends one message as the host application would and answers the text of the one reply.
  std::optional<std::string> send(const std::string& message) {
    // Replies pile up over a test, so the count beforehand is what shows that this message brought
    // exactly one more.
    const std::size_t before = system.eventsNamed("appMessageReply").size();
    EXPECT_TRUE(system.extensionHost().sendAppMessage(platform::dataFromString(message)));
    const std::vector<sim::SimEvent> replies = system.eventsNamed("appMessageReply");
    EXPECT_EQ(replies.size(), before + 1) << "exactly one reply per message";
    // Answers nothing both for a wrong number of replies and for a reply without text. Only the
    // first is recorded as a failure here; the caller's comparison catches the other.
    if (replies.size() != before + 1 || replies.back().fields["text"].is_null()) {
      return std::nullopt;
    }
    return replies.back().fields["text"].get<std::string>();
  }

  void loadConfiguration(platform::PlistDictionary configuration) {
    system.extensionHost().proxyHost().setProviderConfiguration(std::move(configuration));
    provider->loadRoutingRules();
    // Discards the lines that loading produced, so that the next takeLines starts at the message
    // under test.
    takeLines();
  }

  // The size is that of the raw message in bytes, not in characters, so multibyte text counts more
  // than once per letter.
  static LogLine received(std::size_t bytes) {
    return proxyLine(LogLevel::info, kReceived, {integer(static_cast<std::int64_t>(bytes))});
  }
  static LogLine decoded(const char* type) {
    return proxyLine(LogLevel::info, kDecodedType, {text(type)});
  }
};

struct UndecodableCase {
  const char* name;
  std::string message;
  // The prefix line's text, or none when the first 200 bytes are not UTF-8.
  std::optional<std::string> prefix;

  // GoogleTest prints this name when a case fails, in place of the raw bytes of the struct.
  friend void PrintTo(const UndecodableCase& c, std::ostream* out) { *out << c.name; }
};

class UndecodableMessageTest : public AppMessageHandlingTest,
                               public testing::WithParamInterface<UndecodableCase> {};

TEST_P(UndecodableMessageTest, AnswersTheDecodersErrorAndLogsThePrefix) {
  const UndecodableCase& c = GetParam();
  // The expected text comes from decoding the same message directly, so rewording a decoder error
  // does not break this test. What it holds is that the text reaches both the reply and the log
  // unchanged.
  const platform::Expected<ExtensionMessage> decodeResult = decodeExtensionMessage(c.message);
  ASSERT_FALSE(decodeResult);
  const std::string description = decodeResult.error().localizedDescription;
  ASSERT_FALSE(description.empty());

  EXPECT_EQ(send(c.message), encodeJson(ExtensionResponse::error(description)));

  std::vector<LogLine> expected{
      received(c.message.size()),
      proxyLine(LogLevel::error, kDecodeFailed, {text(description)}),
  };
  // A case without a prefix expects two lines in all; since the whole list is compared, an extra
  // prefix line would fail it.
  if (c.prefix) expected.push_back(proxyLine(LogLevel::error, kRawPrefix, {text(*c.prefix)}));
  EXPECT_EQ(takeLines(), expected);
}

// 300 letters, longer than the 200-byte prefix, so the logged text must be the message cut short.
// The repeating alphabet makes a cut at the wrong place visible.
std::string asciiNotJson() {
  std::string message;
  for (int i = 0; i < 300; ++i) message.push_back(static_cast<char>('a' + i % 26));
  return message;
}

// 199 ASCII bytes, then "é" (two bytes) across the 200-byte mark.
std::string multibyteAcrossThePrefixEnd() { return std::string(199, 'x') + "\xC3\xA9 tail"; }

// The prefix cut is made in bytes. In the multibyte case, byte 200 is the first half of a two-byte
// character, so those 200 bytes are not valid UTF-8 and no prefix is logged, although the whole
// message is valid. The last three are well-formed JSON refused for their content: letter case
// counts in the type, the type is required, and a rule's value must be text.
INSTANTIATE_TEST_SUITE_P(
    Messages, UndecodableMessageTest,
    testing::Values(
        UndecodableCase{"empty", "", std::string()},
        UndecodableCase{"plain text of 300 bytes", asciiNotJson(), asciiNotJson().substr(0, 200)},
        UndecodableCase{"multibyte character across the prefix end", multibyteAcrossThePrefixEnd(),
                        std::nullopt},
        UndecodableCase{"bytes that are not UTF-8", "\xFF\xFE{}", std::nullopt},
        UndecodableCase{"type in another letter case", R"({"type":"GetStatus"})",
                        R"({"type":"GetStatus"})"},
        UndecodableCase{"missing type", R"({"rules":{}})", R"({"rules":{}})"},
        UndecodableCase{"rule value that is a number", R"({"type":"reload","rules":{"a":1}})",
                        R"({"type":"reload","rules":{"a":1}})"}),
    [](const testing::TestParamInfo<UndecodableCase>& info) {
      // GoogleTest allows no spaces or hyphens in a test name, so only letters and digits are
      // kept: "bytes that are not UTF-8" becomes bytesthatarenotUTF8. Case names must still differ
      // after that.
      std::string name;
      for (const char* p = info.param.name; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
      }
      return name;
    });

TEST_F(AppMessageHandlingTest, StatusIsActiveWithTheRuleCount) {
  EXPECT_EQ(send(R"({"type":"getStatus"})"), R"({"isActive":true,"ruleCount":0})");
  // The message {"type":"getStatus"} is 20 bytes long.
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{received(20), decoded("getStatus")}));

  loadConfiguration(
      {{"rules", platform::PlistDictionary{
                     {"com.a.app", "direct"}, {"com.b.app", "vpn"}, {"com.c.app", "block"}}}});
  // A null rules field does no harm in a request that doesn't use it. The count covers the rules
  // of every kind, blocked ones included.
  EXPECT_EQ(send(R"({"type":"getStatus","rules":null})"), R"({"isActive":true,"ruleCount":3})");
}

TEST_F(AppMessageHandlingTest, ReloadReplacesRulesAndDefaultTogether) {
  // Every setting gets a value here so that the comparison below can show which ones a reload
  // leaves alone.
  loadConfiguration({
      {"rules", platform::PlistDictionary{{"com.old.app", "direct"}, {"com.kept.app", "vpn"}}},
      {"defaultAction", "direct"},
      {"vpnFallback", "block"},
      {"directFallback", "allow"},
      {"vpnConnected", false},
      {"blockedApps", platform::PlistArray{"com.blocked.app"}},
  });
  // A copy of the table, not the pointer, so the reload can't change what is compared later.
  const RoutingTable before = *provider->routingTable();

  const std::string message =
      R"({"type":"reload","rules":{"com.new.app":"direct","com.b.app":"block"},"defaultAction":"block"})";
  EXPECT_EQ(send(message), kSuccess);

  // Only the rules and the default differ from the earlier table. Comparing whole tables means
  // that a reload which also reset the fallbacks, the VPN state or the blocked apps would fail.
  RoutingTable expected = before;
  expected.routingRules = RoutingRules{{"com.new.app", "direct"}, {"com.b.app", "block"}};
  expected.defaultDecision = "block";
  EXPECT_EQ(*provider->routingTable(), expected);
  // Only the proxy speaks: the coordinator's sets and VPN state are the rules-change path's.
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{
                received(message.size()),
                decoded("reload"),
                proxyLine(LogLevel::info, kReloaded, {integer(2), integer(2), text("block")}),
            }));
  EXPECT_EQ(provider->getRoutingDecision("com.other.app"), "block");
  // Its old "direct" rule is gone, not merged with the new ones, so it now takes the new default.
  EXPECT_EQ(provider->getRoutingDecision("com.old.app"), "block");
}

TEST_F(AppMessageHandlingTest, ReloadWithoutDefaultActionFallsBackToVpn) {
  loadConfiguration(
      {{"rules", platform::PlistDictionary{{"com.a.app", "direct"}}}, {"defaultAction", "direct"}});

  // An empty rules object is a real replacement that removes each rule, unlike a missing one. The
  // default returns to "vpn" instead of keeping the "direct" loaded before.
  EXPECT_EQ(send(R"({"type":"reload","rules":{}})"), kSuccess);

  EXPECT_TRUE(provider->routingTable()->routingRules.empty());
  EXPECT_EQ(provider->routingTable()->defaultDecision, "vpn");
  EXPECT_EQ(takeLines().back(),
            proxyLine(LogLevel::info, kReloaded, {integer(1), integer(0), text("vpn")}));
}

TEST_F(AppMessageHandlingTest, ReloadWithoutRulesKeepsRulesAndDefault) {
  loadConfiguration(
      {{"rules", platform::PlistDictionary{{"com.a.app", "direct"}}}, {"defaultAction", "direct"}});
  const RoutingTable before = *provider->routingTable();

  for (const char* message :
       {R"({"type":"reload"})", R"({"type":"reload","rules":null,"defaultAction":"block"})"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(send(message), kSuccess);
    EXPECT_EQ(*provider->routingTable(), before);
    EXPECT_EQ(takeLines().back(), proxyLine(LogLevel::error, kReloadWithoutRules, {integer(1)}));
  }
}

TEST_F(AppMessageHandlingTest, RequestWithoutCompletionIsStillCarriedOut) {
  // Calls the provider directly, because the host's send path is the one that collects a reply.
  // With no completion to call, the reload must still take effect.
  provider->handleAppMessage(
      platform::dataFromString(R"({"type":"reload","rules":{"com.a.app":"direct"}})"), nullptr);

  EXPECT_EQ(provider->getRoutingDecision("com.a.app"), "direct");
  EXPECT_TRUE(system.eventsNamed("appMessageReply").empty());
}

TEST_F(AppMessageHandlingTest, ActiveAppsOfAnEmptyLogIsAnEmptyList) {
  EXPECT_EQ(send(R"({"type":"getActiveApps"})"), R"({"bundleIds":[]})");
}

TEST_F(AppMessageHandlingTest, ActiveAppsAreTheDistinctAppsOfTheNewestHundredEntries) {
  // 50 entries of an application that then goes quiet, then 100 of three others.
  for (int i = 0; i < 50; ++i) {
    provider->recordActivity("com.quiet.app", "vpn", "vpn", std::nullopt, "1.2.3.4", 443, "tcp");
  }
  const char* recent[] = {"com.a.app", "com.b.app", "com.a.app", "com.c.app"};
  for (int i = 0; i < 100; ++i) {
    // The pattern repeats every four entries: 50 for com.a.app and 25 each for the other two, so
    // repeats have to be merged.
    provider->recordActivity(recent[i % 4], "direct", "direct", std::nullopt, "1.2.3.4", 443,
                             "tcp");
  }

  const std::optional<std::string> answer = send(R"({"type":"getActiveApps"})");
  ASSERT_TRUE(answer.has_value());
  platform::Expected<ActiveAppsResponse> decoded = decodeActiveAppsResponse(*answer);
  ASSERT_TRUE(decoded) << *answer;
  std::vector<std::string> bundleIds = decoded->bundleIds;
  // Sorted because the order of the reply is not part of what is checked.
  std::sort(bundleIds.begin(), bundleIds.end());
  EXPECT_EQ(bundleIds, (std::vector<std::string>{"com.a.app", "com.b.app", "com.c.app"}));

  // One more entry of the quiet application brings it back into the window.
  provider->recordActivity("com.quiet.app", "vpn", "vpn", std::nullopt, "1.2.3.4", 443, "tcp");
  decoded = decodeActiveAppsResponse(send(R"({"type":"getActiveApps"})").value_or(""));
  ASSERT_TRUE(decoded);
  // The window is now the quiet application's new entry and the last 99 of the others, which still
  // include all three: four distinct apps.
  EXPECT_EQ(decoded->bundleIds.size(), 4u);
}

TEST_F(AppMessageHandlingTest, ClearEmptiesTheLogBeforeItAnswers) {
  provider->recordActivity("com.a.app", "vpn", "vpn", std::nullopt, "1.2.3.4", 443, "tcp");
  // A first record reaches the file at once, so there is a file for the clear to remove.
  ASSERT_TRUE(system.files().exists(kActivityLogFile));

  EXPECT_EQ(send(R"({"type":"clearActivityLog"})"), kSuccess);

  // Asked straight after the reply with no time advanced, so a clear that was merely scheduled
  // would still show com.a.app.
  EXPECT_EQ(send(R"({"type":"getActiveApps"})"), R"({"bundleIds":[]})");
  EXPECT_FALSE(system.files().exists(kActivityLogFile));
}

TEST_F(AppMessageHandlingTest, ClearRemovesTheFileAndALinkButNeverItsTarget) {
  sim::SimFileSystem& files = system.files();

  // Written straight to the file system and not through the log, so the clear must remove a file
  // even when no activity was recorded in this test.
  ASSERT_TRUE(files.writeFile(kActivityLogFile, R"({"entries":[]})"));
  EXPECT_EQ(send(R"({"type":"clearActivityLog"})"), kSuccess);
  EXPECT_FALSE(files.exists(kActivityLogFile));

  // Without a file the clear still succeeds.
  EXPECT_EQ(send(R"({"type":"clearActivityLog"})"), kSuccess);

  ASSERT_TRUE(files.writeFile("/tmp/precious.txt", "keep me"));
  // The log path now leads to an unrelated file, and the clear must delete the link itself without
  // following it.
  ASSERT_TRUE(files.symlink(kActivityLogFile, "/tmp/precious.txt"));
  EXPECT_EQ(send(R"({"type":"clearActivityLog"})"), kSuccess);
  EXPECT_FALSE(files.isSymlink(kActivityLogFile));
  EXPECT_FALSE(files.exists(kActivityLogFile));
  EXPECT_EQ(files.readText("/tmp/precious.txt"), "keep me");
  // The message type is the last line logged, so a successful clear adds no line of its own.
  EXPECT_EQ(takeLines().back(), decoded("clearActivityLog"));
}

}  // namespace
}  // namespace forkgate
