// Which files only root could have put where they are.
#include "process/FileTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/DescriptorsExhausted.h"
#include "support/PeerUsers.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;
using linuxhost::TrustCheck;

// Lists the checks in the order the walk made them, one per line, for the failure messages.
std::string describe(const linuxhost::ChainTrust& chain) {
  std::string text;
  for (const TrustCheck& check : chain.checks) {
    text += check.path + (check.failure.empty() ? " ok" : " " + check.failure) + "\n";
  }
  return text;
}

// Each case plants a/b/prog below a new top, makes one change and expects the walk to stop at the
// changed entry with the exact reason. The unchanged tree is the control: it shows that a refusal
// comes from the change and not from the setup.
TEST(FileTrustTest, EveryEntryFromTheTopDownToTheFileMustBeRootsAlone) {
  ASSERT_EQ(::geteuid(), 0u) << "the owners of the planted files need root";
  struct Case {
    const char* what;
    // Returns whether the change took effect, so that a failed setup ends the test instead of
    // passing for a verdict.
    std::function<bool(const std::string& top)> change;
    // The entry that fails (relative to the top), empty when the chain holds.
    std::string failingEntry;
    std::string failure;
  };
  // The inner lambda copies its captures because it runs after chmodOf has returned; the pointer
  // it copies is to a string literal, which lives on.
  const auto chmodOf = [](const char* relative, mode_t mode) {
    return [=](const std::string& top) { return ::chmod((top + relative).c_str(), mode) == 0; };
  };
  // The group stays 0, so the owner is the only thing that differs.
  const auto chownOf = [](const char* relative) {
    return [=](const std::string& top) {
      return ::chown((top + relative).c_str(), forkgate_test::kOtherUid, 0) == 0;
    };
  };
  // One write bit is enough to fail: 0775 adds it for the group, 0757 for others. The sticky bit
  // in 01777 does not excuse it, though it limits who may delete entries.
  const Case cases[] = {
      {"root's alone", [](const std::string&) { return true; }, "", ""},
      {"a folder writable by its group", chmodOf("/a", 0775), "/a",
       "is writable by group or others"},
      {"a sticky folder anyone may write", chmodOf("/a/b", 01777), "/a/b",
       "is writable by group or others"},
      {"a folder of another user", chownOf("/a/b"), "/a/b", "is owned by uid 65534, not root"},
      {"the program of another user", chownOf("/a/b/prog"), "/a/b/prog",
       "is owned by uid 65534, not root"},
      {"the program writable by others", chmodOf("/a/b/prog", 0757), "/a/b/prog",
       "is writable by group or others"},
      {"the program a link to root's own file",
       [](const std::string& top) {
         // The old program goes first because symlink does not replace an existing name. The
         // target is root's own file, so only the link itself can be what fails.
         return writeBytes(top + "/real", "#") && ::unlink((top + "/a/b/prog").c_str()) == 0 &&
                ::symlink((top + "/real").c_str(), (top + "/a/b/prog").c_str()) == 0;
       },
       "/a/b/prog", "is a symbolic link"},
      {"a folder a link to root's own folder",
       [](const std::string& top) {
         // The folder moves with the program in it, so the path still leads to the same file and
         // only the link on the way is new.
         return ::rename((top + "/a/b").c_str(), (top + "/elsewhere").c_str()) == 0 &&
                ::symlink((top + "/elsewhere").c_str(), (top + "/a/b").c_str()) == 0;
       },
       "/a/b", "is a symbolic link"},
      {"the program a folder",
       [](const std::string& top) {
         return ::unlink((top + "/a/b/prog").c_str()) == 0 &&
                ::mkdir((top + "/a/b/prog").c_str(), 0755) == 0;
       },
       "/a/b/prog", "is not a regular file"},
      {"the program missing",
       [](const std::string& top) { return ::unlink((top + "/a/b/prog").c_str()) == 0; },
       "/a/b/prog", "No such file or directory"},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps one change from reaching the next.
    TemporaryDirectory directory;
    const std::string& top = directory.path();
    ASSERT_TRUE(writeBytes(top + "/a/b/prog", "#!/bin/sh\n")) << c.what;
    // Set explicitly, so the umask of the test run has no say in the modes.
    ASSERT_EQ(::chmod((top + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((top + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((top + "/a/b/prog").c_str(), 0755), 0);
    ASSERT_TRUE(c.change(top)) << c.what;
    const linuxhost::ChainTrust chain = linuxhost::onlyRootCouldChange(top, top + "/a/b/prog");
    // Even a missing program is a definite answer, not a transient one.
    EXPECT_FALSE(chain.transient) << c.what;
    if (c.failingEntry.empty()) {
      EXPECT_TRUE(chain.trusted) << c.what << "\n" << describe(chain);
      // The top itself is checked too, and an entry that passes has an empty failure.
      const std::vector<TrustCheck> expected = {
          {top, ""}, {top + "/a", ""}, {top + "/a/b", ""}, {top + "/a/b/prog", ""}};
      EXPECT_EQ(chain.checks, expected) << c.what;
      struct stat status {};
      ASSERT_EQ(::stat((top + "/a/b/prog").c_str(), &status), 0);
      // The identity reported is that of the program at the end of the chain, not of a folder
      // above it.
      EXPECT_EQ(chain.device, status.st_dev);
      EXPECT_EQ(chain.inode, status.st_ino);
      continue;
    }
    EXPECT_FALSE(chain.trusted) << c.what;
    ASSERT_FALSE(chain.checks.empty()) << c.what;
    // The walk ends at the first failure, so that entry is the last check: with /a writable by its
    // group, /a/b is never reached.
    EXPECT_EQ(chain.checks.back(), (TrustCheck{top + c.failingEntry, c.failure}))
        << c.what << "\n"
        << describe(chain);
  }
}

TEST(FileTrustTest, AFileOutsideTheTopIsNotTrusted) {
  // The path begins with the characters of "/usr/lib" but lies in another folder, so comparing
  // bare prefixes would wrongly accept it.
  const linuxhost::ChainTrust chain = linuxhost::onlyRootCouldChange("/usr/lib", "/usr/libexec/x");
  EXPECT_FALSE(chain.trusted);
  EXPECT_FALSE(chain.transient);
  EXPECT_EQ(chain.checks,
            (std::vector<TrustCheck>{{"/usr/libexec/x", "does not lie below /usr/lib"}}));
  // This one does begin with "/usr/", yet its ".." leads out to /etc/passwd.
  EXPECT_FALSE(linuxhost::onlyRootCouldChange("/usr", "/usr/../etc/passwd").trusted);
}

// Out of descriptors, the walk cannot tell: that is no answer, never an untrusted file.
TEST(FileTrustTest, ExhaustedDescriptorsAreTransient) {
  TemporaryDirectory directory;
  ASSERT_TRUE(writeBytes(directory / "prog", "#"));
  ASSERT_EQ(::chmod((directory / "prog").c_str(), 0755), 0);
  // Declared outside the block so that the result is examined once descriptors can be opened
  // again.
  linuxhost::ChainTrust chain;
  {
    forkgate_test::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    chain = linuxhost::onlyRootCouldChange(directory.path(), directory / "prog");
  }
  EXPECT_FALSE(chain.trusted);
  EXPECT_TRUE(chain.transient);
  // The shortage already shows at the top, before any entry below it is checked.
  EXPECT_EQ(chain.checks.back(), (TrustCheck{directory.path(), "Too many open files"}));
  // The same file is trusted once the shortage is over, so the refusal above said nothing about
  // the file.
  EXPECT_TRUE(linuxhost::onlyRootCouldChange(directory.path(), directory / "prog").trusted);
}

}  // namespace
