/*
 * Drives the proxy provider through start, stop, sleep and wake by way of the simulated extension
 * host, and checks what each leaves behind. A start loads rules from the configuration and then
 * from the rules file, registers the Darwin observer, informs the shared FlowKillCoordinator and
 * requests network settings; it completes only when the simulator runs on and the settings are
 * answered. A stop takes these down and resets the coordinator but keeps the routing table. The
 * order of steps is read from log lines and simulator events, so tests drain earlier lines before
 * the action they examine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/PropertyList.h"
#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::PlistArray;
using platform::PlistDictionary;
using Access = TransparentProxyProviderTestAccess;

// Tests select and compare log lines by these unformatted texts, with the arguments checked
// separately, so each must equal the provider's format exactly, down to the dashes.
constexpr const char* kStartCalled = "startProxy() called (invocation #%ld)";
constexpr const char* kStarting = "Starting transparent proxy...";
constexpr const char* kInitialRules = "Initial rules after startProxy load (%ld rules):";
constexpr const char* kStartupRule = "Startup rule: %{public}s -> %{public}s";
constexpr const char* kStarted = "Transparent proxy started with %ld rules";
constexpr const char* kSettingsFailed = "Failed to set proxy settings: %s";

constexpr const char* kStopEntered = "[STOP] stopProxy() entered, reason: %ld";
constexpr const char* kObserverRemoved = "[STOP] Darwin observer removed";
constexpr const char* kCollected = "[STOP] Collected %ld sessions to cancel";
constexpr const char* kAllCancelled = "[STOP] All sessions cancelled";
constexpr const char* kCoordinatorReset =
    "[STOP] Coordinator state reset \u2014 filter now fail-open";
constexpr const char* kShutdownComplete =
    "[STOP] stopProxy() completionHandler called \u2014 shutdown complete";
constexpr const char* kSleeping = "System sleeping...";
constexpr const char* kWaking = "System waking...";

// A rules file the extension trusts: owned by root, writable by root alone.
constexpr std::uint32_t kRoot = 0;

// Tests here set the configuration without loading it, because the load is part of what a start or
// a wake has to do.
class ProxyLifecycleTest : public ProxyProviderTest {
 protected:
  void configure(PlistDictionary configuration) {
    system.extensionHost().proxyHost().setProviderConfiguration(std::move(configuration));
  }
  // Needs to run before the start that should read the file. The ASSERT ends only this helper, so
  // a failed write does not stop the calling test.
  void writeRulesFile(const std::string& json) {
    ASSERT_TRUE(system.files().writeFile(kRulesFilePath, json, 0644, kRoot));
  }

  // The lines with one of these formats, in order, from every logger.
  std::vector<LogLine> takeLinesOf(const std::set<std::string>& formats) {
    std::vector<LogLine> kept;
    // Takes the lines of every logger, so those not selected are gone as well and a second call
    // sees only newer ones. The lines are moved out of the temporary vector, which lives until the
    // loop ends.
    for (LogLine& line : takeLines()) {
      if (formats.count(line.format)) kept.push_back(std::move(line));
    }
    return kept;
  }

  std::vector<sim::SimEvent> startedEvents() const { return system.eventsNamed("proxyStarted"); }
  // Counts registrations for this one notification name, whichever provider made them.
  std::size_t observers() { return system.notifications().observerCount(kNotification); }

  // The answers the coordinator gives about `bundleIds` as a monitored application.
  std::vector<std::string> monitored(const std::vector<std::string>& bundleIds) const {
    std::vector<std::string> found;
    for (const std::string& bundleId : bundleIds) {
      // Keeps the order of the question, so expected lists follow the order of the argument and
      // leave out what is not monitored.
      if (FlowKillCoordinator::shared().shouldMonitorFlow(bundleId)) found.push_back(bundleId);
    }
    return found;
  }
};

TEST_F(ProxyLifecycleTest, StartLoadsBothSourcesInOrderThenAppliesTheSettings) {
  configure({
      {"rules", PlistDictionary{{"com.config.only", "vpn"}, {"com.shared.app", "vpn"}}},
      {"defaultAction", "direct"},
      {"blockedApps", PlistArray{"com.config.blocked"}},
  });
  writeRulesFile(
      R"({"rules":{"com.a.app":"vpn","com.b.app":"direct","com.c.app":"block"},"vpnFallback":"block"})");

  ASSERT_TRUE(system.extensionHost().startProxy());

  // kSettingsFailed is selected though no comparison expects it, so a failure line would break the
  // test. kStarted is selected for the first comparison too, which shows that it does not come
  // before the settings are answered.
  const std::set<std::string> startFormats{
      kStartCalled, kStarting,   kLoadedFromConfig,  kLoadedFromFile, kInitialRules,
      kStartupRule, kRegistered, kMonitoringUpdated, kStarted,        kSettingsFailed};
  // The sequence matters: the configuration is read before the file so that the file can override
  // it, and the observer and the monitored set follow once the final three rules are known.
  EXPECT_EQ(
      takeLinesOf(startFormats),
      (std::vector<LogLine>{
          proxyLine(LogLevel::info, kStartCalled, {integer(1)}),
          proxyLine(LogLevel::info, kStarting),
          proxyLine(LogLevel::info, kLoadedFromConfig, {integer(2), text("direct"), integer(1)}),
          proxyLine(LogLevel::debug, kLoadedFromFile,
                    {integer(2), integer(3), text("direct"), integer(1)}),
          proxyLine(LogLevel::debug, kInitialRules, {integer(3)}),
          proxyLine(LogLevel::debug, kStartupRule, {text("com.a.app"), text("vpn")}),
          proxyLine(LogLevel::debug, kStartupRule, {text("com.b.app"), text("direct")}),
          proxyLine(LogLevel::debug, kStartupRule, {text("com.c.app"), text("block")}),
          proxyLine(LogLevel::info, kRegistered),
          coordinatorLine(LogLevel::info, kMonitoringUpdated, {integer(2), integer(0), integer(2)}),
      }));
  // The file's rules replaced the configuration's; the other keys of the configuration stay.
  EXPECT_EQ(provider->routingTable()->routingRules,
            (RoutingRules{{"com.a.app", "vpn"}, {"com.b.app", "direct"}, {"com.c.app", "block"}}));
  // The file sets vpnFallback but no defaultAction, so the configuration's "direct" survives
  // beside the file's fallback.
  EXPECT_EQ(provider->routingTable()->defaultDecision, "direct");
  EXPECT_EQ(provider->routingTable()->vpnFallback, "block");
  // Every rule that is not "direct" is monitored; a blocked application is blocked.
  EXPECT_EQ(monitored({"com.a.app", "com.b.app", "com.c.app", "com.config.only"}),
            (std::vector<std::string>{"com.a.app", "com.c.app"}));
  EXPECT_TRUE(FlowKillCoordinator::shared().shouldBlockFlow("com.config.blocked"));
  EXPECT_EQ(observers(), 1u);
  EXPECT_TRUE(Access::hasPathMonitor(*provider));

  // The start is complete only when the system answered the settings request.
  ASSERT_EQ(system.extensionHost().proxyHost().requests().size(), 1u);
  EXPECT_TRUE(startedEvents().empty());
  // Lets the simulated system answer the settings request. Until this point the start had been
  // called but its completion had not run.
  system.runUntilIdle();
  ASSERT_EQ(startedEvents().size(), 1u);
  EXPECT_TRUE(startedEvents()[0].fields["error"].is_null());
  EXPECT_EQ(takeLinesOf(startFormats),
            (std::vector<LogLine>{proxyLine(LogLevel::info, kStarted, {integer(3)})}));

  // Reading element 0 relies on the fatal size check made before the simulator ran.
  const auto& settings = *system.extensionHost().proxyHost().requests()[0];
  EXPECT_EQ(settings.tunnelRemoteAddress, "127.0.0.1");
  EXPECT_EQ(settings.includedNetworkRules.size(), 2u);
}

TEST_F(ProxyLifecycleTest, StartWithoutConfigurationOrFile) {
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();

  // kMonitoringUpdated is selected but not expected: with no rules to monitor, the coordinator
  // logs no update.
  const std::vector<LogLine> lines =
      takeLinesOf({kInitialRules, kStartupRule, kStarted, kMonitoringUpdated});
  EXPECT_EQ(lines, (std::vector<LogLine>{proxyLine(LogLevel::debug, kInitialRules, {integer(0)}),
                                         proxyLine(LogLevel::info, kStarted, {integer(0)})}));
  EXPECT_EQ(startedEvents().size(), 1u);
  EXPECT_TRUE(startedEvents()[0].fields["error"].is_null());
}

TEST_F(ProxyLifecycleTest, RefusedSettingsReachTheStartsCompletion) {
  configure({{"rules", PlistDictionary{{"com.a.app", "vpn"}}}});
  // Queued before the start, since the answer is taken when the settings request is served.
  system.extensionHost().proxyHost().queueSettingsResults({"configuration denied"});

  // True here says only that the start was called. The refusal arrives later, through the
  // completion's error.
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();

  ASSERT_EQ(startedEvents().size(), 1u);
  EXPECT_EQ(startedEvents()[0].fields["error"], "configuration denied");
  // Selecting kStarted as well proves that a refused start does not also report success.
  EXPECT_EQ(takeLinesOf({kStarted, kSettingsFailed}),
            (std::vector<LogLine>{
                proxyLine(LogLevel::error, kSettingsFailed, {text("configuration denied")})}));
  // Nothing the start did is undone.
  EXPECT_EQ(observers(), 1u);
  EXPECT_EQ(monitored({"com.a.app"}), std::vector<std::string>{"com.a.app"});
}

TEST_F(ProxyLifecycleTest, StartCompletesOnceEvenWhenTheProviderIsGone) {
  int completions = 0;
  std::optional<platform::Error> received;
  // Called on the provider directly, so that the test holds the completion and can count its runs.
  // It captures locals by reference, which is sound because the simulator runs it before the test
  // returns.
  provider->startProxy(std::nullopt, [&](std::optional<platform::Error> error) {
    ++completions;
    received = std::move(error);
  });
  // The system lets go of the provider before it answers the settings.
  system.extensionHost().attachProxy(TransparentProxyProvider::create());
  // Both owners must let go: attaching another provider releases the host's reference, and this
  // releases the fixture's.
  provider.reset();
  takeLines();

  system.runUntilIdle();

  EXPECT_EQ(completions, 1);
  // Would hold even if the completion had never run, so it has meaning only together with the
  // count of one above.
  EXPECT_FALSE(received.has_value());
  // The answer still reaches the caller, but with the provider gone neither outcome is logged.
  EXPECT_TRUE(takeLinesOf({kStarted, kSettingsFailed}).empty());
}

TEST_F(ProxyLifecycleTest, SecondStartRunsTheWholeSequenceAgain) {
  configure({{"rules", PlistDictionary{{"com.a.app", "vpn"}}}});
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();
  configure({{"rules", PlistDictionary{{"com.b.app", "block"}}}});
  takeLines();

  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();

  // The invocation number goes on to 2 in the same provider, while the rule count is 1 and not 2,
  // because the second configuration replaces the first.
  EXPECT_EQ(takeLinesOf({kStartCalled, kStarted}),
            (std::vector<LogLine>{proxyLine(LogLevel::info, kStartCalled, {integer(2)}),
                                  proxyLine(LogLevel::info, kStarted, {integer(1)})}));
  // The monitored set is replaced as well: com.a.app drops out instead of being merged with
  // com.b.app.
  EXPECT_EQ(monitored({"com.a.app", "com.b.app"}), std::vector<std::string>{"com.b.app"});
  EXPECT_EQ(startedEvents().size(), 2u);
  EXPECT_EQ(system.extensionHost().proxyHost().requests().size(), 2u);
}

TEST_F(ProxyLifecycleTest, StopBeforeAnyStartStillResetsAndCompletes) {
  // Gives the coordinator some state first; without it, the check after the stop that no state has
  // been received could pass with no reset at all.
  FlowKillCoordinator::shared().updateVpnState(false, "block");

  ASSERT_TRUE(system.extensionHost().stopProxy(3));

  // Only the provider's category is taken, which leaves out lines from the coordinator's own
  // logger. The stop logs its full sequence even with no observer registered and no session to
  // cancel.
  EXPECT_EQ(takeLines(kProxyCategory), (std::vector<LogLine>{
                                           proxyLine(LogLevel::info, kStopEntered, {integer(3)}),
                                           proxyLine(LogLevel::info, kObserverRemoved),
                                           proxyLine(LogLevel::info, kCollected, {integer(0)}),
                                           proxyLine(LogLevel::info, kAllCancelled),
                                           proxyLine(LogLevel::info, kCoordinatorReset),
                                           proxyLine(LogLevel::info, kShutdownComplete),
                                       }));
  EXPECT_FALSE(FlowKillCoordinator::shared().hasReceivedState());
  EXPECT_EQ(system.eventsNamed("proxyStopped").size(), 1u);
}

TEST_F(ProxyLifecycleTest, StopTakesEverythingDownAndCompletesBeforeItsLastLine) {
  configure({{"rules", PlistDictionary{{"com.a.app", "vpn"}}},
             {"blockedApps", PlistArray{"com.blocked.app"}}});
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();
  takeLines();

  ASSERT_TRUE(system.extensionHost().stopProxy(1));

  // The completion runs between the reset line and the last line.
  std::vector<std::string> order;
  // Log lines and the host's completion event share one event list in the order they occurred,
  // which makes it possible to place the completion between two lines. The simulator is not run
  // after the stop, so the completion must have come during the call.
  for (const sim::SimEvent& event : system.events()) {
    if (event.event == "proxyStopped") order.push_back("completion");
    if (event.event == "log" && (event.fields["format"] == kCoordinatorReset ||
                                 event.fields["format"] == kShutdownComplete)) {
      order.push_back(event.fields["format"]);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{kCoordinatorReset, "completion", kShutdownComplete}));
  EXPECT_EQ(observers(), 0u);
  EXPECT_FALSE(Access::hasPathMonitor(*provider));
  // An emptied coordinator neither monitors nor blocks, even for applications named in the
  // configuration that is still set.
  EXPECT_FALSE(FlowKillCoordinator::shared().hasReceivedState());
  EXPECT_FALSE(FlowKillCoordinator::shared().shouldMonitorFlow("com.a.app"));
  EXPECT_FALSE(FlowKillCoordinator::shared().shouldBlockFlow("com.blocked.app"));
  // The table stays for the next start.
  EXPECT_EQ(provider->routingTable()->routingRules, (RoutingRules{{"com.a.app", "vpn"}}));
}

TEST_F(ProxyLifecycleTest, StopCancelsEverySessionOutsideTheRegistry) {
  system.interfaceAddresses().setInterfaces(
      {{"en0", platform::NWInterfaceType::wifi, {"192.168.1.20"}}});
  // Interface and path are in place before the start, so the sessions opened later have a network
  // to connect over.
  system.network().setInitialPath(std::vector<std::string>{"en0"});
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();
  std::vector<std::shared_ptr<sim::SimTCPFlow>> flows;
  for (const char* port : {"443", "993", "8080"}) {
    flows.push_back(std::make_shared<sim::SimTCPFlow>(
        platform::NEFlowMetaData{"com.direct.app", std::nullopt},
        platform::NWHostEndpoint::endpointWithHostname("93.184.216.34", port)));
    sim::ScopedFlowContext context(system.dispatcher(), flows.back()->id());
    // Goes straight to the direct route, past admission and rules, so each flow yields one session
    // whatever the routing table holds.
    ASSERT_TRUE(provider->proxyTCPFlowDirect(flows.back(), "com.direct.app"));
  }
  // Opened and connecting, well before any session could end by itself.
  system.advance(0.1);
  ASSERT_EQ(Access::sessions(*provider).count(), 3u);
  takeLines();

  ASSERT_TRUE(system.extensionHost().stopProxy(2));

  // All three sessions are collected and cancelled before the coordinator is reset, and the
  // completion line comes last.
  EXPECT_EQ(takeLinesOf({kStopEntered, kObserverRemoved, kCollected, kAllCancelled,
                         kCoordinatorReset, kShutdownComplete}),
            (std::vector<LogLine>{
                proxyLine(LogLevel::info, kStopEntered, {integer(2)}),
                proxyLine(LogLevel::info, kObserverRemoved),
                proxyLine(LogLevel::info, kCollected, {integer(3)}),
                proxyLine(LogLevel::info, kAllCancelled),
                proxyLine(LogLevel::info, kCoordinatorReset),
                proxyLine(LogLevel::info, kShutdownComplete),
            }));
  // The registry is already empty when the stop returns. The closes and cancellations are checked
  // after the simulator has run, so that work still queued can finish.
  EXPECT_EQ(Access::sessions(*provider).count(), 0u);
  system.runUntilIdle();
  // Every flow was closed on both sides, and every outgoing connection cancelled.
  for (const auto& flow : flows) {
    SCOPED_TRACE(flow->id());
    EXPECT_FALSE(flow->record().readCloses().empty());
    EXPECT_FALSE(flow->record().writeCloses().empty());
  }
  EXPECT_EQ(system.eventsNamed("connectionCancelled").size(), 3u);
}

TEST_F(ProxyLifecycleTest, NotificationAfterTheStopIsNotReceived) {
  writeRulesFile(R"({"rules":{"com.a.app":"direct"}})");
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();
  ASSERT_TRUE(system.extensionHost().stopProxy(0));
  // Differs from the loaded file in both rule and blocked list, so a reload would show up in the
  // checks below, even if it logged nothing.
  writeRulesFile(R"({"rules":{"com.a.app":"vpn"},"blockedApps":["com.b.app"]})");
  takeLines();

  system.notifications().postNotification(kNotification);
  system.runUntilIdle();

  EXPECT_TRUE(takeLinesOf({kNotificationReceived}).empty());
  // Still the rule read at the start; a reload would have made it "vpn".
  EXPECT_EQ(provider->getRoutingDecision("com.a.app"), "direct");
  EXPECT_FALSE(FlowKillCoordinator::shared().hasReceivedState());
  EXPECT_FALSE(FlowKillCoordinator::shared().shouldBlockFlow("com.b.app"));
}

TEST_F(ProxyLifecycleTest, WakeAfterTheStopBringsNothingBack) {
  configure({{"rules", PlistDictionary{{"com.a.app", "vpn"}}},
             {"blockedApps", PlistArray{"com.blocked.app"}}});
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();
  ASSERT_TRUE(system.extensionHost().stopProxy(0));
  takeLines();

  ASSERT_TRUE(system.extensionHost().wakeProxy());

  // The comparison covers every logger, so the waking line must be the only one. On a running
  // proxy a wake would also log the rules it reloads from the configuration, which here still
  // holds a rule and a blocked application.
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{proxyLine(LogLevel::info, kWaking)}));
  EXPECT_FALSE(Access::hasPathMonitor(*provider));
  EXPECT_FALSE(FlowKillCoordinator::shared().hasReceivedState());
  EXPECT_FALSE(FlowKillCoordinator::shared().shouldBlockFlow("com.blocked.app"));
}

TEST_F(ProxyLifecycleTest, SleepCompletesAtOnceAndChangesNothing) {
  configure({{"rules", PlistDictionary{{"com.a.app", "vpn"}}}});
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();
  // A copy of the table's contents, not of the pointer, so that the later comparison would notice
  // a change of any value in it.
  const RoutingTable before = *provider->routingTable();
  takeLines();

  ASSERT_TRUE(system.extensionHost().sleepProxy());

  EXPECT_EQ(system.eventsNamed("sleepDone").size(), 1u);
  // Compared against all lines, so any reload or update by the sleep would fail here even if it
  // left the table equal.
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{proxyLine(LogLevel::info, kSleeping)}));
  EXPECT_EQ(*provider->routingTable(), before);
  EXPECT_TRUE(Access::hasPathMonitor(*provider));
  EXPECT_EQ(observers(), 1u);
}

TEST_F(ProxyLifecycleTest, WakeReplacesTheRulesFromTheConfiguration) {
  configure({{"rules", PlistDictionary{{"com.config.app", "vpn"}}}});
  writeRulesFile(R"({"rules":{"com.file.app":"direct"}})");
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();
  ASSERT_EQ(provider->routingTable()->routingRules, (RoutingRules{{"com.file.app", "direct"}}));
  // Planted so that the wake has something to clear: a 32-byte key that belongs to no process in
  // the test.
  Access::processCache(*provider).store(platform::Data(32, 7), "com.cached.app");
  configure({{"rules", PlistDictionary{{"com.config.app", "block"}}},
             {"blockedApps", PlistArray{"com.woken.blocked"}}});
  takeLines();

  ASSERT_TRUE(system.extensionHost().wakeProxy());

  // kLoadedFromFile is selected but absent: a wake reads the configuration alone, even though the
  // rules file still exists. With no defaultAction configured, the default is reported as "vpn".
  EXPECT_EQ(takeLinesOf({kWaking, kLoadedFromConfig, kLoadedFromFile}),
            (std::vector<LogLine>{proxyLine(LogLevel::info, kWaking),
                                  proxyLine(LogLevel::info, kLoadedFromConfig,
                                            {integer(1), text("vpn"), integer(1)})}));
  EXPECT_EQ(provider->routingTable()->routingRules, (RoutingRules{{"com.config.app", "block"}}));
  // The wake empties the process cache, whereas loading rules by itself leaves cached ancestors in
  // place.
  EXPECT_FALSE(Access::processCache(*provider).lookup(platform::Data(32, 7)).has_value());
  EXPECT_TRUE(Access::hasPathMonitor(*provider));
  // The configuration's blocked applications reach the filter on wake too.
  EXPECT_TRUE(FlowKillCoordinator::shared().shouldBlockFlow("com.woken.blocked"));
  // No settings are applied again, and the monitored set stays what the start made it.
  EXPECT_EQ(system.extensionHost().proxyHost().requests().size(), 1u);
  // The start monitored nothing, as its only rule was "direct". com.config.app is now "block" and
  // would be listed if the wake had refreshed the monitored set, so the empty list shows that it
  // does not.
  EXPECT_EQ(monitored({"com.config.app", "com.file.app"}), std::vector<std::string>{});

  // A configuration without rules keeps the rules in force.
  configure({{"defaultAction", "direct"}});
  ASSERT_TRUE(system.extensionHost().wakeProxy());
  // The absent key leaves the rules alone while defaultAction is still applied, so the two
  // settings are taken over independently of each other.
  EXPECT_EQ(provider->routingTable()->routingRules, (RoutingRules{{"com.config.app", "block"}}));
  EXPECT_EQ(provider->routingTable()->defaultDecision, "direct");
}

TEST_F(ProxyLifecycleTest, NoObserverOutlivesItsProvider) {
  ASSERT_TRUE(system.extensionHost().startProxy());
  system.runUntilIdle();
  ASSERT_EQ(observers(), 1u);

  // Released without a stop, as after a failed start.
  system.extensionHost().attachProxy(TransparentProxyProvider::create());
  // Drops the last reference, the host having just given up its own, so the provider is destroyed
  // here and must remove its observer without any stop.
  provider.reset();

  // Checked before posting, so a registration left behind is caught even if its callback would do
  // nothing.
  EXPECT_EQ(observers(), 0u);
  system.notifications().postNotification(kNotification);
  EXPECT_TRUE(takeLinesOf({kNotificationReceived}).empty());
}

}  // namespace
}  // namespace forkgate
