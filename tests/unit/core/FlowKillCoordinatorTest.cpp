/*
 * Exercises the coordinator's decisions, its log lines and its queue of blocked-flow records. An
 * identifier is first replaced by its registered parent, if it has one, and then matched against
 * the monitored or blocked set; the fallback decision also depends on the last VPN state. Tests
 * set state through the update calls, ask the three yes/no questions, and read the log through a
 * capturing sink that is emptied on each read. Because of that, a test that checks later lines
 * must first take those written by its own setup.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/FlowKillCoordinator.h"
#include "platform/Log.h"
#include "support/LogLine.h"
#include "unit/LogFormats.h"
#include "unit/control/RecordTestSupport.h"
#include "unit/core/FlowKillCoordinatorTestAccess.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::LogValue;

constexpr const char* kStateReset = "Coordinator state reset (proxy stopped)";

constexpr const char* kCategory = "FlowKillCoordinator";

using forkgate_test::LogLine;

// The number ends up in the bundle identifier, so a record's place in the queue can be read back
// from it: 1 gives "com.example.App1".
ActivityLogEntryIPC recordNumbered(int number) {
  ActivityLogEntryIPC entry;
  entry.bundleId = "com.example.App" + std::to_string(number);
  entry.appName = ActivityLogEntryIPC::appNameFor(entry.bundleId);
  entry.routingDecision = "block";
  entry.actualRoute = "blocked";
  entry.destinationIp = "192.0.2.1";
  entry.destinationPort = 443;
  entry.protocolType = "udp";
  return entry;
}

// gtest builds a new fixture for each test, so each starts with its own sink and its own
// coordinator, apart from the shared() instance.
class FlowKillCoordinatorTest : public testing::Test {
 protected:
  // Runs after the members are built, so nothing logged while the fixture's first coordinator is
  // constructed reaches the sink.
  void SetUp() override { platform::setLogSink(&sink); }
  // The sink is a member of the fixture, so logging has to let go of it before the fixture is
  // destroyed.
  void TearDown() override { platform::setLogSink(nullptr); }

  // The lines written since the last call, each from the coordinator's own logger.
  std::vector<LogLine> takeLines() {
    std::vector<LogLine> lines;
    for (const platform::LogRecord& record : sink.take()) {
      // These checks cannot be fatal ones, because gtest's ASSERT macros only work in functions
      // that return void.
      EXPECT_EQ(record.subsystem, "io.veltrow.Forkgate.Extension");
      EXPECT_EQ(record.category, "FlowKillCoordinator");
      lines.push_back(forkgate_test::logLineOf(record));
    }
    return lines;
  }

  // Consumes the captured lines, so each call covers what was written since the previous one. The
  // category is not compared here because takeLines has already checked it.
  void expectLines(const std::vector<LogLine>& expected) {
    const std::vector<LogLine> actual = takeLines();
    // A differing count stops the comparison, since the loop would otherwise index past the
    // shorter list.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].level, expected[i].level) << i;
      EXPECT_EQ(actual[i].format, expected[i].format) << i;
      EXPECT_EQ(actual[i].arguments, expected[i].arguments) << i;
    }
  }

  platform::CapturingLogSink sink;
  std::unique_ptr<FlowKillCoordinator> coordinator =
      FlowKillCoordinatorTestAccess::makeCoordinator();
};

// Covers the empty identifier and a built-in child as well, and shows that asking questions and
// draining an empty queue log nothing.
TEST_F(FlowKillCoordinatorTest, NewCoordinatorHasNoStateAndAnswersNo) {
  EXPECT_FALSE(coordinator->hasReceivedState());
  for (const char* bundleId : {"com.apple.Safari", "com.apple.WebKit.Networking", "", "x"}) {
    EXPECT_FALSE(coordinator->shouldMonitorFlow(bundleId)) << bundleId;
    EXPECT_FALSE(coordinator->shouldBlockFlow(bundleId)) << bundleId;
    EXPECT_FALSE(coordinator->shouldBlockForVpnFallback(bundleId)) << bundleId;
  }
  EXPECT_TRUE(coordinator->drainQuicBlocks().empty());
  expectLines({});
}

// Setting the monitored apps does not count as receiving state, and being monitored is not enough
// to block for fallback while no VPN state has arrived.
TEST_F(FlowKillCoordinatorTest, MonitoredSetWithoutVpnStateNeverBlocksForFallback) {
  coordinator->updateMonitoredApps({"com.example.App"});
  EXPECT_TRUE(coordinator->shouldMonitorFlow("com.example.App"));
  EXPECT_FALSE(coordinator->hasReceivedState());
  EXPECT_FALSE(coordinator->shouldBlockForVpnFallback("com.example.App"));
}

TEST_F(FlowKillCoordinatorTest, SharedIsOneInstance) {
  FlowKillCoordinator* fromOtherThread = nullptr;
  // Joining before the pointer is read makes the other thread's write visible and leaves no race.
  std::thread([&] { fromOtherThread = &FlowKillCoordinator::shared(); }).join();
  EXPECT_EQ(&FlowKillCoordinator::shared(), &FlowKillCoordinator::shared());
  EXPECT_EQ(fromOtherThread, &FlowKillCoordinator::shared());
}

// Both sets match a member, the member followed by a dot and anything, and nothing else.
TEST_F(FlowKillCoordinatorTest, SetsMatchMembersAndTheirDottedDescendants) {
  struct Case {
    const char* bundleId;
    bool matches;
  };
  // A match has to end at a dot or at the end of the identifier: "com.example.App." counts as a
  // descendant with an empty rest, "com.example.AppHelper" does not. Case matters, and a member
  // found later in the identifier does not count.
  const Case cases[] = {
      {"com.example.App", true},
      {"com.example.App.Helper", true},
      {"com.example.App.a.b.c", true},
      {"com.example.App.", true},
      {"com.example.AppHelper", false},
      {"com.example.Ap", false},
      {"com.example", false},
      {"com.example.app", false},
      {"COM.EXAMPLE.APP", false},
      {"x.com.example.App", false},
      {"", false},
  };
  coordinator->updateMonitoredApps({"com.example.App"});
  coordinator->updateBlockedApps({"com.example.App"});
  // The fallback question says yes only while the VPN is down and the fallback is "block", so
  // without this call the matching rows would fail their third check.
  coordinator->updateVpnState(false, "block");
  for (const Case& c : cases) {
    EXPECT_EQ(coordinator->shouldMonitorFlow(c.bundleId), c.matches) << c.bundleId;
    EXPECT_EQ(coordinator->shouldBlockFlow(c.bundleId), c.matches) << c.bundleId;
    EXPECT_EQ(coordinator->shouldBlockForVpnFallback(c.bundleId), c.matches) << c.bundleId;
  }
}

TEST_F(FlowKillCoordinatorTest, BlockedAndMonitoredSetsAreIndependent) {
  coordinator->updateMonitoredApps({"com.example.Vpn"});
  coordinator->updateBlockedApps({"com.example.Blocked"});
  EXPECT_TRUE(coordinator->shouldMonitorFlow("com.example.Vpn"));
  EXPECT_FALSE(coordinator->shouldBlockFlow("com.example.Vpn"));
  EXPECT_TRUE(coordinator->shouldBlockFlow("com.example.Blocked"));
  EXPECT_FALSE(coordinator->shouldMonitorFlow("com.example.Blocked"));
}

TEST_F(FlowKillCoordinatorTest, KnownXpcMappingsAreTheBuiltInTable) {
  // Vectors compare in order, so both the pairs and their sequence are fixed.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"com.apple.WebKit.Networking", "com.apple.Safari"},
      {"com.apple.WebKit.WebContent", "com.apple.Safari"},
      {"com.apple.WebKit.GPU", "com.apple.Safari"},
      {"com.apple.Safari.SearchHelper", "com.apple.Safari"},
  };
  EXPECT_EQ(FlowKillCoordinator::knownXpcMappings(), expected);
}

// Nothing is registered here, so the parents come from construction. The SearchHelper entry would
// match Safari through its dotted name anyway; the three WebKit identifiers depend on the mapping.
TEST_F(FlowKillCoordinatorTest, BuiltInChildrenFollowSafariFromConstruction) {
  coordinator->updateMonitoredApps({"com.apple.Safari"});
  coordinator->updateBlockedApps({"com.apple.Safari"});
  for (const auto& [child, parent] : FlowKillCoordinator::knownXpcMappings()) {
    EXPECT_TRUE(coordinator->shouldMonitorFlow(child)) << child;
    EXPECT_TRUE(coordinator->shouldBlockFlow(child)) << child;
  }
  // This replaces the set, so Safari is no longer in it. The child is looked up as Safari and
  // therefore does not match its own entry.
  coordinator->updateMonitoredApps({"com.apple.WebKit.Networking"});
  EXPECT_FALSE(coordinator->shouldMonitorFlow("com.apple.WebKit.Networking"))
      << "a mapped child is judged by its parent only";
}

TEST_F(FlowKillCoordinatorTest, FirstChildRegistrationLogsAndLaterOnesReplaceSilently) {
  coordinator->updateMonitoredApps({"com.example.Parent"});
  coordinator->updateBlockedApps({"com.example.Other"});
  // Discards the two set-update lines so that the next check sees only the registration.
  takeLines();

  coordinator->registerChildProcess("org.helper.Tool", "com.example.Parent");
  expectLines(
      {{kCategory,
        LogLevel::debug,
        kChildRegistered,
        {LogValue{std::string("org.helper.Tool")}, LogValue{std::string("com.example.Parent")}}}});
  // Shows the mapping in effect: the tool's own name is in neither set, only its parent's.
  EXPECT_TRUE(coordinator->shouldMonitorFlow("org.helper.Tool"));
  EXPECT_FALSE(coordinator->shouldMonitorFlow("org.helper.Tool.Sub"))
      << "only the exact child identifier is mapped";

  // Three silent replacements: a new parent, the same parent again, and a new parent for a child
  // that was mapped from construction. A line is written only when the child had no mapping
  // before.
  coordinator->registerChildProcess("org.helper.Tool", "com.example.Other");
  coordinator->registerChildProcess("org.helper.Tool", "com.example.Other");
  coordinator->registerChildProcess("com.apple.WebKit.GPU", "com.example.Other");
  expectLines({});
  // The tool now follows com.example.Other, which is in the blocked set but not the monitored one,
  // so both answers flip.
  EXPECT_FALSE(coordinator->shouldMonitorFlow("org.helper.Tool"));
  EXPECT_TRUE(coordinator->shouldBlockFlow("org.helper.Tool"));
  EXPECT_TRUE(coordinator->shouldBlockFlow("com.apple.WebKit.GPU"));
}

// With a.A mapped to b.B and b.B to c.C, a flow of a.A is judged as b.B and goes no further.
// Monitoring c.C would take a second step, and monitoring a.A misses because the name has already
// been replaced.
TEST_F(FlowKillCoordinatorTest, ChildResolutionIsOneStepDeep) {
  coordinator->registerChildProcess("a.A", "b.B");
  coordinator->registerChildProcess("b.B", "c.C");
  struct Case {
    const char* monitored;
    bool flowOfAIsMonitored;
  };
  for (const Case& c : {Case{"b.B", true}, Case{"c.C", false}, Case{"a.A", false}}) {
    // Each update replaces the previous set, so no row is affected by the one before it.
    coordinator->updateMonitoredApps({c.monitored});
    EXPECT_EQ(coordinator->shouldMonitorFlow("a.A"), c.flowOfAIsMonitored) << c.monitored;
  }
}

// Each set update logs what it added and removed, and nothing when the set stayed the same.
TEST_F(FlowKillCoordinatorTest, SetUpdatesLogTheirDifference) {
  using Update = void (FlowKillCoordinator::*)(BundleIdSet);
  struct Operation {
    // A pointer to the update method, which lets one list of steps run against both sets.
    Update update;
    const char* format;
  };
  struct Step {
    BundleIdSet set;
    std::vector<std::int64_t> loggedAddedRemovedTotal;  // empty: nothing logged
  };
  // Each step is compared with the set left by the step before. Going from {a.A, b.B} to {a.A,
  // c.C, d.D} adds two, removes one and leaves three, hence {2, 1, 3}. The step from d.D to e.E
  // keeps the size at one but is still logged, so it is the members that are compared and not the
  // count.
  const std::vector<Step> steps = {
      {{}, {}},
      {{"a.A", "b.B"}, {2, 0, 2}},
      {{"a.A", "b.B"}, {}},
      {{"a.A", "c.C", "d.D"}, {2, 1, 3}},
      {{"d.D"}, {0, 2, 1}},
      {{"e.E"}, {1, 1, 1}},
      {{}, {0, 1, 0}},
  };
  for (const Operation& operation :
       {Operation{&FlowKillCoordinator::updateMonitoredApps, kMonitoringUpdated},
        Operation{&FlowKillCoordinator::updateBlockedApps, kBlockedAppsUpdated}}) {
    // Starts the second operation from empty sets again, so the same steps give the same numbers.
    coordinator = FlowKillCoordinatorTestAccess::makeCoordinator();
    for (const Step& step : steps) {
      ((*coordinator).*operation.update)(step.set);
      if (step.loggedAddedRemovedTotal.empty()) {
        expectLines({});
      } else {
        std::vector<LogValue> arguments(step.loggedAddedRemovedTotal.begin(),
                                        step.loggedAddedRemovedTotal.end());
        expectLines({{kCategory, LogLevel::info, operation.format, arguments}});
      }
    }
  }
}

// The third argument is true for the first update after construction and again for the first after
// a reset. The second and last updates carry equal values and differ only in that flag.
TEST_F(FlowKillCoordinatorTest, VpnStateUpdatesLogEveryTimeAndMarkTheFirst) {
  coordinator->updateVpnState(false, "block");
  EXPECT_TRUE(coordinator->hasReceivedState());
  coordinator->updateVpnState(true, "allow");
  coordinator->resetState();
  coordinator->updateVpnState(true, "allow");
  expectLines({
      {kCategory,
       LogLevel::info,
       kVpnStateUpdated,
       {LogValue{false}, LogValue{std::string("block")}, LogValue{true}}},
      {kCategory,
       LogLevel::info,
       kVpnStateUpdated,
       {LogValue{true}, LogValue{std::string("allow")}, LogValue{false}}},
      {kCategory, LogLevel::info, kStateReset, {}},
      {kCategory,
       LogLevel::info,
       kVpnStateUpdated,
       {LogValue{true}, LogValue{std::string("allow")}, LogValue{true}}},
  });
}

// Reads the sink directly because the rendered message is under test, which expectLines does not
// compare. The fallback is passed to the logger as a value but must appear as <private> in the
// text.
TEST_F(FlowKillCoordinatorTest, VpnStateLineShowsFlagsAndHidesTheFallback) {
  coordinator->updateVpnState(false, "block");
  const std::vector<platform::LogRecord> records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "VPN state updated: connected=false fallback=<private> firstInit=true");
}

TEST_F(FlowKillCoordinatorTest, FallbackBlocksMonitoredAppsOnlyWhileVpnIsDownUnderExactlyBlock) {
  struct Case {
    bool isConnected;
    const char* fallback;
    const char* bundleId;
    bool blocks;
  };
  // The fallback text is compared exactly, so other capitals or a trailing space do not block. The
  // last row repeats the first with the VPN connected, which alone turns the answer to no.
  const Case cases[] = {
      {false, "block", "com.example.App", true},
      {false, "block", "com.example.App.Helper", true},
      {false, "block", "com.example.Other", false},
      {false, "block", "com.example.AppHelper", false},
      {false, "Block", "com.example.App", false},
      {false, "BLOCK", "com.example.App", false},
      {false, "block ", "com.example.App", false},
      {false, "allow", "com.example.App", false},
      {false, "", "com.example.App", false},
      {true, "block", "com.example.App", false},
  };
  coordinator->updateMonitoredApps({"com.example.App"});
  for (const Case& c : cases) {
    // Replaces both the connection flag and the fallback, so rows do not depend on their order.
    coordinator->updateVpnState(c.isConnected, c.fallback);
    EXPECT_EQ(coordinator->shouldBlockForVpnFallback(c.bundleId), c.blocks)
        << c.isConnected << " " << c.fallback << " " << c.bundleId;
  }
}

// The WebContent process matches only through its parent, which shows that the fallback question
// resolves children as the other two do.
TEST_F(FlowKillCoordinatorTest, FallbackFollowsChildMappings) {
  coordinator->updateMonitoredApps({"com.apple.Safari"});
  coordinator->updateVpnState(false, "block");
  EXPECT_TRUE(coordinator->shouldBlockForVpnFallback("com.apple.WebKit.WebContent"));
}

TEST_F(FlowKillCoordinatorTest, ResetForgetsEverythingButChildMappings) {
  coordinator->updateMonitoredApps({"com.example.Parent"});
  coordinator->updateBlockedApps({"com.example.Blocked"});
  coordinator->updateVpnState(false, "block");
  coordinator->registerChildProcess("org.helper.Tool", "com.example.Parent");
  coordinator->recordQuicBlock(recordNumbered(1));
  // Drops the lines from the setup so that only the reset line is expected next.
  takeLines();

  coordinator->resetState();
  expectLines({{kCategory, LogLevel::info, kStateReset, {}}});
  EXPECT_FALSE(coordinator->hasReceivedState());
  // The tool answers no here because its parent has left the sets, not because its mapping is
  // gone; the check after the next update tells the two apart.
  for (const char* bundleId : {"com.example.Parent", "com.example.Blocked", "org.helper.Tool"}) {
    EXPECT_FALSE(coordinator->shouldMonitorFlow(bundleId)) << bundleId;
    EXPECT_FALSE(coordinator->shouldBlockFlow(bundleId)) << bundleId;
    EXPECT_FALSE(coordinator->shouldBlockForVpnFallback(bundleId)) << bundleId;
  }
  EXPECT_TRUE(coordinator->drainQuicBlocks().empty());

  coordinator->updateMonitoredApps({"com.example.Parent"});
  // One added, none removed, one in total: had the reset kept the old set, this update would have
  // changed nothing and logged nothing.
  expectLines(
      {{kCategory,
        LogLevel::info,
        kMonitoringUpdated,
        {LogValue{std::int64_t{1}}, LogValue{std::int64_t{0}}, LogValue{std::int64_t{1}}}}});
  // The tool was not registered again, so a yes here means its mapping outlived the reset.
  EXPECT_TRUE(coordinator->shouldMonitorFlow("org.helper.Tool"));
  coordinator->updateVpnState(false, "allow");
  EXPECT_FALSE(coordinator->shouldBlockForVpnFallback("com.example.Parent"))
      << "the fallback was reset to allow";
}

TEST_F(FlowKillCoordinatorTest, DrainReturnsRecordsInOrderOnce) {
  for (int number = 1; number <= 3; ++number) coordinator->recordQuicBlock(recordNumbered(number));
  // Draining hands over the records and empties the queue, which the second drain below confirms.
  const std::vector<ActivityLogEntryIPC> drained = coordinator->drainQuicBlocks();
  EXPECT_EQ(bundleIdsOf(drained),
            (std::vector<std::string>{"com.example.App1", "com.example.App2", "com.example.App3"}));
  EXPECT_EQ(drained[0].destinationPort, 443);
  EXPECT_EQ(drained[0].actualRoute, "blocked");
  EXPECT_TRUE(coordinator->drainQuicBlocks().empty());
  // Neither recording nor draining writes a log line.
  expectLines({});
}

TEST_F(FlowKillCoordinatorTest, PendingRecordsKeepOnlyTheNewest500) {
  struct Case {
    int recorded;
    int firstKept;
  };
  // The oldest records are dropped once 500 are waiting. Recording 501 loses number 1 and keeps 2
  // to 501, and recording 1234 keeps 735 to 1234, because 1234 - 735 + 1 is 500. The rows at 499
  // and 500 show that nothing is lost up to the limit.
  for (const Case& c : {Case{499, 1}, Case{500, 1}, Case{501, 2}, Case{1234, 735}}) {
    for (int number = 1; number <= c.recorded; ++number) {
      coordinator->recordQuicBlock(recordNumbered(number));
    }
    // Also empties the queue, so the next row starts from nothing.
    const std::vector<std::string> drained = bundleIdsOf(coordinator->drainQuicBlocks());
    // Fatal because front() and back() need at least one record.
    ASSERT_EQ(drained.size(), static_cast<std::size_t>(c.recorded - c.firstKept + 1)) << c.recorded;
    EXPECT_EQ(drained.front(), "com.example.App" + std::to_string(c.firstKept)) << c.recorded;
    EXPECT_EQ(drained.back(), "com.example.App" + std::to_string(c.recorded)) << c.recorded;
  }
  // The table above is worked out for this limit and has to be recalculated if it changes.
  EXPECT_EQ(FlowKillCoordinator::maxPendingQuicBlocks, 500u);
}

}  // namespace
}  // namespace forkgate
