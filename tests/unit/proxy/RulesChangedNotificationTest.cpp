/*
 * Drives the provider's reaction to a changed rules file, through a posted notification or by
 * calling the handler directly, and checks it mainly by the exact log lines and their order. A
 * typical test loads a first file with startWith, rewrites or removes it, runs the handler and
 * then reads the log. The handler reloads, compares old and new rules, ends sessions, and brings
 * the shared FlowKillCoordinator up to date, whose state the tests query as well. Log lines are
 * consumed when taken, so a test must take leftovers from its setup before the step it wants to
 * observe. Work left on queues runs only when the simulated system is run until idle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {
namespace {

using platform::LogLevel;

// Lines are compared by format string and arguments, not by rendered text, so these must equal the
// provider's formats character for character, privacy markers included.
constexpr const char* kCountBefore = "Current routingRules.count BEFORE reload: %ld";
constexpr const char* kOldRule = "Old rule: %{public}s -> %{public}s";
constexpr const char* kIdentical = "Rules identical after reload: %{bool}d";
constexpr const char* kCountAfter = "routingRules.count AFTER reload: %ld";
constexpr const char* kActiveSessions = "Active proxy sessions at notification time: %ld";
constexpr const char* kKillStart = "killSessionsForChangedRules: oldRules=%ld newRules=%ld";
constexpr const char* kBlockChanged = "Block state changed: +%ld blocked, -%ld unblocked";

class RulesChangedNotificationTest : public ProxyProviderTest {
 protected:
  void post() { system.notifications().postNotification(kNotification); }
  const auto& settingsRequests() { return system.extensionHost().proxyHost().requests(); }

  // The lines of these formats only, in order.
  std::vector<LogLine> takeLinesOf(std::initializer_list<std::string_view> formats) {
    // Taking empties the log, so lines of other formats are lost too and cannot be asked for in a
    // later call. To see the order between several formats, name them all in one call.
    std::vector<LogLine> kept;
    for (LogLine& line : takeLines()) {
      if (std::find(formats.begin(), formats.end(), line.format) != formats.end()) {
        kept.push_back(std::move(line));
      }
    }
    return kept;
  }
};

// The second registration is logged like the first but adds no second observer. With two observers
// one post would run the handler twice and log the receipt twice.
TEST_F(RulesChangedNotificationTest, OneRegistrationRunsTheHandlerOncePerDelivery) {
  provider->registerForRulesChangedNotification();
  provider->registerForRulesChangedNotification();
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{proxyLine(LogLevel::info, kRegistered),
                                               proxyLine(LogLevel::info, kRegistered)}));
  EXPECT_EQ(system.notifications().observerCount(kNotification), 1u);

  post();
  EXPECT_EQ(takeLinesOf({kNotificationReceived}),
            std::vector<LogLine>{proxyLine(LogLevel::debug, kNotificationReceived)});
  // The observer is bound to one name; another name with the same prefix must not reach the
  // handler.
  system.notifications().postNotification("io.veltrow.Forkgate.otherChange");
  EXPECT_EQ(takeLinesOf({kNotificationReceived}), std::vector<LogLine>{});
}

TEST_F(RulesChangedNotificationTest, DeliveryAfterTheProviderIsGoneDoesNothing) {
  provider->registerForRulesChangedNotification();
  // The host is given another provider first, so that the reset below lets go of the old one and
  // the observer is left without its target.
  system.extensionHost().attachProxy(TransparentProxyProvider::create());
  provider.reset();
  // Drops the registration line, which would otherwise count as output of the delivery.
  takeLines();

  post();
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
}

// With the file gone the loaded state stays as it was, so old and new rules are equal. The handler
// still walks through all its steps: it compares com.example.a as vpn against vpn, counts 0
// changes and updates the monitored set.
TEST_F(RulesChangedNotificationTest, WithoutARulesFileNothingChangesAndNothingIsKilled) {
  startWith(R"({"rules": {"com.example.a": "vpn"}, "blockedApps": ["com.example.b"]})");
  ASSERT_TRUE(system.files().remove(kRulesFilePath));

  provider->handleRulesChangedNotification();
  // Lets queued work finish before the log is read, so that a late kill or settings request would
  // show up here.
  system.runUntilIdle();

  EXPECT_EQ(
      takeLines(),
      (std::vector<LogLine>{
          proxyLine(LogLevel::debug, kNotificationReceived),
          proxyLine(LogLevel::debug, kCountBefore, {integer(1)}),
          proxyLine(LogLevel::debug, kOldRule, {text("com.example.a"), text("vpn")}),
          proxyLine(LogLevel::debug, kReading, {text(kRulesFilePath)}),
          proxyLine(LogLevel::debug, kNoFile, {text(kRulesFilePath)}),
          proxyLine(LogLevel::debug, kIdentical, {flag(true)}),
          proxyLine(LogLevel::debug, kCountAfter, {integer(1)}),
          proxyLine(LogLevel::debug, kActiveSessions, {integer(0)}),
          proxyLine(LogLevel::debug, kKillStart, {integer(1), integer(1)}),
          proxyLine(LogLevel::debug, kComparing, {text("com.example.a"), text("vpn"), text("vpn")}),
          proxyLine(LogLevel::debug, kChangedCount, {integer(0)}),
          proxyLine(LogLevel::debug, kNoChanges),
          coordinatorLine(LogLevel::info, kMonitoringUpdated, {integer(1), integer(0), integer(1)}),
      }));
  // A flush would leave requests here; the tests of a changed blocked set expect two.
  EXPECT_TRUE(settingsRequests().empty());
  EXPECT_TRUE(FlowKillCoordinator::shared().shouldBlockFlow("com.example.b"));
}

// The file load pushes the blocked set only when it loads; without a file the handler's own push
// is what gives a coordinator that lost its state (a filter restart, say) the blocked set again.
TEST_F(RulesChangedNotificationTest, WithoutARulesFileTheHandlerStillGivesTheFilterTheBlockedSet) {
  startWith(R"({"rules": {}, "blockedApps": ["com.example.b"]})");
  ASSERT_TRUE(system.files().remove(kRulesFilePath));
  // Only the coordinator forgets the blocked set; the provider still holds it from the first load.
  // The assertion below proves that the later true result comes from the handler and not from
  // startWith.
  FlowKillCoordinator::shared().resetState();
  ASSERT_FALSE(FlowKillCoordinator::shared().shouldBlockFlow("com.example.b"));
  takeLines();

  provider->handleRulesChangedNotification();

  EXPECT_EQ(takeLinesOf({kNoFile, kBlockedAppsUpdated}),
            (std::vector<LogLine>{
                proxyLine(LogLevel::debug, kNoFile, {text(kRulesFilePath)}),
                coordinatorLine(LogLevel::info, kBlockedAppsUpdated,
                                {integer(1), integer(0), integer(1)}),
            }));
  EXPECT_TRUE(FlowKillCoordinator::shared().shouldBlockFlow("com.example.b"));
}

// The full list fixes the order. The load pushes the VPN state before it reports the rules it
// read, the old rules are captured before the load so that direct can be compared with vpn, and
// the monitored set is updated only after the kills.
TEST_F(RulesChangedNotificationTest, ADeliveryReloadsComparesKillsAndThenUpdatesTheFilter) {
  startWith(R"({"rules": {"com.example.a": "direct"}})");
  provider->registerForRulesChangedNotification();
  // Kept in a variable because the raw contents line must report exactly this text and its size in
  // bytes.
  const std::string file = R"({"rules": {"com.example.a": "vpn"}})";
  writeRules(file);
  takeLines();

  post();
  system.runUntilIdle();

  EXPECT_EQ(
      takeLines(),
      (std::vector<LogLine>{
          proxyLine(LogLevel::debug, kNotificationReceived),
          proxyLine(LogLevel::debug, kCountBefore, {integer(1)}),
          proxyLine(LogLevel::debug, kOldRule, {text("com.example.a"), text("direct")}),
          proxyLine(LogLevel::debug, kReading, {text(kRulesFilePath)}),
          proxyLine(LogLevel::debug, kRawContents,
                    {integer(static_cast<std::int64_t>(file.size())), text(file)}),
          coordinatorLine(LogLevel::info, kVpnStateUpdated,
                          {flag(true), text("allow"), flag(false)}),
          proxyLine(LogLevel::debug, kLoadedFromFile,
                    {integer(1), integer(1), text("vpn"), integer(0)}),
          proxyLine(LogLevel::debug, kFallback, {text("allow"), text("block"), flag(true)}),
          proxyLine(LogLevel::debug, kRule, {text("com.example.a"), text("vpn")}),
          proxyLine(LogLevel::debug, kIdentical, {flag(false)}),
          proxyLine(LogLevel::debug, kCountAfter, {integer(1)}),
          proxyLine(LogLevel::debug, kActiveSessions, {integer(0)}),
          proxyLine(LogLevel::debug, kKillStart, {integer(1), integer(1)}),
          proxyLine(LogLevel::debug, kComparing,
                    {text("com.example.a"), text("direct"), text("vpn")}),
          proxyLine(LogLevel::debug, kLeftDirect, {text("com.example.a")}),
          proxyLine(LogLevel::debug, kChangedCount, {integer(1)}),
          proxyLine(LogLevel::debug, kActiveCount, {integer(0)}),
          proxyLine(LogLevel::info, kGracefullyKilled, {integer(0), integer(1)}),
          coordinatorLine(LogLevel::info, kMonitoringUpdated, {integer(1), integer(0), integer(1)}),
      }));
  EXPECT_TRUE(FlowKillCoordinator::shared().shouldMonitorFlow("com.example.a"));
  EXPECT_TRUE(settingsRequests().empty());
}

// Monitored are the applications with a rule other than "direct" that are not in blockedApps. The
// unknown decision "other" is therefore monitored, and so is "block", since a block rule does not
// put an application into blockedApps. com.c.blocked has a vpn rule but is left out as blocked.
TEST_F(RulesChangedNotificationTest, MonitoredSetLeavesOutDirectRulesAndBlockedApplications) {
  startWith(R"({"rules": {}})");
  writeRules(R"({"rules": {"com.a.vpn": "vpn", "com.b.direct": "direct", "com.c.blocked": "vpn",
                           "com.d.block": "block", "com.e.other": "other"},
                 "blockedApps": ["com.c.blocked"]})");
  provider->handleRulesChangedNotification();
  system.runUntilIdle();

  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  for (const char* monitored : {"com.a.vpn", "com.d.block", "com.e.other"}) {
    EXPECT_TRUE(coordinator.shouldMonitorFlow(monitored)) << monitored;
  }
  for (const char* unmonitored : {"com.b.direct", "com.c.blocked"}) {
    EXPECT_FALSE(coordinator.shouldMonitorFlow(unmonitored)) << unmonitored;
  }
  EXPECT_TRUE(coordinator.shouldBlockFlow("com.c.blocked"));
}

struct BlockChangeCase {
  const char* name;
  // JSON text of an array, brackets included, since the test pastes it straight into the rules
  // file.
  std::string oldBlocked;
  std::string newBlocked;
  // The expected lines about the block change and the flush, in order; empty when the set stays
  // the same.
  std::vector<LogLine> lines;
  std::size_t settingsRequests;

  // Makes the test framework print the case by name in failure messages instead of dumping the raw
  // bytes of the struct.
  friend void PrintTo(const BlockChangeCase& c, std::ostream* out) { *out << c.name; }
};

class RulesChangedBlockStateTest : public RulesChangedNotificationTest,
                                   public testing::WithParamInterface<BlockChangeCase> {};

TEST_P(RulesChangedBlockStateTest, AChangedBlockedSetFlushesDeclinedFlows) {
  const BlockChangeCase& c = GetParam();
  // With "[]" this builds {"rules": {}, "blockedApps": []}. The rules stay empty in both files, so
  // a flush can only come from the blocked set.
  startWith(R"({"rules": {}, "blockedApps": )" + c.oldBlocked + "}");
  writeRules(R"({"rules": {}, "blockedApps": )" + c.newBlocked + "}");
  provider->handleRulesChangedNotification();

  // The lines are already there when the handler returns, but the settings requests are complete
  // only after the queues have run, which is why they are counted after the idle run.
  EXPECT_EQ(takeLinesOf({kBlockChanged, kAddingSentinel}), c.lines);
  system.runUntilIdle();
  EXPECT_EQ(settingsRequests().size(), c.settingsRequests);
}

// Only the difference of the two sets counts. In Swapped the old set is b, c and the new one c, d,
// e: d and e are new, b is gone and c counts for neither side, which gives +2 and -1. The sizes
// alone would suggest +1.
INSTANTIATE_TEST_SUITE_P(
    Sets, RulesChangedBlockStateTest,
    testing::Values(
        BlockChangeCase{"Blocked",
                        "[]",
                        R"(["com.b.app"])",
                        {proxyLine(LogLevel::info, kBlockChanged, {integer(1), integer(0)}),
                         proxyLine(LogLevel::debug, kAddingSentinel)},
                        2},
        BlockChangeCase{"Unblocked",
                        R"(["com.b.app"])",
                        "[]",
                        {proxyLine(LogLevel::info, kBlockChanged, {integer(0), integer(1)}),
                         proxyLine(LogLevel::debug, kAddingSentinel)},
                        2},
        BlockChangeCase{"Swapped",
                        R"(["com.b.app", "com.c.app"])",
                        R"(["com.c.app", "com.d.app", "com.e.app"])",
                        {proxyLine(LogLevel::info, kBlockChanged, {integer(2), integer(1)}),
                         proxyLine(LogLevel::debug, kAddingSentinel)},
                        2},
        BlockChangeCase{"Unchanged", R"(["com.b.app"])", R"(["com.b.app"])", {}, 0}),
    [](const testing::TestParamInfo<BlockChangeCase>& info) {
      // This becomes part of the test name, so a case name must be unique and contain only
      // letters, digits and underscores.
      return std::string(info.param.name);
    });

// Two reasons for a flush meet in one reload. The rule change comes first and starts the flush;
// the block change is then logged but finds a flush under way and skips its own.
TEST_F(RulesChangedNotificationTest, BecomingDirectAndABlockChangeInOneReloadFlushOnce) {
  startWith(R"({"rules": {"com.example.a": "vpn"}})");
  writeRules(R"({"rules": {"com.example.a": "direct"}, "blockedApps": ["com.example.b"]})");
  provider->handleRulesChangedNotification();

  EXPECT_EQ(takeLinesOf({kBecameDirect, kBlockChanged, kAddingSentinel, kFlushSkipped}),
            (std::vector<LogLine>{
                proxyLine(LogLevel::debug, kBecameDirect, {text("com.example.a")}),
                proxyLine(LogLevel::debug, kAddingSentinel),
                proxyLine(LogLevel::info, kBlockChanged, {integer(1), integer(0)}),
                proxyLine(LogLevel::debug, kFlushSkipped),
            }));
  system.runUntilIdle();
  // Two requests are what one flush makes; a second flush would bring the number to four.
  EXPECT_EQ(settingsRequests().size(), 2u);
}

}  // namespace
}  // namespace forkgate
