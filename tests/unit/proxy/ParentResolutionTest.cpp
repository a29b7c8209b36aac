/*
 * Checks how a flow's signing identifier is traced to the application whose rule should govern it.
 * An identifier with its own rule or block entry stands as it is; otherwise trailing pieces are
 * stripped to find a ruled prefix, then the ancestors of the token's process are searched, and
 * failing that the identifier comes back unchanged. Successful walks are stored per audit token in
 * a cache that later calls share, so tests clear it or count its entries where that matters. The
 * last test exercises the cache's size limit without a provider.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyList.h"
#include "unit/proxy/ProxyProviderFixture.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::PlistArray;
using platform::PlistDictionary;

constexpr const char* kViaPrefix = "Resolved %{public}s -> %{public}s via prefix stripping";
constexpr const char* kViaTree = "Resolved %{public}s -> %{public}s via process tree";

// Process 120 has an unruled application as parent and a routed one as grandparent, so a correct
// walk from it must pass over 110 and settle on 100.
class ParentResolutionTest : public ProxyProviderTest {
 protected:
  void SetUp() override {
    ProxyProviderTest::SetUp();
    // launchd (1) <- routed application (100) <- unruled application (110) <- tool (120)
    addProcess(1, 0, "/sbin/launchd");
    addProcess(100, 1, "/Applications/Routed.app/Contents/MacOS/Routed");
    addProcess(110, 100, "/Applications/Plain.app/Contents/MacOS/Plain");
    addProcess(120, 110, "/usr/local/bin/tool");
    system.bundles().addBundle("/Applications/Routed.app", "com.example.routed");
    system.bundles().addBundle("/Applications/Plain.app", "com.example.plain");
    setRules(PlistDictionary{{"com.example.routed", "direct"},
                             {"a.b.c", "vpn"},
                             {"a.b", "block"},
                             {"x", "direct"},
                             {"p.q", "direct"}},
             {"com.blocked.app"});
  }

  // An empty path stands for a process that exists, with a parent, but whose executable cannot be
  // read.
  void addProcess(std::int32_t pid, std::int32_t ppid, std::optional<std::string> path) {
    system.processes().addProcess({.pid = pid, .ppid = ppid, .euid = 501, .path = std::move(path)});
  }

  // Replaces the whole configuration and loads it; the load's own log lines are dropped. The
  // process cache is left as it was.
  void setRules(PlistDictionary rules, PlistArray blocked) {
    system.extensionHost().proxyHost().setProviderConfiguration(
        PlistDictionary{{"rules", std::move(rules)}, {"blockedApps", std::move(blocked)}});
    provider->loadRoutingRules();
    takeLines();
  }

  ProcessCache& cache() { return TransparentProxyProviderTestAccess::processCache(*provider); }
};

struct ResolutionCase {
  const char* signingIdentifier;
  std::optional<platform::Data> token;
  std::string resolved;
  std::vector<LogLine> lines;
};

// Stripping takes the longest match first: "a.b.c.d.e" tries "a.b.c.d", which has no rule, then
// "a.b.c", which has one, so the shorter rule "a.b" is not reached. Empty pieces vanish on the
// way, which is how "p..q.r" becomes "p.q". The last two cases carry tokens that lead nowhere: a
// process that does not exist, and 31 bytes where an audit token has 32.
TEST_F(ParentResolutionTest, DirectRuleThenLongestPrefixThenProcessTree) {
  const platform::Data toolToken = sim::auditTokenFor(120, 501);
  const ResolutionCase cases[] = {
      {"a.b.c", toolToken, "a.b.c", {}},
      {"com.blocked.app", toolToken, "com.blocked.app", {}},
      {"a.b.c.d",
       std::nullopt,
       "a.b.c",
       {proxyLine(LogLevel::debug, kViaPrefix, {text("a.b.c.d"), text("a.b.c")})}},
      {"a.b.c.d.e",
       std::nullopt,
       "a.b.c",
       {proxyLine(LogLevel::debug, kViaPrefix, {text("a.b.c.d.e"), text("a.b.c")})}},
      {"a.b.x",
       std::nullopt,
       "a.b",
       {proxyLine(LogLevel::debug, kViaPrefix, {text("a.b.x"), text("a.b")})}},
      {"p..q.r",
       std::nullopt,
       "p.q",
       {proxyLine(LogLevel::debug, kViaPrefix, {text("p..q.r"), text("p.q")})}},
      // Never stripped below two pieces, so the one-piece rule "x" is not reached.
      {"x.y", std::nullopt, "x.y", {}},
      {"x.y.z", std::nullopt, "x.y.z", {}},
      {"tool", std::nullopt, "tool", {}},
      {"tool",
       toolToken,
       "com.example.routed",
       {proxyLine(LogLevel::debug, kViaTree, {text("tool"), text("com.example.routed")})}},
      {"tool", sim::auditTokenFor(999, 501), "tool", {}},
      {"tool", platform::Data(31, 0), "tool", {}},
  };
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(c.signingIdentifier);
    // Keeps an answer stored for one case's token from serving a later case.
    cache().clear();
    EXPECT_EQ(provider->resolveParentBundleId(c.signingIdentifier, c.token), c.resolved);
    EXPECT_EQ(takeLines(), c.lines);
  }
}

TEST_F(ParentResolutionTest, TreeResultIsCachedPerAuditToken) {
  const platform::Data token = sim::auditTokenFor(120, 501);
  ASSERT_EQ(provider->resolveParentBundleId("tool", token), "com.example.routed");
  EXPECT_EQ(cache().size(), 1u);

  // The process tree is gone; the cached answer still comes back, and is still logged.
  system.processes().removeProcess(110);
  // With 110 and 100 both removed, a fresh walk from 120 could not reach the routed application,
  // so the answers below can come only from the cache.
  system.processes().removeProcess(100);
  takeLines();
  EXPECT_EQ(provider->resolveParentBundleId("tool", token), "com.example.routed");
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{
                proxyLine(LogLevel::debug, kViaTree, {text("tool"), text("com.example.routed")})}));
  // The walk function consults the cache itself, so calling it directly also gets the stored
  // answer.
  EXPECT_EQ(provider->resolveViaProcessTree(token), "com.example.routed");
}

TEST_F(ParentResolutionTest, CacheIsConsultedOnlyAfterTheRuleChecks) {
  const platform::Data token = sim::auditTokenFor(120, 501);
  ASSERT_EQ(provider->resolveParentBundleId("tool", token), "com.example.routed");

  // The token already has com.example.routed stored, yet the identifier's own rule wins, and so
  // does a ruled prefix on the next line.
  EXPECT_EQ(provider->resolveParentBundleId("a.b.c", token), "a.b.c");
  EXPECT_EQ(provider->resolveParentBundleId("a.b.c.d", token), "a.b.c");
}

TEST_F(ParentResolutionTest, CachedAncestorsAreNotRevalidatedWhenRulesChange) {
  const platform::Data token = sim::auditTokenFor(120, 501);
  ASSERT_EQ(provider->resolveParentBundleId("tool", token), "com.example.routed");
  // A fresh walk would now stop at process 110, whose bundle com.example.plain has just gained a
  // rule, and com.example.routed no longer has one. The old answer below shows that loading rules
  // does not empty the cache.
  setRules(PlistDictionary{{"com.example.plain", "vpn"}}, {});

  EXPECT_EQ(provider->resolveParentBundleId("tool", token), "com.example.routed");
}

TEST_F(ParentResolutionTest, FailedWalksAreNotCached) {
  addProcess(130, 1, "/usr/bin/lonely");
  const platform::Data token = sim::auditTokenFor(130, 501);
  EXPECT_EQ(provider->resolveParentBundleId("lonely", token), "lonely");
  // A stored failure would keep this token unresolved even after its parent changes, which the
  // second half of the test rules out.
  EXPECT_EQ(cache().size(), 0u);

  // Once its parent becomes routed, the same token resolves.
  system.processes().addProcess({.pid = 130, .ppid = 100, .euid = 501, .path = "/usr/bin/lonely"});
  EXPECT_EQ(provider->resolveParentBundleId("lonely", token), "com.example.routed");
}

TEST_F(ParentResolutionTest, WalkLooksAtNoMoreThanFiveAncestors) {
  // 100 (routed) <- 201 <- 202 <- 203 <- 204 <- 205 <- 206, none of 201-206 in a bundle.
  for (std::int32_t pid = 201; pid <= 206; ++pid)
    addProcess(pid, pid == 201 ? 100 : pid - 1, "/bin/t");

  // The process itself does not count. From 205 the ancestors are 204, 203, 202, 201 and 100, so
  // the routed one is the fifth and is found. From 206 the fifth is 201, and 100 lies one step too
  // far.
  EXPECT_EQ(provider->resolveViaProcessTree(sim::auditTokenFor(205, 501)), "com.example.routed");
  EXPECT_EQ(provider->resolveViaProcessTree(sim::auditTokenFor(206, 501)), std::nullopt);
}

TEST_F(ParentResolutionTest, WalkSkipsUnreadableAncestorsAndStopsAtTheFirstProcess) {
  addProcess(301, 100, std::nullopt);  // its path cannot be read
  addProcess(302, 301, "/bin/t");
  addProcess(310, 1, "/bin/sh");
  addProcess(311, 310, "/bin/t");

  // Process 301 gives no bundle, but its parent is still known, so the walk continues to 100. From
  // 311 it passes 310 and ends at process 1 without a match.
  EXPECT_EQ(provider->resolveViaProcessTree(sim::auditTokenFor(302, 501)), "com.example.routed");
  EXPECT_EQ(provider->resolveViaProcessTree(sim::auditTokenFor(311, 501)), std::nullopt);
}

TEST_F(ParentResolutionTest, BlockedAncestorCountsAsKnown) {
  addProcess(400, 1, "/Applications/Bad.app/Contents/MacOS/Bad");
  addProcess(401, 400, "/bin/t");
  system.bundles().addBundle("/Applications/Bad.app", "com.blocked.app");

  // The single piece "helper" leaves nothing to strip, so the tree decides. com.blocked.app has no
  // rule, only a place in blockedApps, and that is enough for the walk to accept it.
  EXPECT_EQ(provider->resolveParentBundleId("helper", sim::auditTokenFor(401, 501)),
            "com.blocked.app");
}

TEST_F(ParentResolutionTest, FullCacheIsEmptiedBeforeTheNextStore) {
  for (std::uint32_t i = 0; i < 1000; ++i) cache().store(sim::auditTokenFor(5000 + i, 501), "old");
  // All thousand entries fit, so the limit is tested before a store and not after it: the store
  // numbered 1000 clears nothing, and the next one empties the cache and leaves one entry.
  ASSERT_EQ(cache().size(), 1000u);

  const platform::Data token = sim::auditTokenFor(120, 501);
  ASSERT_EQ(provider->resolveViaProcessTree(token), "com.example.routed");
  EXPECT_EQ(cache().size(), 1u);
  EXPECT_EQ(cache().lookup(token), "com.example.routed");
  EXPECT_EQ(cache().lookup(sim::auditTokenFor(5000, 501)), std::nullopt);
}

TEST(ProcessCacheTest, StoreBelowTheLimitKeepsEveryEntry) {
  ProcessCache cache(3);
  for (std::int32_t pid = 1; pid <= 3; ++pid) cache.store(sim::auditTokenFor(pid, 0), "id");
  EXPECT_EQ(cache.size(), 3u);
  // Three entries reach the limit of 3, so this store drops them all and then adds its own.
  // Nothing is evicted singly.
  cache.store(sim::auditTokenFor(4, 0), "four");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.lookup(sim::auditTokenFor(4, 0)), "four");
  cache.clear();
  EXPECT_EQ(cache.lookup(sim::auditTokenFor(4, 0)), std::nullopt);
}

}  // namespace
}  // namespace forkgate
