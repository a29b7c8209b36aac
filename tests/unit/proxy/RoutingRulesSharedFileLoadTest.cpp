/*
 * Exercises loadRulesFromSharedFile() against a JSON file in the simulated file system: which
 * contents and which kinds of file are applied, which are refused, and what is logged and passed
 * to the FlowKillCoordinator. Setup first fills the table from a provider configuration and then
 * resets the coordinator, so a refused file can be told from one that resets fields. loadedLines()
 * and missingFileLines() predict the log, and expectNothingChanged() checks the table and the
 * coordinator after a refusal. Since takeLines() drains the sink, each comparison covers only the
 * loads since the previous one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyList.h"
#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::PlistArray;
using platform::PlistDictionary;

constexpr const char* kIgnoring = "Ignoring rules file %{public}s: %{public}s";
constexpr const char* kParseFailed = "Failed to parse rules file (invalid JSON format)";

std::int64_t count(std::size_t n) { return static_cast<std::int64_t>(n); }

// The table that every case starts from, loaded from the provider configuration.
RoutingTable startingTable() {
  // Has to match the configuration in SetUp() field by field. Its two rules also supply the old
  // rule count that loadedLines() expects.
  RoutingTable t;
  t.routingRules = RoutingRules{{"com.old.app", "direct"}, {"com.older.app", "vpn"}};
  t.defaultDecision = "block";
  t.vpnFallback = "block";
  t.directFallback = "allow";
  t.isVpnConnected = false;
  t.blockedApps = BundleIdSet{"com.old.blocked"};
  return t;
}

class RoutingRulesSharedFileLoadTest : public ProxyProviderTest {
 protected:
  void SetUp() override {
    // The base class attaches the provider to the proxy host, which must be done before a
    // configuration can be loaded through it.
    ProxyProviderTest::SetUp();
    // All the keys are present so that loading this configuration again restores the whole table,
    // whatever a file changed in between.
    system.extensionHost().proxyHost().setProviderConfiguration(PlistDictionary{
        {"rules", PlistDictionary{{"com.old.app", "direct"}, {"com.older.app", "vpn"}}},
        {"defaultAction", "block"},
        {"vpnFallback", "block"},
        {"directFallback", "allow"},
        {"vpnConnected", false},
        {"blockedApps", PlistArray{"com.old.blocked"}},
    });
    provider->loadRoutingRules();
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no case runs from a wrong
    // starting table.
    ASSERT_EQ(*provider->routingTable(), startingTable());
    // What the coordinator receives from here on comes from the file alone.
    FlowKillCoordinator::shared().resetState();
    takeLines();
  }

  // The proxy's lines of a load that applied the file, for the table it left.
  static std::vector<LogLine> loadedLines(const std::string& bytes, std::string preview,
                                          const RoutingTable& t) {
    // The third line starts with the number of rules before the load, taken from startingTable().
    // A test that loads a second file without going back to the start has to correct that
    // argument. The preview is passed apart from the bytes because it can be shortened or
    // replaced.
    std::vector<LogLine> lines = {
        proxyLine(LogLevel::debug, kReading, {text(kRulesFilePath)}),
        proxyLine(LogLevel::debug, kRawContents, {integer(count(bytes.size())), text(preview)}),
        proxyLine(LogLevel::debug, kLoadedFromFile,
                  {integer(count(startingTable().routingRules.size())),
                   integer(count(t.routingRules.size())), text(t.defaultDecision),
                   integer(count(t.blockedApps.size()))}),
        proxyLine(LogLevel::debug, kFallback,
                  {text(t.vpnFallback), text(t.directFallback), flag(t.isVpnConnected)}),
    };
    // One line for each rule, in the identifier order in which RoutingRules iterates, not in the
    // order of the file.
    for (const auto& [bundleId, decision] : t.routingRules) {
      lines.push_back(proxyLine(LogLevel::debug, kRule, {text(bundleId), text(decision)}));
    }
    return lines;
  }

  // An absent file is logged at debug level, unlike a refused one, which is an error.
  static std::vector<LogLine> missingFileLines() {
    return {proxyLine(LogLevel::debug, kReading, {text(kRulesFilePath)}),
            proxyLine(LogLevel::debug, kNoFile, {text(kRulesFilePath)})};
  }

  // Valid only while the coordinator has received nothing since its last reset, because a single
  // earlier push would make the second check fail.
  void expectNothingChanged() {
    EXPECT_EQ(*provider->routingTable(), startingTable());
    EXPECT_FALSE(FlowKillCoordinator::shared().hasReceivedState());
  }
};

struct LoadCase {
  const char* name;
  std::string bytes;
  RoutingTable table;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
RoutingTable startingTableWith(void (*change)(RoutingTable&)) {
  RoutingTable t = startingTable();
  change(t);
  return t;
}

TEST_F(RoutingRulesSharedFileLoadTest, AppliesWhatTheFileCarriesAndKeepsTheRest) {
  // An absent key and an empty value differ: without "blockedApps" the old set stays, with [] it
  // is emptied. Rules are replaced as a whole, not merged, so com.old.app is gone once the file
  // names other rules. Values of the wrong type are skipped: 1 for vpnConnected leaves it false.
  const LoadCase cases[] = {
      {"empty rules empty the rule map only", R"({"rules": {}})",
       startingTableWith([](RoutingTable& t) { t.routingRules = {}; })},
      {"every member",
       R"({"rules": {"com.z.app": "block", "com.a.app": "direct"}, "defaultAction": "vpn",
           "vpnFallback": "allow", "directFallback": "block", "vpnConnected": true,
           "blockedApps": ["com.new.blocked", "com.other.blocked"]})",
       startingTableWith([](RoutingTable& t) {
         t.routingRules = {{"com.a.app", "direct"}, {"com.z.app", "block"}};
         t.defaultDecision = "vpn";
         t.vpnFallback = "allow";
         t.directFallback = "block";
         t.isVpnConnected = true;
         t.blockedApps = {"com.new.blocked", "com.other.blocked"};
       })},
      {"blockedApps that is not an array is ignored",
       R"({"rules": {"com.a.app": "vpn"}, "blockedApps": "x"})",
       startingTableWith([](RoutingTable& t) {
         t.routingRules = {{"com.a.app", "vpn"}};
       })},
      {"numbers are not booleans", R"({"rules": {}, "vpnConnected": 1})",
       startingTableWith([](RoutingTable& t) { t.routingRules = {}; })},
      {"empty blocked list empties the blocked set", R"({"rules": {}, "blockedApps": []})",
       startingTableWith([](RoutingTable& t) {
         t.routingRules = {};
         t.blockedApps = {};
       })},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(system.files().writeFile(kRulesFilePath, c.bytes));
    provider->loadRulesFromSharedFile();

    EXPECT_EQ(*provider->routingTable(), c.table);
    // Only the proxy's lines are compared, since the coordinator's lines differ from case to case.
    EXPECT_EQ(takeLines(kProxyCategory), loadedLines(c.bytes, c.bytes, c.table));
    FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
    EXPECT_TRUE(coordinator.hasReceivedState());
    // Fallback blocking is expected only with the VPN down and the fallback "block". The "every
    // member" case turns both around and expects false; the other cases keep the starting values
    // and expect true.
    coordinator.updateMonitoredApps({"com.monitored.app"});
    EXPECT_EQ(coordinator.shouldBlockForVpnFallback("com.monitored.app"),
              !c.table.isVpnConnected && c.table.vpnFallback == "block");
    for (const std::string& blocked : c.table.blockedApps) {
      EXPECT_TRUE(coordinator.shouldBlockFlow(blocked)) << blocked;
    }
    // The coordinator was reset before the load, so it can know com.old.blocked only from this
    // load. A file without "blockedApps" must therefore push the set the table kept, not just what
    // the file itself carried.
    EXPECT_EQ(coordinator.shouldBlockFlow("com.old.blocked"),
              c.table.blockedApps.contains("com.old.blocked"));

    // Back to the starting point for the next case: the configuration carries every field.
    provider->loadRoutingRules();
    ASSERT_EQ(*provider->routingTable(), startingTable());
    // Comes after the configuration load, because that load pushes a state of its own to the
    // coordinator.
    FlowKillCoordinator::shared().resetState();
    takeLines();
  }
}

TEST_F(RoutingRulesSharedFileLoadTest, CoordinatorHearsTheStateBeforeTheSummaryLines) {
  const std::string bytes =
      R"({"rules": {"com.a.app": "direct"}, "vpnConnected": true, "blockedApps": ["com.b.app"]})";
  ASSERT_TRUE(system.files().writeFile(kRulesFilePath, bytes));
  provider->loadRulesFromSharedFile();

  RoutingTable expected = startingTableWith([](RoutingTable& t) {
    t.routingRules = {{"com.a.app", "direct"}};
    t.isVpnConnected = true;
    t.blockedApps = {"com.b.app"};
  });
  std::vector<LogLine> lines = loadedLines(bytes, bytes, expected);
  // The first two lines report the reading and the raw contents, so offset 2 places the
  // coordinator's lines right before the summary. "block" is the fallback kept from the starting
  // table, and the counts 1, 0, 1 follow from the coordinator's empty set after the reset.
  lines.insert(
      lines.begin() + 2,
      {coordinatorLine(LogLevel::info, kVpnStateUpdated, {flag(true), text("block"), flag(true)}),
       coordinatorLine(LogLevel::info, kBlockedAppsUpdated, {integer(1), integer(0), integer(1)})});
  EXPECT_EQ(takeLines(), lines);
}

TEST_F(RoutingRulesSharedFileLoadTest, AFileWithoutValidRulesChangesNothing) {
  // "rules" is required, and one bad decision spoils the whole file: in the fifth text the valid
  // "defaultAction" is not applied either. This is stricter than loading the provider
  // configuration, which skips just the key in question. The last text lacks its final brace.
  const std::string cases[] = {
      "",
      "[]",
      "not json",
      R"({"defaultAction": "direct"})",
      R"({"rules": {"com.a.app": 1}, "defaultAction": "direct"})",
      R"({"rules": {"com.a.app": "vpn"})",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(system.files().writeFile(kRulesFilePath, bytes));
    provider->loadRulesFromSharedFile();

    // The contents are logged before they are parsed, so even the empty file gets a raw line, with
    // length 0 and an empty text.
    EXPECT_EQ(
        takeLines(),
        (std::vector<LogLine>{
            proxyLine(LogLevel::debug, kReading, {text(kRulesFilePath)}),
            proxyLine(LogLevel::debug, kRawContents, {integer(count(bytes.size())), text(bytes)}),
            proxyLine(LogLevel::debug, kParseFailed),
        }));
    expectNothingChanged();
  }
}

TEST_F(RoutingRulesSharedFileLoadTest, PreviewShowsTheFirst500BytesAndTheFullLength) {
  // Valid JSON of 600 bytes; the padding sits inside a decision text.
  const std::string head = R"({"rules": {"com.a.app": ")";
  const std::string tail = R"("}})";
  // The head has 25 bytes and the tail 3, which leaves 572 bytes of padding.
  const std::string bytes = head + std::string(600 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(bytes.size(), 600u);
  ASSERT_TRUE(system.files().writeFile(kRulesFilePath, bytes));
  provider->loadRulesFromSharedFile();

  std::vector<LogLine> lines = takeLines(kProxyCategory);
  ASSERT_GE(lines.size(), 2u);
  // The length is that of the whole file, 600, while the text stops at 500 bytes.
  EXPECT_EQ(lines[1],
            proxyLine(LogLevel::debug, kRawContents, {integer(600), text(bytes.substr(0, 500))}));
  // Parsing must use all the bytes: cut at 500, the text would end inside a string and be invalid
  // JSON.
  EXPECT_EQ(provider->routingTable()->routingRules.size(), 1u);
}

TEST_F(RoutingRulesSharedFileLoadTest, ACharacterCutByThePreviewShowsNonUtf8AndStillLoads) {
  // "é" (two bytes) occupies bytes 500 and 501 of a valid file.
  const std::string head = R"({"rules": {"com.a.app": ")";
  // The 25 bytes of the head and 474 of padding make 499, so a preview of 500 bytes ends after the
  // first byte of the two-byte character. The cut piece is not valid UTF-8 and is replaced as a
  // whole.
  const std::string bytes = head + std::string(499 - head.size(), 'x') + "\xc3\xa9" + R"("}})";
  ASSERT_TRUE(system.files().writeFile(kRulesFilePath, bytes));
  provider->loadRulesFromSharedFile();

  RoutingTable expected = startingTable();
  // The replacement concerns the log alone; the rule keeps both bytes of the character.
  expected.routingRules =
      RoutingRules{{"com.a.app", std::string(499 - head.size(), 'x') + "\xc3\xa9"}};
  EXPECT_EQ(*provider->routingTable(), expected);
  EXPECT_EQ(takeLines(kProxyCategory), loadedLines(bytes, "<non-utf8>", expected));
}

TEST_F(RoutingRulesSharedFileLoadTest, MissingFileChangesNothing) {
  // No file has been written at this point, neither by SetUp() nor by the fixture.
  provider->loadRulesFromSharedFile();

  EXPECT_EQ(takeLines(), missingFileLines());
  expectNothingChanged();
}

TEST_F(RoutingRulesSharedFileLoadTest, UntrustedFilesChangeNothing) {
  // The contents would be accepted and would change the rules, the default and the blocked set, so
  // an unchanged table can only come from the file's mode or owner.
  const std::string valid =
      R"({"rules": {"com.evil.app": "direct"}, "defaultAction": "direct", "blockedApps": []})";
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::optional<std::uint32_t> owner;
    const char* reason;
  };
  // Modes are octal. 0602 lets others write but not the group, 0660 the reverse, and either is
  // enough for a refusal. The owner counts on its own: uid 20 is refused even with 0400, where
  // nobody has write permission, since an owner can change the mode at will.
  const Case cases[] = {
      {"world-writable", 0666, std::nullopt, "writable by group or others"},
      {"other-writable only", 0602, std::nullopt, "writable by group or others"},
      {"group-writable", 0660, std::nullopt, "writable by group or others"},
      {"owned by another user", 0644, 502u, "owned by uid 502"},
      {"owned by another user, read-only", 0400, 20u, "owned by uid 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(system.files().writeFile(kRulesFilePath, valid, c.mode, c.owner));
    provider->loadRulesFromSharedFile();

    // There is no raw contents line: the file is refused before anything of it reaches the log.
    EXPECT_EQ(takeLines(),
              (std::vector<LogLine>{
                  proxyLine(LogLevel::debug, kReading, {text(kRulesFilePath)}),
                  proxyLine(LogLevel::error, kIgnoring, {text(kRulesFilePath), text(c.reason)}),
              }));
    expectNothingChanged();
  }
}

TEST_F(RoutingRulesSharedFileLoadTest, ASymbolicLinkIsNotFollowed) {
  const std::string valid = R"({"rules": {"com.evil.app": "direct"}})";
  // The target is a regular file of root with mode 0644, which would be accepted under the rules
  // path itself. The link is thus the only reason for the refusal, and it is logged like a missing
  // file.
  ASSERT_TRUE(system.files().writeFile("/tmp/elsewhere.json", valid, 0644, 0u));
  ASSERT_TRUE(system.files().symlink(kRulesFilePath, "/tmp/elsewhere.json"));
  provider->loadRulesFromSharedFile();

  EXPECT_EQ(takeLines(), missingFileLines());
  expectNothingChanged();
}

TEST_F(RoutingRulesSharedFileLoadTest, ADirectoryOrAFifoIsNotARulesFile) {
  ASSERT_TRUE(system.files().makeDirectory(kRulesFilePath));
  provider->loadRulesFromSharedFile();
  // The directory has to go first, because mkfifo() fails if the path already exists.
  ASSERT_TRUE(system.files().remove(kRulesFilePath));
  // mkfifo() works on the real file system, hence the translation of the path. The FIFO has no
  // writer, so a load that opened it for reading in the ordinary blocking way would never return.
  ASSERT_EQ(::mkfifo(system.files().realPath(kRulesFilePath).c_str(), 0600), 0);
  provider->loadRulesFromSharedFile();

  const std::vector<LogLine> refusal = {
      proxyLine(LogLevel::debug, kReading, {text(kRulesFilePath)}),
      proxyLine(LogLevel::error, kIgnoring, {text(kRulesFilePath), text("not a regular file")})};
  // The sink is drained once for both loads, so the same pair of lines is expected twice.
  std::vector<LogLine> twice = refusal;
  twice.insert(twice.end(), refusal.begin(), refusal.end());
  EXPECT_EQ(takeLines(), twice);
  expectNothingChanged();
}

TEST_F(RoutingRulesSharedFileLoadTest, FilesOfRootAndOfTheHostUserAreTrusted) {
  struct Case {
    const char* name;
    std::uint32_t hostUser;
    std::optional<std::uint32_t> owner;
    std::uint32_t mode;
  };
  // Root's file is accepted although the host user is 501. The third case moves the host user to
  // 600 and the file's owner with it, which shows that the comparison follows the setting and not
  // a fixed number.
  const Case cases[] = {
      {"root", 501, 0u, 0644},
      {"host user by default", 501, std::nullopt, 0644},
      {"another host user", 600, 600u, 0600},
      {"read-only for all", 501, 501u, 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.files().setHostApplicationUserId(c.hostUser);
    const std::string bytes = R"({"rules": {"com.trusted.app": "direct"}})";
    ASSERT_TRUE(system.files().writeFile(kRulesFilePath, bytes, c.mode, c.owner));
    provider->loadRulesFromSharedFile();

    // The file names rules only, so the other fields keep their starting values in every round.
    RoutingTable expected = startingTableWith([](RoutingTable& t) {
      t.routingRules = {{"com.trusted.app", "direct"}};
    });
    EXPECT_EQ(*provider->routingTable(), expected);
    // The table is not restored between cases. The first load replaces the two starting rules, as
    // loadedLines() assumes; each later one replaces the single rule left by the case before, so
    // its old count is 1.
    std::vector<LogLine> lines = loadedLines(bytes, bytes, expected);
    std::vector<LogLine> actual = takeLines(kProxyCategory);
    // Later cases start from this case's rules.
    if (&c != &cases[0]) lines[2].arguments[0] = integer(1);
    EXPECT_EQ(actual, lines);
  }
}

}  // namespace
}  // namespace forkgate
