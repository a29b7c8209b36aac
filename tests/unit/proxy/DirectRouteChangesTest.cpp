/*
 * Tests the comparison of two routing tables that finds which applications left the direct route
 * and which joined it. An application without a rule takes the default decision, and that one
 * default applies to both the old and the new table. Each case gives the two tables, the default,
 * the two expected sets and the exact log lines, so it also fixes the order in which the
 * comparison reports.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "proxy/DirectRouteChanges.h"
#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {
namespace {

using platform::LogLevel;

constexpr const char* kNewRule = "NEW rule appeared: %{public}s -> %{public}s";
constexpr const char* kRemovedRule = "REMOVED rule: %{public}s was %{public}s";

LogLine debugLine(const char* format, std::vector<platform::LogValue> arguments) {
  return proxyLine(LogLevel::debug, format, std::move(arguments));
}

struct ComparisonCase {
  const char* name;
  RoutingRules oldRules;
  RoutingRules newRules;
  // Stands in wherever a table has no rule for an application, on the old side as well as the new.
  std::string defaultDecision;
  BundleIdSet leftDirect;
  BundleIdSet becameDirect;
  // Compared as a whole, so a missing, extra or reordered line fails the case.
  std::vector<LogLine> lines;

  // Lets GoogleTest print a failing case by its name.
  friend void PrintTo(const ComparisonCase& c, std::ostream* out) { *out << c.name; }
};

// In the expected lines, an application with an old rule gets a comparing line with its old
// decision and its new effective one. A line for leaving or joining the direct route follows if it
// did either, then one for a removed rule. An application with only a new rule has no comparing
// line. The closing count covers just those that left the direct route: with the routes of a and b
// swapped it is 1, though two applications changed.
std::vector<ComparisonCase> comparisonCases() {
  // The case with both applications expects a to be reported before b.
  const std::string a = "com.example.a";
  const std::string b = "com.example.b";
  // A removed rule is judged by the default. When a direct rule for a disappears, a has left the
  // direct route if the default is vpn, but nothing changed if it is direct. A new rule works the
  // other way round: under the direct default, a first vpn or block rule takes the application off
  // the direct route. An unchanged vpn rule hides the default altogether.
  return {
      {"RuleMovesFromDirectToVpn",
       {{a, "direct"}},
       {{a, "vpn"}},
       "vpn",
       {a},
       {},
       {debugLine(kComparing, {text(a), text("direct"), text("vpn")}),
        debugLine(kLeftDirect, {text(a)}), debugLine(kChangedCount, {integer(1)})}},
      {"BlockIsLoggedWithTheSameWords",
       {{a, "direct"}},
       {{a, "block"}},
       "vpn",
       {a},
       {},
       {debugLine(kComparing, {text(a), text("direct"), text("block")}),
        debugLine(kLeftDirect, {text(a)}), debugLine(kChangedCount, {integer(1)})}},
      {"RemovedDirectRuleFallsToTheVpnDefault",
       {{a, "direct"}},
       {},
       "vpn",
       {a},
       {},
       {debugLine(kComparing, {text(a), text("direct"), text("vpn")}),
        debugLine(kLeftDirect, {text(a)}), debugLine(kRemovedRule, {text(a), text("direct")}),
        debugLine(kChangedCount, {integer(1)})}},
      {"RemovedDirectRuleUnderTheDirectDefaultStaysDirect",
       {{a, "direct"}},
       {},
       "direct",
       {},
       {},
       {debugLine(kComparing, {text(a), text("direct"), text("direct")}),
        debugLine(kRemovedRule, {text(a), text("direct")}),
        debugLine(kChangedCount, {integer(0)})}},
      {"NewDirectRuleUnderTheVpnDefault",
       {},
       {{a, "direct"}},
       "vpn",
       {},
       {a},
       {debugLine(kBecameDirect, {text(a)}), debugLine(kNewRule, {text(a), text("direct")}),
        debugLine(kChangedCount, {integer(0)})}},
      {"SwappedRoutes",
       {{a, "direct"}, {b, "vpn"}},
       {{a, "vpn"}, {b, "direct"}},
       "vpn",
       {a},
       {b},
       {debugLine(kComparing, {text(a), text("direct"), text("vpn")}),
        debugLine(kLeftDirect, {text(a)}),
        debugLine(kComparing, {text(b), text("vpn"), text("direct")}),
        debugLine(kBecameDirect, {text(b)}), debugLine(kChangedCount, {integer(1)})}},
      {"ChangeOfTheDefaultAloneIsNotAChange",
       {{a, "vpn"}},
       {{a, "vpn"}},
       "direct",
       {},
       {},
       {debugLine(kComparing, {text(a), text("vpn"), text("vpn")}),
        debugLine(kChangedCount, {integer(0)})}},
      // An application without a rule was carried direct by the default; its first rule
      // takes it off the direct route.
      {"DefaultDirectApplicationGetsAVpnRule",
       {},
       {{a, "vpn"}},
       "direct",
       {a},
       {},
       {debugLine(kLeftDirect, {text(a)}), debugLine(kNewRule, {text(a), text("vpn")}),
        debugLine(kChangedCount, {integer(1)})}},
      {"DefaultDirectApplicationGetsABlockRule",
       {},
       {{a, "block"}},
       "direct",
       {a},
       {},
       {debugLine(kLeftDirect, {text(a)}), debugLine(kNewRule, {text(a), text("block")}),
        debugLine(kChangedCount, {integer(1)})}},
      {"VpnRuleRemovedUnderTheDirectDefault",
       {{a, "vpn"}},
       {},
       "direct",
       {},
       {a},
       {debugLine(kComparing, {text(a), text("vpn"), text("direct")}),
        debugLine(kBecameDirect, {text(a)}), debugLine(kRemovedRule, {text(a), text("vpn")}),
        debugLine(kChangedCount, {integer(0)})}},
  };
}

class DirectRouteChangesTest : public ProxyProviderTest,
                               public testing::WithParamInterface<ComparisonCase> {};

TEST_P(DirectRouteChangesTest, ComparesTheEffectiveDecisionOnBothSides) {
  const ComparisonCase& c = GetParam();
  const platform::Logger logger("io.veltrow.Forkgate.Extension", "TransparentProxy");
  // The comparison both returns the two sets and logs as it goes, so the lines must be taken after
  // this call.
  const DirectRouteChanges changes =
      compareDirectRoutes(c.oldRules, c.newRules, c.defaultDecision, logger);

  // The two sets are checked apart, because the logged count speaks only for the first of them.
  EXPECT_EQ(changes.leftDirect, c.leftDirect);
  EXPECT_EQ(changes.becameDirect, c.becameDirect);
  EXPECT_EQ(takeLines(), c.lines);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Tables, DirectRouteChangesTest, testing::ValuesIn(comparisonCases()),
                         [](const testing::TestParamInfo<ComparisonCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace forkgate
