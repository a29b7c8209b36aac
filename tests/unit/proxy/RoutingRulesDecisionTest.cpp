/*
 * Pins down how a RoutingTable turns an application identifier into a decision: the blocked set
 * comes first, then the identifier's own rule, then the rule of its parent, then the default.
 * getRoutingDecision() returns the text alone, matchRoutingDecision() also names the step that
 * decided, and hasKnownRule() looks at exact entries only. Tables are built in memory with
 * tableWith(), except in the provider test, which loads one from the shared file. Two further
 * tests cover the containers beneath: the order and lookup of RoutingRules, and the handover of
 * entries through withChanges().
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/RoutingTable.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {
namespace {

struct DecisionCase {
  const char* bundleId;
  const char* decision;
};

// Fields without a parameter keep the RoutingTable defaults. Pass another default decision when
// "vpn" would not show whether a rule or the fall-through answered.
RoutingTable tableWith(RoutingRules rules, BundleIdSet blocked = {},
                       std::string defaultDecision = "vpn") {
  RoutingTable table;
  table.routingRules = std::move(rules);
  table.blockedApps = std::move(blocked);
  table.defaultDecision = std::move(defaultDecision);
  return table;
}

// The checks are non-fatal, so one wrong identifier does not hide the others, and the trace names
// the one that failed.
void expectDecisions(const RoutingTable& table, std::initializer_list<DecisionCase> cases) {
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.bundleId);
    EXPECT_EQ(table.getRoutingDecision(c.bundleId), c.decision);
  }
}

TEST(RoutingDecisionTest, OwnRuleThenOneLevelParentThenDefault) {
  // The parent is the identifier without its last piece, and only one step up is tried:
  // com.example.app.helper.sub asks for com.example.app.helper, finds no rule and gets the
  // default. Matching is by whole pieces and by case, so com.example.application and
  // Com.example.app both miss.
  RoutingTable table = tableWith({{"com.example.app", "direct"}}, {}, "default");
  expectDecisions(table, {
                             {"com.example.app", "direct"},
                             {"com.example.app.helper", "direct"},
                             {"com.example.app.helper.sub", "default"},
                             {"com.example", "default"},
                             {"com.example.application", "default"},
                             {"Com.example.app", "default"},
                             {"", "default"},
                         });
}

TEST(RoutingDecisionTest, EmptyPiecesVanishBeforeTheParentIsFormed) {
  // "com..example.app." splits into com, example and app, so its parent is com.example; "a..b...c"
  // leads to a.b in the same way. The own rule is looked up with the text as given, which is why
  // "com.example." misses the rule for com.example and, with two pieces left, has no parent to
  // ask.
  RoutingTable table = tableWith({{"com.example", "direct"}, {"a.b", "block"}});
  expectDecisions(table, {
                             {"com..example.app.", "direct"},
                             {".com.example.app", "direct"},
                             {"a..b...c", "block"},
                             {"com.example.", "vpn"},  // two pieces only
                         });
}

TEST(RoutingDecisionTest, AnIdentifierOfTwoPiecesHasNoParent) {
  // A rule for a single piece never reaches further down: com.example has no parent at all, and
  // com.example.app asks for com.example, not for com.
  RoutingTable table = tableWith({{"com", "direct"}});
  expectDecisions(table, {
                             {"com", "direct"},
                             {"com.example", "vpn"},
                             {"com..example", "vpn"},
                             {"com.example.app", "vpn"},
                         });
}

TEST(RoutingDecisionTest, WebKitNetworkingNeverTakesItsParentsRule) {
  // The exception concerns this one identifier and the parent step only. Its sibling
  // com.apple.WebKit.GPU still inherits "direct", and a rule written for
  // com.apple.WebKit.Networking itself still applies.
  expectDecisions(tableWith({{"com.apple.WebKit", "direct"}}),
                  {
                      {"com.apple.WebKit.Networking", "vpn"},
                      {"com.apple.WebKit.GPU", "direct"},
                      {"com.apple.WebKit", "direct"},
                  });
  expectDecisions(tableWith({{"com.apple.WebKit.Networking", "block"}}),
                  {{"com.apple.WebKit.Networking", "block"}});
}

TEST(RoutingDecisionTest, BlockedSetWinsForTheIdentifierItselfOnly) {
  // Blocking overrides the own rule but is not inherited. com.example.app.helper still takes
  // "direct" from the rule of its blocked parent, and com.blocked.app.helper, whose parent has no
  // rule, gets the default.
  RoutingTable table = tableWith({{"com.example.app", "direct"}, {"com.other.app", "vpn"}},
                                 {"com.example.app", "com.blocked.app"});
  expectDecisions(table, {
                             {"com.example.app", "block"},
                             {"com.example.app.helper", "direct"},
                             {"com.blocked.app", "block"},
                             {"com.blocked.app.helper", "vpn"},
                         });
}

TEST(RoutingDecisionTest, AnyDecisionTextIsCarriedUnchanged) {
  // The lookup neither checks nor normalises the text. An empty decision counts as a rule that was
  // found: com.example.odd yields "" and not the default "vpn", so a lookup must test for
  // presence, not for emptiness.
  expectDecisions(tableWith({{"com.example.app", "Direct"}, {"com.example.odd", ""}}),
                  {
                      {"com.example.app", "Direct"},
                      {"com.example.app.helper", "Direct"},
                      {"com.example.odd", ""},
                  });
}

TEST(RoutingDecisionTest, KnownRuleMeansAnExactRuleOrBlockedEntry) {
  // Narrower than getting a decision: com.example.app.helper would take its parent's rule, yet it
  // does not count as known.
  RoutingTable table = tableWith({{"com.example.app", "vpn"}}, {"com.blocked.app"});
  struct Case {
    const char* bundleId;
    bool known;
  };
  for (Case c : {Case{"com.example.app", true}, Case{"com.blocked.app", true},
                 Case{"com.example.app.helper", false}, Case{"com.example", false},
                 Case{"com.blocked.app.helper", false}}) {
    SCOPED_TRACE(c.bundleId);
    EXPECT_EQ(table.hasKnownRule(c.bundleId), c.known);
  }
}

TEST(RoutingRulesTest, IterateInIdentifierOrderAndKeepTheirIndexWhenCopiedOrMoved) {
  // Given out of order on purpose, so that sorted iteration cannot come from the insertion order.
  // After the move, copy is not read again.
  RoutingRules rules{{"b.app", "vpn"}, {"a.app", "direct"}, {"c.app", "block"}};
  RoutingRules copy = rules;
  RoutingRules moved = std::move(copy);
  RoutingRules assigned;
  assigned = moved;

  // Iteration and find() are checked separately, since the entries could arrive in order while the
  // lookup index is broken.
  for (const RoutingRules* r : {&rules, &moved, &assigned}) {
    std::vector<std::string> order;
    for (const auto& [bundleId, decision] : *r) order.push_back(bundleId);
    EXPECT_EQ(order, (std::vector<std::string>{"a.app", "b.app", "c.app"}));
    ASSERT_NE(r->find("a.app"), nullptr);
    EXPECT_EQ(*r->find("a.app"), "direct");
    EXPECT_EQ(r->find("d.app"), nullptr);
  }
  EXPECT_EQ(rules, assigned);
}

// A load hands its parsed rules and blocked set to the next table: the table holds the very
// entries it was given, not copies with an index built again.
TEST(RoutingTableTest, NextTableTakesOverTheRulesAndBlockedSetOfItsChanges) {
  RoutingTableChanges changes;
  changes.routingRules = RoutingRules{{"com.example.app", "direct"}};
  changes.blockedApps = BundleIdSet{"com.blocked.app"};
  // The addresses are taken before the move. If withChanges() copied the entries, the new ones
  // would live elsewhere and the pointer comparisons below would fail, although the contents were
  // equal.
  const std::string* decision = changes.routingRules->find("com.example.app");
  const std::string* blocked = &*changes.blockedApps->begin();

  const RoutingTable next = RoutingTable{}.withChanges(std::move(changes));

  EXPECT_EQ(next.routingRules.find("com.example.app"), decision);
  EXPECT_EQ(&*next.blockedApps.begin(), blocked);
  EXPECT_EQ(next.getRoutingDecision("com.example.app.helper"), "direct");
  EXPECT_EQ(next.getRoutingDecision("com.blocked.app"), "block");
}

class ProviderRoutingDecisionTest : public ProxyProviderTest {};

TEST_F(ProviderRoutingDecisionTest, ProviderAnswersFromItsCurrentTable) {
  system.files().writeFile(
      kRulesFilePath, R"({"rules":{"com.example.app":"direct"},"blockedApps":["com.bad.app"]})");
  // The load takes effect before it returns: the answers below are read without running the
  // simulated system in between.
  provider->loadRulesFromSharedFile();

  EXPECT_EQ(provider->getRoutingDecision("com.example.app.helper"), "direct");
  EXPECT_EQ(provider->getRoutingDecision("com.bad.app"), "block");
  EXPECT_EQ(provider->getRoutingDecision("com.unknown.app"), "vpn");
  EXPECT_TRUE(provider->hasKnownRule("com.bad.app"));
  EXPECT_FALSE(provider->hasKnownRule("com.example.app.helper"));
}

TEST(RoutingDecisionTest, TheMatchNamesTheStepThatDecided) {
  using Source = RoutingDecisionMatch::Source;
  // "later" is a decision the table has no special meaning for; it is still reported as an own
  // rule.
  const RoutingTable table = tableWith(
      {{"com.example.app", "direct"}, {"com.apple.WebKit", "direct"}, {"com.mail.app", "later"}},
      {"com.torrent.app"});
  // The last text of a match is the parent whose rule applied, and it is empty for the other
  // sources. It is the rejoined form, without empty pieces: com..example.app.helper reports
  // com.example.app.
  const struct {
    const char* bundleId;
    RoutingDecisionMatch match;
  } cases[] = {
      {"com.torrent.app", {"block", Source::blocked, ""}},
      {"com.example.app", {"direct", Source::ownRule, ""}},
      {"com.mail.app", {"later", Source::ownRule, ""}},
      {"com..example.app.helper", {"direct", Source::parentRule, "com.example.app"}},
      {"com.apple.WebKit.Networking", {"vpn", Source::defaultDecision, ""}},
      {"com.apple.WebKit.GPU", {"direct", Source::parentRule, "com.apple.WebKit"}},
      {"com.torrent.app.helper", {"vpn", Source::defaultDecision, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundleId);
    EXPECT_EQ(table.matchRoutingDecision(c.bundleId), c.match);
    // Both entry points must agree, so a change to the order of steps has to reach them together.
    EXPECT_EQ(table.getRoutingDecision(c.bundleId), c.match.decision);
  }
}

}  // namespace
}  // namespace forkgate
