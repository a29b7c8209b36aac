/*
 * Checks the D-Bus policy file that lets one host user, named by uid, send the rulesChanged
 * signal, and when that file is written, left alone or removed. The tests share a fixture whose
 * path lies in a temporary directory, so each starts without a policy. They compare the outcome of
 * applyHostUserBusPolicy with what then stands on disk.
 */
#include "forkgate_linux/HostUserBusPolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/TemporaryDirectory.h"

namespace {

using linuxhost::applyHostUserBusPolicy;
using linuxhost::BusPolicyChange;
using linuxhost::HostUser;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HostUserBusPolicyTest : public ::testing::Test {
 protected:
  forkgate_test::TemporaryDirectory directory;
  // The folder `system.d` does not exist at first; applying a policy creates it.
  const std::string path = directory / "system.d/io.veltrow.Forkgate.host-user.conf";
  const HostUser alice{"alice", 1000, 1000};
  const HostUser root{};
};

TEST_F(HostUserBusPolicyTest, TheHostUserIsAllowedByUidInAFileOfItsOwn) {
  const std::string policy = linuxhost::hostUserBusPolicy(1000);
  EXPECT_NE(policy.find("<policy user=\"1000\">\n    <allow send_type=\"signal\" "
                        "send_interface=\"io.veltrow.Forkgate\" send_member=\"rulesChanged\"/>\n"
                        "  </policy>"),
            std::string::npos)
      << policy;
  // The bus refuses a whole file over a comment holding two hyphens in a row.
  const std::size_t commentStart = policy.find("<!--") + 4;
  // The search range starts after "<!--" and ends before "-->", so the markers' own hyphens do not
  // count.
  const std::size_t commentEnd = policy.find("-->");
  ASSERT_LT(commentStart, commentEnd);
  EXPECT_EQ(policy.substr(commentStart, commentEnd - commentStart).find("--"), std::string::npos)
      << policy;

  const auto change = applyHostUserBusPolicy(alice, path);
  ASSERT_TRUE(change) << change.error().localizedDescription;
  EXPECT_EQ(*change, BusPolicyChange::written);
  EXPECT_EQ(contentsOf(path), policy);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, ::geteuid());
}

TEST_F(HostUserBusPolicyTest, TheSamePolicyIsLeftAloneAndAnotherReplaced) {
  ASSERT_TRUE(applyHostUserBusPolicy(alice, path));
  const auto again = applyHostUserBusPolicy(alice, path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, BusPolicyChange::unchanged);

  // Rewriting in place keeps the mode, so only the contents differ here.
  std::ofstream(path) << "<busconfig/>";
  const auto replaced = applyHostUserBusPolicy(alice, path);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, BusPolicyChange::written);
  EXPECT_EQ(contentsOf(path), linuxhost::hostUserBusPolicy(1000));

  // Now the contents are right and the mode alone is wrong, which is enough for a new write.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const auto loosened = applyHostUserBusPolicy(alice, path);
  ASSERT_TRUE(loosened);
  EXPECT_EQ(*loosened, BusPolicyChange::written);
}

TEST_F(HostUserBusPolicyTest, ALinkAtThePathIsReplacedAndItsTargetLeft) {
  ASSERT_EQ(::mkdir((directory / "system.d").c_str(), 0755), 0);
  const std::string target = directory / "target";
  std::ofstream(target) << "not a policy";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  const auto change = applyHostUserBusPolicy(alice, path);
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, BusPolicyChange::written);
  EXPECT_EQ(contentsOf(target), "not a policy");
  struct stat status {};
  // lstat looks at the name itself; stat would follow a link and report its target as a regular
  // file.
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST_F(HostUserBusPolicyTest, RootNeedsNoFileOfItsOwn) {
  // With no file there, root's case has nothing to remove and reports no change; the removal shows
  // only after Alice's policy was written.
  const auto nothing = applyHostUserBusPolicy(root, path);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, BusPolicyChange::unchanged);

  ASSERT_TRUE(applyHostUserBusPolicy(alice, path));
  const auto removed = applyHostUserBusPolicy(root, path);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, BusPolicyChange::removed);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(HostUserBusPolicyTest, AMissingParentIsAnError) {
  // Two levels are missing here, unlike the single `system.d` that the other tests get created.
  const auto change = applyHostUserBusPolicy(alice, directory / "no/such/io.veltrow.conf");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().code, ENOENT);
}

}  // namespace
