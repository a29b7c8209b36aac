#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ScenarioFormat.h"
#include "ScenarioReader.h"
#include "sim/SimProcessTable.h"
#include "support/TemporaryDirectory.h"
#include "unit/scenario/ToolRun.h"

namespace scenario {
namespace {

// The members are plain pointers to string literals, which live for the whole program, so the
// table can be copied by the test framework without ownership questions.
struct InvalidCase {
  // Becomes the suffix of the generated test name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  const char* json;
  // The complete expected message, not a fragment: changing a word or a quote mark in the reader
  // breaks the matching case here.
  const char* error;
};

// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// InvalidCase. Without it a failing case would be described by the raw bytes of the struct instead
// of its name.
void PrintTo(const InvalidCase& c, std::ostream* out) { *out << c.name; }

class InvalidScenarioTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidScenarioTest, IsRefusedWithOneLineNamingTheStepOrKey) {
  const InvalidCase& c = GetParam();
  ReadResult result = readScenario(c.json);
  // A fatal assertion, so a scenario that is wrongly accepted ends the test here and error() is
  // not asked of a valid result.
  ASSERT_FALSE(result.isValid());
  EXPECT_EQ(result.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidScenarioTest,
    ::testing::Values(
        InvalidCase{
            "NotJson", "{\"steps\": [",
            "the scenario is not JSON: parse error at line 1, column 12: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        InvalidCase{"NumberBeyondEveryType", R"({"steps": [], "x": 1e99999})",
                    "the scenario is not JSON: number overflow parsing '1e99999'"},
        InvalidCase{"NotAnObject", "[]", "the scenario must be a JSON object"},
        InvalidCase{"NoSteps", "{}", "\"steps\" is missing"},
        InvalidCase{"StepsNotArray", R"({"steps": {}})", "\"steps\" must be an array"},
        InvalidCase{"UnknownStep", R"({"steps": [{"startFilter": {}}, {"reboot": {}}]})",
                    "step 1: unknown step \"reboot\" (the steps are \"startFilter\", "
                    "\"stopFilter\", \"startProxy\", \"stopProxy\", \"sleep\", \"wake\", "
                    "\"settingsResults\", \"path\", \"writeFile\", \"symlink\", \"removeFile\", "
                    "\"notify\", \"proxyFlow\", \"filterFlow\", \"outboundData\", \"connection\", "
                    "\"appSend\", \"appClose\", \"appReadError\", \"remoteSend\", \"remoteClose\", "
                    "\"remoteError\", \"appMessage\", \"advance\", \"dumpFile\", \"dumpState\" or "
                    "\"scene\")"},
        // A misspelt key at any level is refused, naming the key and where it is.
        InvalidCase{"UnknownTopLevelKey", R"({"providerConfig": {}, "steps": []})",
                    "the scenario has the unknown key \"providerConfig\" (it takes "
                    "\"description\", \"processes\", \"bundles\", \"interfaces\", \"path\", "
                    "\"vpnConfigurations\", \"vpnConfigurationsError\", "
                    "\"providerConfiguration\", \"groupContainer\", \"files\", \"hostUser\" or "
                    "\"steps\")"},
        InvalidCase{"UnknownFlowKey",
                    R"({"steps": [{"startProxy": {}},
                                  {"proxyFlow": {"id": "f", "signingIdentifer": "x"}}]})",
                    "step 1: \"proxyFlow\" has the unknown key \"signingIdentifer\" (it takes "
                    "\"id\", \"protocol\", \"signingIdentifier\", \"pid\", \"auditToken\", "
                    "\"host\", \"port\", \"endpoint\" or \"openError\")"},
        InvalidCase{"KeyOfAStepWithoutKeys", R"({"steps": [{"startProxy": {"comment": 1}}]})",
                    "step 0: \"startProxy\" has the unknown key \"comment\" (it takes no keys)"},
        InvalidCase{"UnknownProcessKey",
                    R"({"processes": [{"pid": 1, "ppid": 0, "euid": 0},
                                      {"pid": 2, "ppid": 1, "uid": 0}], "steps": []})",
                    "\"processes\"[1] has the unknown key \"uid\" (it takes \"pid\", \"ppid\", "
                    "\"euid\" or \"path\")"},
        InvalidCase{"UnknownInterfaceKey",
                    R"({"interfaces": [{"name": "en0", "type": "wifi", "addresses": [],
                                        "mtu": 1500}], "steps": []})",
                    "\"interfaces\"[0] has the unknown key \"mtu\" (it takes \"name\", \"type\" "
                    "or \"addresses\")"},
        InvalidCase{"UnknownFileKey",
                    R"({"files": {"/etc/x": {"text": "", "mod": "600"}}, "steps": []})",
                    "\"files\": \"/etc/x\" has the unknown key \"mod\" (it takes \"text\", "
                    "\"mode\" or \"owner\")"},
        InvalidCase{"StepWithTwoKeys", R"({"steps": [{"sleep": {}, "wake": {}}]})",
                    "step 0: must have exactly one key, the action; it has 2"},
        InvalidCase{"StepNotObject", R"({"steps": ["sleep"]})",
                    "step 0: must be an object with one key, the action"},
        InvalidCase{"MissingFlowId",
                    R"({"steps": [{"sleep": {}}, {"wake": {}}, {"startProxy": {}},
                                  {"proxyFlow": {"pid": 1}}]})",
                    "step 3: \"proxyFlow\" needs \"id\""},
        InvalidCase{"WrongTypedPort",
                    R"({"steps": [{"proxyFlow": {"id": "f", "host": "h", "port": 443}}]})",
                    "step 0: \"proxyFlow\": \"port\" must be text"},
        InvalidCase{"HostWithoutPort", R"({"steps": [{"filterFlow": {"id": "f", "host": "h"}}]})",
                    "step 0: \"filterFlow\" needs \"port\""},
        InvalidCase{"PidAndToken",
                    R"({"steps": [{"filterFlow": {"id": "f", "pid": 1, "auditToken": "00"}}]})",
                    "step 0: \"filterFlow\" takes \"pid\" or \"auditToken\", not both"},
        InvalidCase{"OddHexToken",
                    R"({"steps": [{"filterFlow": {"id": "f", "auditToken": "abc"}}]})",
                    "step 0: \"filterFlow\": \"auditToken\" must be hex text (an even number of "
                    "hex digits) or null"},
        InvalidCase{"OtherEndpointMisspelt",
                    R"({"steps": [{"proxyFlow": {"id": "f", "endpoint": "bonjour"}}]})",
                    "step 0: \"proxyFlow\": \"endpoint\" must be \"other\""},
        InvalidCase{"UnknownProtocol",
                    R"({"steps": [{"proxyFlow": {"id": "f", "protocol": "sctp"}}]})",
                    "step 0: \"proxyFlow\": \"protocol\" must be \"tcp\" or \"udp\""},
        InvalidCase{"RelativeWritePath",
                    R"({"steps": [{"writeFile": {"path": "tmp/rules.json", "text": "{}"}}]})",
                    "step 0: \"writeFile\": \"path\" must be an absolute path"},
        InvalidCase{"RelativeDumpPath", R"({"steps": [{"dumpFile": "rules.json"}]})",
                    "step 0: \"dumpFile\" must be an absolute path"},
        InvalidCase{"RelativeRemovePath", R"({"steps": [{"removeFile": ""}]})",
                    "step 0: \"removeFile\" must be an absolute path"},
        InvalidCase{"RelativeSymlinkPath",
                    R"({"steps": [{"symlink": {"path": "x", "target": "/etc/passwd"}}]})",
                    "step 0: \"symlink\": \"path\" must be an absolute path"},
        InvalidCase{"NonOctalMode",
                    R"({"steps": [{"writeFile": {"path": "/tmp/x", "text": "", "mode": "648"}}]})",
                    "step 0: \"writeFile\": \"mode\" must be octal text such as \"644\""},
        InvalidCase{"UnknownOwner",
                    R"({"steps": [{"writeFile": {"path": "/tmp/x", "text": "", "owner": "bob"}}]})",
                    "step 0: \"writeFile\": \"owner\" must be \"host\", \"root\" or \"other\""},
        InvalidCase{"StopWithoutReason", R"({"steps": [{"stopProxy": {}}]})",
                    "step 0: \"stopProxy\" needs \"reason\""},
        InvalidCase{"RemoteSendWithoutComplete",
                    R"({"steps": [{"remoteSend": {"flow": "f", "bytes": 3}}]})",
                    "step 0: \"remoteSend\" needs \"complete\""},
        InvalidCase{"NegativeBytes", R"({"steps": [{"appSend": {"flow": "f", "bytes": -1}}]})",
                    "step 0: \"appSend\": \"bytes\" must be an integer from 0 to 268435456"},
        InvalidCase{"FractionalBytes", R"({"steps": [{"appSend": {"flow": "f", "bytes": 1.5}}]})",
                    "step 0: \"appSend\": \"bytes\" must be an integer from 0 to 268435456"},
        InvalidCase{"UnknownConnectionState",
                    R"({"steps": [{"connection": {"flow": "f", "state": "setup"}}]})",
                    "step 0: \"connection\": \"state\" must be \"preparing\", \"ready\", "
                    "\"waiting\", \"failed\" or \"cancelled\""},
        InvalidCase{"NegativeAdvance", R"({"steps": [{"advance": -1}]})",
                    "step 0: \"advance\" must be a number of seconds, 0 or more"},
        InvalidCase{"AdvanceAsText", R"({"steps": [{"advance": "1s"}]})",
                    "step 0: \"advance\" must be a number of seconds, 0 or more"},
        InvalidCase{"MessageWithBoth", R"({"steps": [{"appMessage": {"json": {}, "text": "x"}}]})",
                    "step 0: \"appMessage\" takes \"json\" or \"text\", not both"},
        InvalidCase{"MessageWithNeither", R"({"steps": [{"appMessage": {}}]})",
                    "step 0: \"appMessage\" needs \"json\" or \"text\""},
        InvalidCase{"SettingsResultNumber", R"({"steps": [{"settingsResults": [null, 3]}]})",
                    "step 0: \"settingsResults\"[1] must be text or null"},
        InvalidCase{"PathNotList", R"({"steps": [{"path": "en0"}]})",
                    "step 0: \"path\" must be an array"},
        InvalidCase{"NotifyNumber", R"({"steps": [{"notify": 5}]})",
                    "step 0: \"notify\" must be text"},
        InvalidCase{"ProcessWithoutPid", R"({"processes": [{"ppid": 1, "euid": 0}], "steps": []})",
                    "\"processes\"[0] needs \"pid\""},
        InvalidCase{"ProcessPidText",
                    R"({"processes": [{"pid": "7", "ppid": 1, "euid": 0}], "steps": []})",
                    "\"processes\"[0]: \"pid\" must be an integer from 0 to 2147483647"},
        InvalidCase{"InterfaceType",
                    R"({"interfaces": [{"name": "en0", "type": "ethernet", "addresses": []}],
                        "steps": []})",
                    "\"interfaces\"[0]: \"type\" must be \"wifi\", \"wiredEthernet\", "
                    "\"cellular\", \"loopback\" or \"other\""},
        InvalidCase{"BundleIdentifierNumber", R"({"bundles": {"/A.app": 1}, "steps": []})",
                    "\"bundles\": \"/A.app\" must be text or null"},
        InvalidCase{"RelativeFilePath", R"({"files": {"tmp/x": "text"}, "steps": []})",
                    "\"files\": \"tmp/x\" must be an absolute path"},
        InvalidCase{"FileWithoutText", R"({"files": {"/tmp/x": {"mode": "600"}}, "steps": []})",
                    "\"files\": \"/tmp/x\" needs \"text\""},
        InvalidCase{"ConfigurationWithNull",
                    R"({"providerConfiguration": {"rules": {"a": null}}, "steps": []})",
                    "\"providerConfiguration\": \"rules\": \"a\" must be text, a number, a flag, "
                    "an array or an object (property lists hold no null)"},
        InvalidCase{"ConfigurationNotObject", R"({"providerConfiguration": [], "steps": []})",
                    "\"providerConfiguration\" must be an object"},
        InvalidCase{"GroupContainerText", R"({"groupContainer": "yes", "steps": []})",
                    "\"groupContainer\" must be true or false"},
        InvalidCase{"HostUserNegative", R"({"hostUser": -5, "steps": []})",
                    "\"hostUser\" must be an integer from 0 to 4294967295"},
        InvalidCase{"VpnConfigurationNumber", R"({"vpnConfigurations": [1], "steps": []})",
                    "\"vpnConfigurations\"[0] must be text or null"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

// The first error is the one reported, and later steps are never looked at.
TEST(ScenarioReaderTest, ReportsTheFirstBadStep) {
  ReadResult result = readScenario(R"({"steps": [{"wake": {}}, {"bad": 1}, {"worse": 2}]})");
  ASSERT_FALSE(result.isValid());
  EXPECT_EQ(result.error().rfind("step 1: unknown step \"bad\" (the steps are ", 0), 0u)
      << result.error();
}

// The text here is well-formed JSON, so the refusal comes from the reader's own depth rule and
// names the step and key, unlike the syntax errors in the table.
TEST(ScenarioReaderTest, NestingBeyondTheLimitIsRefused) {
  std::string deep = "1";
  // Each turn wraps the text in one more array. After 100 turns the number 1 sits inside 100
  // arrays, well past the limit of 64.
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  // The tail closes, in order, the arguments of appMessage, the step object, the steps array and
  // the document.
  ReadResult result = readScenario(R"({"steps": [{"appMessage": {"json": )" + deep + "}}]}");
  ASSERT_FALSE(result.isValid());
  EXPECT_EQ(result.error(), "step 0: \"appMessage\": \"json\" is nested deeper than 64 levels");
}

TEST(ScenarioReaderTest, AppliesTheDefaultsOfTheFormat) {
  // The four steps carry just the keys they cannot do without, so the values checked below come
  // from the reader and not from the text.
  ReadResult result = readScenario(R"({"steps": [
      {"proxyFlow": {"id": "p"}},
      {"filterFlow": {"id": "f"}},
      {"writeFile": {"path": "/tmp/a", "text": "x"}},
      {"startFilter": {}}]})");
  // On failure the reader's message is printed and the test stops, so scenario() is not called on
  // a refused result.
  ASSERT_TRUE(result.isValid()) << result.error();
  const Scenario& s = result.scenario();
  EXPECT_TRUE(s.machine.processes.empty());
  // The group container exists unless a scenario turns it off with false.
  EXPECT_TRUE(s.machine.groupContainer);
  EXPECT_EQ(s.machine.hostUser, 501u);
  // Left-out keys stay distinguishable from empty ones: no configuration is an empty optional, not
  // an empty dictionary. The same holds for the initial path on the next line.
  EXPECT_FALSE(s.machine.providerConfiguration.has_value());
  EXPECT_FALSE(s.machine.initialPath.has_value());
  // std::get throws if the variant holds another type, so these lookups also check that steps keep
  // the order of the JSON array.
  const auto& proxy = std::get<ProxyFlow>(s.steps[0]);
  EXPECT_EQ(proxy.protocol, FlowProtocol::tcp);
  EXPECT_FALSE(proxy.signingIdentifier.has_value());
  // A missing token or endpoint has its own variant alternative, so code that handles a flow can
  // tell it from a given value without testing for empty data.
  EXPECT_TRUE(std::holds_alternative<NoToken>(proxy.auditToken));
  EXPECT_TRUE(std::holds_alternative<NoEndpoint>(proxy.endpoint));
  const auto& filter = std::get<FilterFlow>(s.steps[1]);
  EXPECT_TRUE(filter.socket);
  EXPECT_EQ(filter.socketType, 1);
  const auto& write = std::get<WriteFile>(s.steps[2]);
  // Both sides are octal: the text form "644" means 0644, which is 420 in decimal. Comparing with
  // a plain 644 would fail.
  EXPECT_EQ(write.content.mode, 0644u);
  EXPECT_EQ(write.content.owner, FileOwner::host);
  EXPECT_FALSE(std::get<StartFilter>(s.steps[3]).error.has_value());
}

