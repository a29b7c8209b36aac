/*
 * Exercises a registry of sessions keyed by flow through what its callers can observe: the totals
 * returned by inserts and removals, the entries handed back when sessions are taken, and the stop
 * or sweep that a late registration reports. Each test builds its own registry and first reads a
 * generation from it, because the generation passed to an insert determines what counts as missed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "direct/SessionRegistry.h"

namespace forkgate {
namespace {

using Entry = SessionRegistry::Entry;
using Missed = SessionRegistry::Missed;

// The registry never looks inside a session: entries without one stand in for real sessions.
Entry entry(SessionRegistry::FlowKey key, std::int64_t sid, std::string bundleId = "com.a") {
  return Entry{key, sid, std::move(bundleId), nullptr};
}

// Sorted, so comparisons hold whatever order the registry hands its entries back in.
std::vector<std::int64_t> sidsOf(const std::vector<Entry>& entries) {
  std::vector<std::int64_t> sids;
  for (const Entry& e : entries) sids.push_back(e.sessionId);
  std::sort(sids.begin(), sids.end());
  return sids;
}

TEST(SessionRegistry, CountsInsertionsAndRemovesOnlyTheSessionItStillHolds) {
  SessionRegistry registry;
  const auto now = registry.generation();
  EXPECT_EQ(registry.insert(entry(10, 1), now).totalSessions, 1u);
  EXPECT_EQ(registry.insert(entry(20, 2), now).totalSessions, 2u);
  // A newer session under the same key replaces the older one, whose late completion must not
  // take the newer one out.
  EXPECT_EQ(registry.insert(entry(10, 3), now).totalSessions, 2u);
  // Key 10 now holds session 3, so naming session 1 leaves both entries in place; key and session
  // must match before the count drops to 1.
  EXPECT_EQ(registry.removeIfHolds(10, 1), 2u);
  EXPECT_EQ(registry.removeIfHolds(10, 3), 1u);
  EXPECT_EQ(registry.removeIfHolds(10, 3), 1u) << "removing what is gone does nothing";
  EXPECT_EQ(registry.removeIfHolds(20, 2), 0u);
}

TEST(SessionRegistry, TakeAllEmptiesTheRegistry) {
  SessionRegistry registry;
  for (std::int64_t sid = 1; sid <= 3; ++sid) {
    (void)registry.insert(entry(sid * 100, sid), registry.generation());
  }
  const std::vector<Entry> taken = registry.takeAll();
  EXPECT_EQ(sidsOf(taken), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(registry.count(), 0u);
  EXPECT_EQ(sidsOf(registry.takeAll()), std::vector<std::int64_t>{});
}

TEST(SessionRegistry, TakeMatchingTakesOnlyWhatMatchesWithItsKeys) {
  SessionRegistry registry;
  const auto now = registry.generation();
  (void)registry.insert(entry(100, 1, "com.example.app"), now);
  (void)registry.insert(entry(200, 2, "com.example.app.helper"), now);
  (void)registry.insert(entry(300, 3, "com.example.application"), now);
  std::vector<std::string> seen;
  const std::vector<Entry> taken = registry.takeMatching([&seen](const Entry& e) {
    seen.push_back(e.bundleId);
    // The dot that ends the prefix keeps similar names apart: "com.example.app.helper" matches,
    // "com.example.application" does not, so sessions 1 and 2 are taken and 3 stays.
    return e.bundleId == "com.example.app" || e.bundleId.starts_with("com.example.app.");
  });
  EXPECT_EQ(seen.size(), 3u) << "every entry is evaluated";
  EXPECT_EQ(sidsOf(taken), (std::vector<std::int64_t>{1, 2}));
  // Keys were inserted as 100 times the session id, so this ties each taken entry to the key it
  // was stored under.
  for (const Entry& e : taken) EXPECT_EQ(e.flowHash, e.sessionId * 100);
  EXPECT_EQ(registry.count(), 1u);
}

// A flow admitted before a stop or a sweep registers after it: the registration says which it
// missed, a stop outweighing a sweep; one admitted after them misses nothing.
TEST(SessionRegistry, ARegistrationSaysWhichStopOrSweepItMissed) {
  struct Case {
    const char* name;
    bool sweep;
    bool stop;
    Missed missed;
  };
  const Case cases[] = {{"nothing ran", false, false, Missed::nothing},
                        {"a sweep ran", true, false, Missed::sweep},
                        {"a stop ran", false, true, Missed::stop},
                        {"a sweep and a stop ran", true, true, Missed::stop}};
  for (const Case& c : cases) {
    SessionRegistry registry;
    const SessionRegistry::Generation admitted = registry.generation();
    // When both flags are set the stop runs first, so the expected result also shows that a later
    // sweep does not hide it.
    if (c.stop) (void)registry.takeAll();
    // The registry is empty at this point: a sweep counts as missed even when it took nothing.
    if (c.sweep) (void)registry.takeMatching([](const Entry&) { return true; });
    const SessionRegistry::Registration late = registry.insert(entry(1, 1), admitted);
    EXPECT_EQ(late.missed, c.missed) << c.name;
    EXPECT_EQ(late.totalSessions, 1u) << c.name << ": it is stored for its completion to remove";
    EXPECT_EQ(registry.insert(entry(2, 2), registry.generation()).missed, Missed::nothing)
        << c.name;
  }
}

}  // namespace
}  // namespace forkgate
