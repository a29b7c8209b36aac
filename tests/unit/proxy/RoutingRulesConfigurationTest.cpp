/*
 * Feeds provider configurations to loadRoutingRules() and checks what the load leaves behind: the
 * routing table, the log lines and the state of the shared FlowKillCoordinator. The expected table
 * is built with table() or taken as a default RoutingTable, and appliedLines() derives the log
 * lines of an applied load from that same table. takeLines() drains the log sink, so a comparison
 * sees only what was written since the last drain. The coordinator is shared by the whole process:
 * the fixture resets it around each test, but the cases of a loop inherit what earlier cases
 * pushed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/NETunnelProvider.h"
#include "platform/PropertyList.h"
#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::PlistArray;
using platform::PlistDictionary;

constexpr const char* kNoConfiguration = "No providerConfiguration available";
constexpr const char* kFallbackFromConfig = "Fallback settings from config: vpn=%s, direct=%s";

// Three neighbouring parameters are strings, so a swapped pair still compiles: the order is
// default decision, VPN fallback, direct fallback.
RoutingTable table(RoutingRules rules, std::string defaultDecision, std::string vpnFallback,
                   std::string directFallback, bool isVpnConnected, BundleIdSet blockedApps) {
  RoutingTable t;
  t.routingRules = std::move(rules);
  t.defaultDecision = std::move(defaultDecision);
  t.vpnFallback = std::move(vpnFallback);
  t.directFallback = std::move(directFallback);
  t.isVpnConnected = isVpnConnected;
  t.blockedApps = std::move(blockedApps);
  return t;
}

class RoutingRulesConfigurationTest : public ProxyProviderTest {
 protected:
  // The configuration has to be installed first, because the load reads it from the proxy host. An
  // empty dictionary still counts as a configuration; std::nullopt means there is none.
  void load(std::optional<PlistDictionary> configuration) {
    system.extensionHost().proxyHost().setProviderConfiguration(std::move(configuration));
    provider->loadRoutingRules();
  }

  // The lines of a load that applied a configuration, for the table it left; the coordinator
  // says so when the load added applications to its blocked set (it was empty before).
  static std::vector<LogLine> appliedLines(const RoutingTable& t, bool blockedSetGrew = false) {
    // The coordinator's line comes before the provider's own, since the load pushes its state
    // before it logs the summary. The last argument is true for the first push after a reset; a
    // test that loads again has to change it to false.
    std::vector<LogLine> lines{
        coordinatorLine(LogLevel::info, kVpnStateUpdated,
                        {flag(t.isVpnConnected), text(t.vpnFallback), flag(true)}),
    };
    if (blockedSetGrew) {
      // With an empty set before, the first and last numbers are both the size of the new set: two
      // identifiers give 2, 0, 2.
      const auto count = static_cast<std::int64_t>(t.blockedApps.size());
      lines.push_back(coordinatorLine(LogLevel::info, kBlockedAppsUpdated,
                                      {integer(count), integer(0), integer(count)}));
    }
    std::vector<LogLine> own{
        proxyLine(
            LogLevel::info, kLoadedFromConfig,
            {integer(static_cast<std::int64_t>(t.routingRules.size())), text(t.defaultDecision),
             integer(static_cast<std::int64_t>(t.blockedApps.size()))}),
        proxyLine(LogLevel::info, kFallbackFromConfig,
                  {text(t.vpnFallback), text(t.directFallback)}),
    };
    lines.insert(lines.end(), own.begin(), own.end());
    return lines;
  }
};

TEST_F(RoutingRulesConfigurationTest, WithoutTunnelConfigurationNothingChanges) {
  struct Case {
    const char* name;
    std::shared_ptr<platform::NEVPNProtocol> protocol;
  };
  auto withoutConfiguration = std::make_shared<platform::NETunnelProviderProtocol>();
  // Three ways to end up without a dictionary: no protocol object, an object of the base class
  // only, and the right subclass with its dictionary never set. They share one provider, which
  // works because each case must leave the table at its defaults.
  const Case cases[] = {
      {"no protocol", nullptr},
      {"not a tunnel-provider protocol", std::make_shared<platform::NEVPNProtocol>()},
      {"tunnel protocol without providerConfiguration", withoutConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.extensionHost().proxyHost().setProtocolConfiguration(c.protocol);
    provider->loadRoutingRules();

    // takeLines() without a category covers all loggers, so this also proves that the coordinator
    // logged nothing.
    EXPECT_EQ(takeLines(), std::vector<LogLine>{proxyLine(LogLevel::error, kNoConfiguration)});
    EXPECT_EQ(*provider->routingTable(), RoutingTable{});
    EXPECT_FALSE(FlowKillCoordinator::shared().hasReceivedState());
  }
}

TEST_F(RoutingRulesConfigurationTest, EmptyConfigurationStillPushesTheVpnState) {
  // A dictionary without keys differs from no dictionary: the table keeps its defaults, yet the
  // load runs to its end and the coordinator receives a state. The default table blocks no
  // application, so no blocked-set line is expected.
  load(PlistDictionary{});

  EXPECT_EQ(*provider->routingTable(), RoutingTable{});
  EXPECT_EQ(takeLines(), appliedLines(RoutingTable{}));
  EXPECT_TRUE(FlowKillCoordinator::shared().hasReceivedState());
}

TEST_F(RoutingRulesConfigurationTest, EveryKeyReplacesItsField) {
  load(PlistDictionary{
      {"rules", PlistDictionary{{"com.a.app", "direct"}, {"com.b.app", "block"}}},
      {"defaultAction", "direct"},
      {"vpnFallback", "block"},
      {"directFallback", "allow"},
      {"vpnConnected", false},
      {"blockedApps", PlistArray{"com.x.app", "com.y.app"}},
  });

  RoutingTable expected = table({{"com.a.app", "direct"}, {"com.b.app", "block"}}, "direct",
                                "block", "allow", false, {"com.x.app", "com.y.app"});
  EXPECT_EQ(*provider->routingTable(), expected);
  EXPECT_EQ(takeLines(), appliedLines(expected, /*blockedSetGrew=*/true));
  // The VPN state and the blocked set reach the coordinator: without the shared file (after a
  // reboot, or on wake) the filter would otherwise let the blocked applications' UDP flows live.
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  // The fallback question is asked for an application registered as monitored; with vpnConnected
  // false and vpnFallback "block" the answer has to be true. com.keep.app is the counter-check: it
  // is in no list, so it must pass.
  coordinator.updateMonitoredApps({"com.monitored.app"});
  EXPECT_TRUE(coordinator.shouldBlockForVpnFallback("com.monitored.app"));
  EXPECT_TRUE(coordinator.shouldBlockFlow("com.x.app"));
  EXPECT_TRUE(coordinator.shouldBlockFlow("com.y.app"));
  EXPECT_FALSE(coordinator.shouldBlockFlow("com.keep.app"));
}