// Several inputs deliberately differ from the defaults, such as hostUser 502 instead of 501,
// groupContainer false instead of true and mode 600 instead of 644. A reader that skipped one of
// those keys would therefore be noticed.
TEST(ScenarioReaderTest, ConvertsEveryValue) {
  // The checks below address the eleven steps by position, 0 to 10. Adding a step anywhere but at
  // the end shifts those indexes.
  ReadResult result = readScenario(R"({
      "processes": [{"pid": 700, "ppid": 1, "euid": 501, "path": "/A.app/Contents/MacOS/A"},
                    {"pid": 9, "ppid": 1, "euid": 0}],
      "bundles": {"/A.app": "com.example.a", "/B.app": null},
      "interfaces": [{"name": "en0", "type": "wiredEthernet", "addresses": ["10.0.0.2", "fe80::1"]}],
      "path": ["utun3", "en0"],
      "vpnConfigurations": ["com.example.vpn.tunnel", null],
      "vpnConfigurationsError": "denied",
      "providerConfiguration": {"rules": {"com.example.a": "direct"}, "vpnConnected": false,
                                "blockedApps": ["x"], "weight": 2.5, "count": 3},
      "groupContainer": false,
      "files": {"/tmp/plain": "hello", "/tmp/locked": {"text": "t", "mode": "600", "owner": "other"}},
      "hostUser": 502,
      "steps": [
        {"proxyFlow": {"id": "u", "protocol": "udp", "signingIdentifier": "com.example.a",
                       "auditToken": "0A0b", "endpoint": "other", "openError": "no"}},
        {"filterFlow": {"id": "f", "pid": 700, "socket": false, "socketType": 2,
                        "host": "1.2.3.4", "port": "53"}},
        {"filterFlow": {"id": "n", "auditToken": null}},
        {"connection": {"flow": "u", "state": "failed", "error": "refused"}},
        {"remoteSend": {"flow": "u", "bytes": 10, "complete": true}},
        {"outboundData": {"flow": "f", "offset": 5, "bytes": 7}},
        {"appMessage": {"json": {"type": "getStatus"}}},
        {"appMessage": {"text": "not json"}},
        {"advance": 0.05},
        {"stopFilter": {"reason": -3}},
        {"settingsResults": ["refused", null]}
      ]})");
  ASSERT_TRUE(result.isValid()) << result.error();
  const Scenario& s = result.scenario();
  // Fatal because the next lines index into the list, which would be undefined behaviour if it
  // were shorter.
  ASSERT_EQ(s.machine.processes.size(), 2u);
  EXPECT_EQ(s.machine.processes[0].path, "/A.app/Contents/MacOS/A");
  // A process without "path" is accepted and keeps an empty optional, whereas "pid" is required.
  EXPECT_FALSE(s.machine.processes[1].path.has_value());
  ASSERT_EQ(s.machine.bundles.size(), 2u);
  // A bundle mapped to null is kept as an entry without an identifier rather than dropped, which
  // is why the size above is 2.
  EXPECT_EQ(s.machine.bundles[1].second, std::nullopt);
  EXPECT_EQ(s.machine.interfaces[0].type, platform::NWInterfaceType::wiredEthernet);
  EXPECT_EQ(s.machine.interfaces[0].addresses, (std::vector<std::string>{"10.0.0.2", "fe80::1"}));
  // An optional compared with a plain vector is equal just when it holds a value and that value
  // matches, so this covers presence and order together.
  EXPECT_EQ(s.machine.initialPath, (std::vector<std::string>{"utun3", "en0"}));
  // Null keeps its place in the array, so positions in the result match positions in the JSON.
  EXPECT_EQ(s.machine.vpnConfigurations[1], std::nullopt);
  EXPECT_EQ(s.machine.vpnConfigurationsError, "denied");
  // The dereference relies on "providerConfiguration" being present in the JSON above.
  const platform::PlistDictionary& configuration = *s.machine.providerConfiguration;
  // The type passed to getIf is part of the check: a JSON flag must be stored as a bool, not as a
  // number.
  EXPECT_EQ(*configuration.at("vpnConnected").getIf<bool>(), false);
  EXPECT_EQ(*configuration.at("weight").getIf<double>(), 2.5);
  // 3 has no fraction and is stored as a 64-bit integer, while 2.5 is stored as a double. Turning
  // both into doubles would lose the difference.
  EXPECT_EQ(*configuration.at("count").getIf<std::int64_t>(), 3);
  EXPECT_EQ(
      *configuration.at("blockedApps").getIf<platform::PlistArray>()->at(0).getIf<std::string>(),
      "x");
  EXPECT_EQ(*configuration.at("rules")
                 .getIf<platform::PlistDictionary>()
                 ->at("com.example.a")
                 .getIf<std::string>(),
            "direct");
  EXPECT_FALSE(s.machine.groupContainer);
  ASSERT_EQ(s.machine.files.size(), 2u);
  // Files come out ordered by path, not as written: "/tmp/plain" stands first in the JSON, but
  // "/tmp/locked" sorts before it and is element 0.
  EXPECT_EQ(s.machine.files[0].first, "/tmp/locked");
  EXPECT_EQ(s.machine.files[0].second.mode, 0600u);
  EXPECT_EQ(s.machine.files[0].second.owner, FileOwner::other);
  // A file given as bare text is short for an object holding just "text", so both forms end up in
  // the same structure.
  EXPECT_EQ(s.machine.files[1].second.text, "hello");
  EXPECT_EQ(s.machine.hostUser, 502u);

  const auto& udp = std::get<ProxyFlow>(s.steps[0]);
  EXPECT_EQ(udp.protocol, FlowProtocol::udp);
  // Two hex digits make one byte and either letter case is accepted, so "0A0b" gives the two bytes
  // 0x0a and 0x0b.
  EXPECT_EQ(std::get<platform::Data>(udp.auditToken), (platform::Data{0x0a, 0x0b}));
  EXPECT_TRUE(std::holds_alternative<OtherEndpoint>(udp.endpoint));
  EXPECT_EQ(udp.openError, "no");
  const auto& filter = std::get<FilterFlow>(s.steps[1]);
  // A pid is stored as a pid and not turned into token bytes while reading, so the two ways of
  // naming a process stay separate alternatives.
  EXPECT_EQ(std::get<TokenOfPid>(filter.auditToken).pid, 700);
  EXPECT_FALSE(filter.socket);
  EXPECT_EQ(filter.socketType, 2);
  // Ports stay text. A JSON number such as 443 is refused, as the WrongTypedPort case shows.
  EXPECT_EQ(std::get<HostEndpoint>(filter.endpoint).port, "53");
  // An explicit null means the same as leaving the key out.
  EXPECT_TRUE(std::holds_alternative<NoToken>(std::get<FilterFlow>(s.steps[2]).auditToken));
  const auto& connection = std::get<ConnectionState>(s.steps[3]);
  EXPECT_EQ(connection.state, platform::NWConnectionStateKind::failed);
  EXPECT_EQ(connection.error, "refused");
  EXPECT_TRUE(std::get<RemoteSend>(s.steps[4]).complete);
  EXPECT_EQ(std::get<OutboundData>(s.steps[5]).offset, 5u);
  // The "json" form is written out again in compact form, so the space after the colon in the
  // input is gone from the bytes.
  EXPECT_EQ(std::get<AppMessage>(s.steps[6]).bytes, R"({"type":"getStatus"})");
  // The "text" form passes through unchanged, which lets a scenario send a message that is not
  // valid JSON.
  EXPECT_EQ(std::get<AppMessage>(s.steps[7]).bytes, "not json");
  EXPECT_DOUBLE_EQ(std::get<Advance>(s.steps[8]).seconds, 0.05);
  // Negative reasons are accepted, unlike byte counts and advances, which start at 0.
  EXPECT_EQ(std::get<StopFilter>(s.steps[9]).reason, -3);
  // Null entries are kept in sequence beside the texts, so the list still has two results.
  EXPECT_EQ(std::get<SettingsResults>(s.steps[10]).results,
            (std::vector<std::optional<std::string>>{"refused", std::nullopt}));
}

