/*
 * Runs forkgatectl explain as a separate process and checks its JSON fields, its full text and its
 * exit codes. Each test first writes the state to be explained, as a rules file, a registration
 * with a provider configuration, or both, and the process finds them through the fixture's
 * environment. A run sees whatever the last write left, so the order of writes and runs within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl/CtlFixture.h"

namespace {

using forkgate_test::CtlFixture;
using forkgate_test::CtlResult;
using nlohmann::json;

using ExplainCommandTest = CtlFixture;

// One rules file, the application asked about, and the fields its JSON answer must hold. Fields
// not listed in answer are not compared, apart from parentBundleId, whose absence counts too.
struct ExplainCase {
  const char* name;
  std::string rules;
  std::string bundleId;
  json answer;
};

// The decision is what the lookup found; the route is what happens to the flow once the VPN state
// and fallback are applied. With the VPN down and its fallback "block", the decision stays "vpn"
// while the route is "blocked". The lookup climbs one level at most: com.example.app.helper takes
// the rule of com.example.app, but com.example.app.helper.sub gets the default.
TEST_F(ExplainCommandTest, SaysWhichStepOfTheLookupDecidedAndWhatTheFallbacksDo) {
  const ExplainCase cases[] = {
      {"own rule",
       R"({"rules": {"com.example.app": "direct"}})",
       "com.example.app",
       {{"decision", "direct"}, {"source", "rule"}, {"route", "direct"}}},
      {"parent rule",
       R"({"rules": {"com.example.app": "direct"}})",
       "com.example.app.helper",
       {{"decision", "direct"},
        {"source", "parentRule"},
        {"route", "direct"},
        {"parentBundleId", "com.example.app"}}},
      {"one level only",
       R"({"rules": {"com.example.app": "direct"}})",
       "com.example.app.helper.sub",
       {{"decision", "vpn"}, {"source", "default"}, {"route", "vpn"}}},
      {"webkit follows the default",
       R"({"rules": {"com.apple.WebKit": "direct"}})",
       "com.apple.WebKit.Networking",
       {{"decision", "vpn"}, {"source", "default"}, {"route", "vpn"}}},
      {"blocked over rule",
       R"({"rules": {"com.example.app": "direct"}, "blockedApps": ["com.example.app"]})",
       "com.example.app",
       {{"decision", "block"}, {"source", "blocked"}, {"route", "blocked"}}},
      {"vpn down under block",
       R"({"rules": {}, "vpnConnected": false, "vpnFallback": "block", "defaultAction": "vpn"})",
       "com.example.app",
       {{"decision", "vpn"}, {"source", "default"}, {"route", "blocked"}}},
      {"vpn down under allow",
       R"({"rules": {}, "vpnConnected": false})",
       "com.example.app",
       {{"decision", "vpn"}, {"source", "default"}, {"route", "vpn"}}},
      {"other text",
       R"({"rules": {"com.example.app": "later"}})",
       "com.example.app",
       {{"decision", "later"}, {"source", "rule"}, {"route", "later"}}},
  };
  for (const ExplainCase& explain : cases) {
    SCOPED_TRACE(explain.name);
    // Replaces the file of the case before, so no rule carries over.
    writeRules(explain.rules);
    const CtlResult result = ctl({"explain", explain.bundleId, "--json"});
    // Stops the test before the parse, which would throw on output that is not JSON.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json answer = json::parse(result.out);
    for (const auto& [key, value] : explain.answer.items()) EXPECT_EQ(answer[key], value) << key;
    // The loop above checks only expected keys, so a parent reported for an application's own rule
    // or for the default would pass without this line.
    EXPECT_EQ(answer.contains("parentBundleId"), explain.answer.contains("parentBundleId"));
  }
}

TEST_F(ExplainCommandTest, TheProviderConfigurationLiesUnderTheFile) {
  // Overwrites the registration from SetUp, so hostUser has to be given again. No rules file
  // exists yet, which makes the first answer rest on this configuration alone.
  registerHostUser(R"({"hostUser": "daemon", "providerConfiguration":
      {"rules": {"com.example.app": "direct"}, "defaultAction": "direct", "vpnConnected": false,
       "vpnFallback": "block", "blockedApps": ["com.torrent.app"]}})");
  const CtlResult fromConfiguration = ctl({"explain", "com.example.app", "example.com", "443"});
  // The configuration sets no directFallback, so the "block" shown for direct is the default. The
  // whole result is compared, including the empty standard error.
  EXPECT_EQ(fromConfiguration,
            (CtlResult{0,
                       "A new TCP flow of com.example.app to example.com:443: direct\n"
                       "  decision  direct (the rule for com.example.app says direct)\n"
                       "  route     the flow bypasses the VPN on the physical interface; without "
                       "one, the direct fallback \"block\" refuses it\n"
                       "  VPN       down, fallbacks vpn=block direct=block\n"
                       "  The destination does not change the route: rules are per application.\n"
                       "  (no rules file at " +
                           rulesPath() + ": the provider configuration alone)\n",
                       ""}));
  // The file replaces the rules and what it carries; the rest stays the configuration's.
  writeRules(R"({"rules": {"com.mail.app": "vpn"}, "directFallback": "vpn"})");
  // The file's rules replace the configured ones as a whole instead of merging, so com.example.app
  // loses its own rule. It is still direct, now through the configuration's defaultAction, and the
  // direct fallback has become the file's "vpn".
  EXPECT_EQ(ctl({"explain", "com.example.app"}),
            (CtlResult{0,
                       "A new TCP flow of com.example.app: direct\n"
                       "  decision  direct (no rule for com.example.app or its parent; the default "
                       "is direct)\n"
                       "  route     the flow bypasses the VPN on the physical interface; without "
                       "one, the direct fallback \"vpn\" sends it through the VPN\n"
                       "  VPN       down, fallbacks vpn=block direct=vpn\n",
                       ""}));
  // Mixes both sources: the vpn rule comes from the file, the VPN being down and its "block"
  // fallback from the configuration, and together they block the flow.
  EXPECT_EQ(ctl({"explain", "com.mail.app"}),
            (CtlResult{0,
                       "A new TCP flow of com.mail.app: blocked\n"
                       "  decision  vpn (the rule for com.mail.app says vpn)\n"
                       "  route     the VPN is down and the VPN fallback \"block\" kills the flow\n"
                       "  VPN       down, fallbacks vpn=block direct=vpn\n",
                       ""}));
  // The file has no blockedApps, so the configured set still applies. rfind from position 0 can
  // match only at the start, which makes this a check of the first two lines.
  EXPECT_EQ(ctl({"explain", "com.torrent.app"})
                .out.rfind("A new TCP flow of com.torrent.app: blocked\n"
                           "  decision  block (com.torrent.app is in the blocked set)\n",
                           0),
            0u);
}

// Usage errors exit with 2, print nothing on standard output and give the reason on standard
// error.
TEST_F(ExplainCommandTest, BadArgumentsAreUsageErrors) {
  EXPECT_EQ(ctl({"explain"}),
            (CtlResult{2, "", "forkgatectl: usage: forkgatectl explain APP [HOST PORT]\n"}));
  // HOST and PORT go together; a host alone is refused like a missing application.
  EXPECT_EQ(ctl({"explain", "com.example.app", "example.com"}),
            (CtlResult{2, "", "forkgatectl: usage: forkgatectl explain APP [HOST PORT]\n"}));
  EXPECT_EQ(ctl({"explain", "com.example.app", "example.com", "70000"}),
            (CtlResult{2, "", "forkgatectl: \"70000\" is not a port (0 to 65535)\n"}));
  EXPECT_EQ(ctl({"explain", "Safari"}),
            (CtlResult{2, "",
                       "forkgatectl: no installed application is called \"Safari\" (by name, "
                       "desktop file ID or program name; forkgatectl apps --installed lists "
                       "them), and it is no identifier\n"}));
  EXPECT_EQ(
      ctl({"explain", "untrusted:mail"}),
      (CtlResult{2, "",
                 "forkgatectl: no installed application is called \"untrusted:mail\" (by name, "
                 "desktop file ID or program name; forkgatectl apps --installed lists "
                 "them), and it is no identifier\n"}));
  // Valid JSON, but rules is an array where an object belongs. The arguments are fine here, so the
  // exit code is 3 and not the 2 of a usage error.
  writeRules("{\"rules\": []}");
  EXPECT_EQ(ctl({"explain", "com.example.app"}).exitCode, 3);
}

}  // namespace