TEST_F(RoutingRulesConfigurationTest, WithoutConfigurationTheCoordinatorKeepsItsBlockedSet) {
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  // The blocked set is given to the coordinator directly, so it differs from the provider's empty
  // one. A load without configuration must not push that empty set over it.
  coordinator.updateBlockedApps({"com.x.app"});
  system.extensionHost().proxyHost().setProviderConfiguration(std::nullopt);
  provider->loadRoutingRules();

  EXPECT_TRUE(coordinator.shouldBlockFlow("com.x.app"));
}

TEST_F(RoutingRulesConfigurationTest, KeysOfAnotherTypeAreIgnored) {
  // The starting values differ from the defaults where that matters, for example "block" instead
  // of "vpn" for the default decision. A key that was reset rather than ignored would therefore
  // show.
  const RoutingTable before =
      table({{"com.keep.app", "direct"}}, "block", "block", "allow", false, {"com.kept.app"});
  load(PlistDictionary{
      {"rules", PlistDictionary{{"com.keep.app", "direct"}}},
      {"defaultAction", "block"},
      {"vpnFallback", "block"},
      {"directFallback", "allow"},
      {"vpnConnected", false},
      {"blockedApps", PlistArray{"com.kept.app"}},
  });
  ASSERT_EQ(*provider->routingTable(), before);

  struct Case {
    const char* name;
    PlistDictionary configuration;
  };
  // A container with one wrong element is dropped whole: com.a.app has a valid decision but does
  // not get in, because com.b.app carries a number. The number 1 is not taken as true either,
  // which would show here since the starting value is false.
  const Case cases[] = {
      {"rules as a list", {{"rules", PlistArray{"com.a.app"}}}},
      {"a rule whose decision is a number",
       {{"rules", PlistDictionary{{"com.a.app", "vpn"}, {"com.b.app", 1}}}}},
      {"defaultAction as a flag", {{"defaultAction", true}}},
      {"vpnFallback as a number", {{"vpnFallback", 2}}},
      {"directFallback as a dictionary", {{"directFallback", PlistDictionary{}}}},
      {"vpnConnected as a number", {{"vpnConnected", 1}}},
      {"vpnConnected as a text", {{"vpnConnected", "true"}}},
      {"blockedApps as a text", {{"blockedApps", "com.x.app"}}},
      {"blockedApps with a number", {{"blockedApps", PlistArray{"com.x.app", 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matters for the first case, where the lines of the initial load are still in the sink.
    takeLines();
    load(c.configuration);
    EXPECT_EQ(*provider->routingTable(), before);
    // The coordinator already holds com.kept.app from the initial load, so no blocked-set line is
    // expected and blockedSetGrew stays false.
    std::vector<LogLine> expectedLines = appliedLines(before);
    expectedLines[0].arguments[2] = flag(false);  // the coordinator had its state already
    EXPECT_EQ(takeLines(), expectedLines);
  }
}

TEST_F(RoutingRulesConfigurationTest, WrongTypedKeysLeaveTheOthersApplied) {
  // Keys are judged one by one: rules and vpnFallback are applied, while the number and the text
  // leave the default decision at "vpn" and the VPN state at true.
  load(PlistDictionary{
      {"rules", PlistDictionary{{"com.a.app", "direct"}}},
      {"defaultAction", 7},
      {"vpnFallback", "block"},
      {"vpnConnected", "no"},
  });

  EXPECT_EQ(*provider->routingTable(),
            table({{"com.a.app", "direct"}}, "vpn", "block", "block", true, {}));
}

}  // namespace
}  // namespace forkgate