// The provider configuration and a message are the system's data, not the format's: any key.
TEST(ScenarioReaderTest, TakesAnyKeyInTheSystemsOwnData) {
  ReadResult result = readScenario(
      R"({"description": "x", "providerConfiguration": {"rules": {}, "newSetting": {"a": 1}},
          "steps": [{"appMessage": {"json": {"type": "getStatus", "extra": [1]}}}]})");
  ASSERT_TRUE(result.isValid()) << result.error();
  EXPECT_EQ(result.scenario().steps.size(), 1u);
  EXPECT_EQ(readScenario(R"({"description": 1, "steps": []})").error(),
            "\"description\" must be text");
}

// Every action the format lists is one the reader knows: none is an unknown step.
TEST(ScenarioReaderTest, KnowsEveryStepTheFormatLists) {
  for (const FormatKey& action : formatPlace("steps[]").keys) {
    SCOPED_TRACE(action.name);
    ReadResult result =
        readScenario(R"({"steps": [{")" + std::string(action.name) + R"(": true}]})");
    ASSERT_FALSE(result.isValid());
    EXPECT_EQ(result.error().find("unknown step"), std::string::npos) << result.error();
  }
}

// The fuzzer's seeds run as a regression test: each is read without harm, refused ones with one
// line, and the corpus holds both kinds.
TEST(ScenarioReaderTest, FuzzSeedsReadOrAreRefusedWithOneLine) {
  // The two counters keep the test from passing on nothing: an empty directory, or one with a
  // single kind of seed, fails at the end.
  int valid = 0;
  int invalid = 0;
  // The iteration does not descend into subdirectories and has no fixed order, so no check may
  // depend on which seed comes first. A missing directory raises an exception, which also fails
  // the test.
  for (const auto& seed : std::filesystem::directory_iterator(
           std::filesystem::path(FORKGATE_FUZZ_CORPUS_DIR) / "scenario_reader")) {
    ReadResult result = readScenario(forkgate_test::readBytes(seed.path().string()));
    if (result.isValid()) {
      ++valid;
    } else {
      ++invalid;
      EXPECT_FALSE(result.error().empty()) << seed.path();
      // The tool prints the message followed by one line break, so a break inside it would turn
      // one error into several lines.
      EXPECT_EQ(result.error().find('\n'), std::string::npos) << seed.path();
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// The tool itself: exit 2 and the reader's line on standard error, and nothing runs.
TEST(ForkgateSimCommandTest, InvalidScenarioExitsWithTwoBeforeAnythingRuns) {
  forkgate_test::TemporaryDirectory work;
  const std::string path = work / "bad.json";
  // The first step is good and the second lacks its id. Empty output below therefore shows that
  // step 0 was not carried out before step 1 was examined.
  ASSERT_TRUE(forkgate_test::writeBytes(
      path, R"({"steps": [{"startFilter": {}}, {"proxyFlow": {"pid": 700}}]})"));
  const scenario_test::ToolRun run = scenario_test::runTool({path});
  EXPECT_EQ(run.exitCode, 2);
  // The reader's message has no line break of its own; the one at the end is added by the tool.
  EXPECT_EQ(run.err, "step 1: \"proxyFlow\" needs \"id\"\n");
  EXPECT_EQ(run.out, "");
}

TEST(ForkgateSimCommandTest, ReadsTheScenarioFromStandardInput) {
  forkgate_test::TemporaryDirectory work;
  const std::string path = work / "scenario.json";
  ASSERT_TRUE(forkgate_test::writeBytes(path, R"({"steps": [{"dumpFile": "/tmp/none"}]})"));
  // The argument "-" stands for standard input, and the second parameter makes runTool open the
  // scenario file there.
  const scenario_test::ToolRun run = scenario_test::runTool({"-"}, path);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Asking for a file that does not exist is an outcome, not an error: the exit code is 0 and mode
  // and text are null. The time stays 0.0 because no step advances the clock.
  EXPECT_EQ(run.out,
            "{\"t\":0.0,\"event\":\"file\",\"mode\":null,\"path\":\"/tmp/none\",\"text\":null}\n");
}

TEST(ForkgateSimCommandTest, MissingFileAndBadArgumentsExitWithTwo) {
  const scenario_test::ToolRun missing = scenario_test::runTool({"/nonexistent/scenario.json"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "cannot read the scenario /nonexistent/scenario.json\n");
  const scenario_test::ToolRun unknownOption = scenario_test::runTool({"--json", "x.json"});
  EXPECT_EQ(unknownOption.exitCode, 2);
  EXPECT_EQ(scenario_test::runTool({}).exitCode, 2);
  // The JSON form carries private values in its arguments already; the switch is for the text.
  const scenario_test::ToolRun privateWithoutText =
      scenario_test::runTool({"--show-private", "x.json"});
  EXPECT_EQ(privateWithoutText.exitCode, 2);
  EXPECT_EQ(privateWithoutText.out, "");
  EXPECT_EQ(privateWithoutText.err,
            "forkgate-sim: --show-private goes with --text: it shows the private values in the "
            "readable lines, and the JSON Lines form carries every value in each log event's "
            "\"args\" already\n");
}

TEST(ForkgateSimCommandTest, ShowPrivateShowsTheValuesTheSystemLogHides) {
  forkgate_test::TemporaryDirectory work;
  const std::string path = work / "scenario.json";
  // One setting is enough for both halves of the log line: "block" turns up as the vpn and as the
  // direct value in the expected text.
  ASSERT_TRUE(forkgate_test::writeBytes(path, R"({"providerConfiguration": {"vpnFallback": "block"},
                "steps": [{"startProxy": {}}]})"));
  // The trailing line break is part of the search text, so nothing may follow the second value on
  // that line.
  const std::string hidden = "Fallback settings from config: vpn=<private>, direct=<private>\n";
  const std::string shown =
      "Fallback settings from config: vpn=<private:block>, direct=<private:block>\n";

  const scenario_test::ToolRun text = scenario_test::runTool({"--text", path});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find(hidden), std::string::npos) << text.out;
  const scenario_test::ToolRun whatIf = scenario_test::runTool({"--text", "--show-private", path});
  EXPECT_EQ(whatIf.exitCode, 0) << whatIf.err;
  EXPECT_NE(whatIf.out.find(shown), std::string::npos) << whatIf.out;
  // The marked form has a colon after "private", so it does not match this search. The check thus
  // shows that no value in the whole output stayed hidden.
  EXPECT_EQ(whatIf.out.find("<private>"), std::string::npos) << whatIf.out;
}

}  // namespace
}  // namespace scenario
