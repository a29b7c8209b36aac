/*
 * Compares BundleIdSet with a slow but obvious reference. matchesByScan defines the family rule,
 * and the main test runs every identifier against every member set and requires the same answer
 * from both. The remaining tests fix the exact lookup and the one-sided difference count, which
 * the reference does not cover.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/BundleIdSet.h"

namespace forkgate {
namespace {

// The family match written the long way: a scan over every member.
bool matchesByScan(const std::vector<std::string>& members, std::string_view bundleId) {
  for (const std::string& member : members) {
    if (bundleId == member) return true;
    // The strict size comparison comes first so that the index below is in range. With member
    // "com.apple.Safari" (16 characters), "com.apple.Safari.SearchHelper" has a dot at index 16
    // and matches, while "com.apple.SafariX" has an X there and does not.
    if (bundleId.size() > member.size() && bundleId.starts_with(member) &&
        bundleId[member.size()] == '.') {
      return true;
    }
  }
  return false;
}

TEST(BundleIdSetMatch, AgreesWithAScanOverTheMembers) {
  // Includes members that are awkward for a lookup by dotted prefix: the empty string, a lone dot,
  // a trailing dot and doubled dots. By the scan, the empty member matches "" and anything
  // starting with a dot.
  const std::vector<std::vector<std::string>> memberSets = {
      {},
      {"com.apple.Safari"},
      {"com.apple", "org.mozilla.firefox"},
      {"com.apple.Safari.", "", "a"},
      {"com..x", "."},
  };
  const std::vector<std::string> bundleIds = {
      "",
      ".",
      "..",
      "a",
      "a.",
      "a.b",
      "ab",
      "com",
      "com.apple",
      "com.apple.",
      "com.apple.Safari",
      "com.apple.Safari.",
      "com.apple.Safari.SearchHelper",
      "com.apple.SafariX",
      "com.apple.safari",
      "com..x",
      "com..x.y",
      "com..xy",
      ".x",
      "org.mozilla.firefox.helper.gpu",
      "org.mozilla",
  };
  for (const std::vector<std::string>& members : memberSets) {
    const BundleIdSet set(members.begin(), members.end());
    for (const std::string& bundleId : bundleIds) {
      EXPECT_EQ(set.matches(bundleId), matchesByScan(members, bundleId))
          << "\"" << bundleId << "\" against " << members.size() << " members starting "
          << (members.empty() ? "" : members.front());
    }
  }
}

// Helpers below a member belong to matches(), not to contains().
TEST(BundleIdSetMatch, ContainsIsExactAndCaseSensitive) {
  const BundleIdSet set = {"com.apple.Safari"};
  EXPECT_TRUE(set.contains("com.apple.Safari"));
  EXPECT_FALSE(set.contains("com.apple.safari"));
  EXPECT_FALSE(set.contains("com.apple.Safari.SearchHelper"));
}

TEST(BundleIdSetDifference, CountsMembersMissingFromTheOther) {
  const BundleIdSet before = {"a", "b", "c"};
  const BundleIdSet after = {"b", "c", "d", "e"};
  // Counts the set's own members that the argument lacks, so direction matters: d and e are new in
  // after, giving 2, while only a is gone from before, giving 1.
  EXPECT_EQ(after.countMissingFrom(before), 2u);
  EXPECT_EQ(before.countMissingFrom(after), 1u);
  EXPECT_EQ(before.countMissingFrom(before), 0u);
  EXPECT_EQ(BundleIdSet{}.countMissingFrom(before), 0u);
}

}  // namespace
}  // namespace forkgate
