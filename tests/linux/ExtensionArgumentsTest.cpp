/*
 * Feeds argument lists to the extension's parser and checks that each yields either the cgroup
 * directory or an error with a fixed domain and text.
 */
#include "forkgate_linux/ExtensionArguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using linuxhost::parseExtensionArguments;

TEST(ExtensionArgumentsTest, NoArgumentsLeaveTheCaptureOnTheWholeHierarchy) {
  const auto parsed = parseExtensionArguments({});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->socketOwnerCgroup, "");
}

TEST(ExtensionArgumentsTest, TheSocketOwnerCgroupIsTaken) {
  const auto parsed = parseExtensionArguments({"--socket-owner-cgroup", "/sys/fs/cgroup/fgsbx-1"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->socketOwnerCgroup, "/sys/fs/cgroup/fgsbx-1");
}

struct RefusedCase {
  std::vector<std::string> arguments;
  std::string error;
};

TEST(ExtensionArgumentsTest, BadArgumentsAreRefusedByName) {
  // The first two cases show that a missing value and an empty one get the same message. In the
  // last, a complete option comes first, yet the word after it is still refused and named.
  const RefusedCase cases[] = {
      {{"--socket-owner-cgroup"}, "--socket-owner-cgroup needs a cgroup directory"},
      {{"--socket-owner-cgroup", ""}, "--socket-owner-cgroup needs a cgroup directory"},
      {{"--verbose"}, "unknown argument --verbose"},
      {{"--socket-owner-cgroup", "/a", "extra"}, "unknown argument extra"},
  };
  for (const RefusedCase& refused : cases) {
    const auto parsed = parseExtensionArguments(refused.arguments);
    // Stops the test if parsing succeeded, since the lines below read the error of a failed
    // result.
    ASSERT_FALSE(parsed) << refused.error;
    EXPECT_EQ(parsed.error().domain, linuxhost::kExtensionArgumentsErrorDomain);
    EXPECT_EQ(parsed.error().localizedDescription, refused.error);
  }
}

}  // namespace
