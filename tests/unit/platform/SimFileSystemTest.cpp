/*
 * Checks a simulated file system that maps system paths into a private directory on the real disk
 * and does its reads, writes, links and removals there. Each test gets a fresh instance from the
 * fixture, so files and failure switches do not carry over. Tests usually arrange a scene with
 * writeFile and symlink, act through the no-follow read or one of the two system-style writes,
 * then look at text, mode and owner. Files created by those two writes belong to user 0, while
 * writeFile stands for the host application and uses its user id unless given another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "sim/SimFileSystem.h"

namespace {

// The write tests act on kLog, and where a link is involved it sits at kLog and points to kTarget,
// whose text must survive.
constexpr const char* kLog = "/tmp/io.veltrow.Forkgate.activitylog.json";
constexpr const char* kTarget = "/tmp/victim.txt";

class SimFileSystemTest : public ::testing::Test {
 protected:
  sim::SimFileSystem files;
};

TEST_F(SimFileSystemTest, SystemPathsLiveUnderAPrivateRootThatDotDotCannotLeave) {
  EXPECT_EQ(files.realPath("/tmp/a.json"), files.root() + "/tmp/a.json");
  // Both ".." steps are already at the top and have nothing to climb, and "." vanishes, which
  // leaves /etc/passwd under the root.
  EXPECT_EQ(files.realPath("/../../etc/./passwd"), files.root() + "/etc/passwd");
  EXPECT_EQ(files.realPath("/"), files.root());
  EXPECT_NE(files.root().rfind("/forkgate-sim-"), std::string::npos);
}

TEST_F(SimFileSystemTest, RootIsRemovedWithEverythingInIt) {
  // The path is copied out because the instance, and its directory with it, is gone once the inner
  // scope closes.
  std::string root;
  {
    sim::SimFileSystem scoped;
    root = scoped.root();
    ASSERT_TRUE(scoped.writeFile("/tmp/deep/file.txt", "x"));
    ASSERT_TRUE(scoped.symlink("/tmp/link", "/tmp/deep"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(SimFileSystemTest, NoFollowReadReportsBytesModeAndOwner) {
  ASSERT_TRUE(files.writeFile("/tmp/rules.json", "{\"a\":1}", 0640));
  ASSERT_TRUE(files.writeFile("/tmp/other.json", "{}", 0600, 77u));
  // Changes the owner for later writeFile calls only: rules.json keeps 501, later.json gets 502,
  // and other.json has the explicit 77.
  files.setHostApplicationUserId(502);
  ASSERT_TRUE(files.writeFile("/tmp/later.json", ""));

  struct Case {
    const char* path;
    std::string bytes;
    std::uint32_t permissions;
    std::uint32_t owner;
  };
  // later.json was written without a mode, so its row also pins the default of 0644.
  for (const Case& c :
       {Case{"/tmp/rules.json", "{\"a\":1}", 0640, 501}, Case{"/tmp/other.json", "{}", 0600, 77},
        Case{"/tmp/later.json", "", 0644, 502}}) {
    auto contents = files.readFileNoFollow(c.path);
    ASSERT_TRUE(contents) << c.path;
    EXPECT_EQ(contents->bytes, c.bytes) << c.path;
    EXPECT_TRUE(contents->info.isRegularFile) << c.path;
    EXPECT_EQ(contents->info.permissions, c.permissions) << c.path;
    EXPECT_EQ(contents->info.ownerUserId, c.owner) << c.path;
  }
}

TEST_F(SimFileSystemTest, NoFollowReadOfALinkOrAMissingFileFails) {
  ASSERT_TRUE(files.writeFile(kTarget, "secret"));
  ASSERT_TRUE(files.symlink("/tmp/rules.json", kTarget));
  // An ordinary read goes through the link, which shows the link is sound and that the failure
  // below comes from refusing to follow it.
  EXPECT_EQ(files.readText("/tmp/rules.json"), "secret");

  auto linked = files.readFileNoFollow("/tmp/rules.json");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().domain, platform::NSPOSIXErrorDomain);
  EXPECT_EQ(linked.error().code, ELOOP);
  auto missing = files.readFileNoFollow("/tmp/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(SimFileSystemTest, NoFollowReadOfADirectoryIsNotARegularFile) {
  ASSERT_TRUE(files.makeDirectory("/tmp/dir"));
  auto contents = files.readFileNoFollow("/tmp/dir");
  // The read succeeds with empty bytes, just as for an empty file, so a caller has to check
  // isRegularFile to tell them apart.
  ASSERT_TRUE(contents);
  EXPECT_FALSE(contents->info.isRegularFile);
  EXPECT_EQ(contents->bytes, "");
}

TEST_F(SimFileSystemTest, NoFollowReadOfAFifoDoesNotWaitForAWriter) {
  ASSERT_TRUE(files.makeDirectory("/tmp"));
  // mkfifo is a host call and knows nothing of the simulated root, so it needs the real path and a
  // parent directory that already exists.
  ASSERT_EQ(::mkfifo(files.realPath("/tmp/fifo").c_str(), 0644), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a
  // blocking open would hang the test.
  auto contents = files.readFileNoFollow("/tmp/fifo");
  ASSERT_TRUE(contents);
  EXPECT_FALSE(contents->info.isRegularFile);
  EXPECT_EQ(contents->bytes, "");
}

TEST_F(SimFileSystemTest, AtomicWriteReplacesALinkWithoutTouchingItsTarget) {
  ASSERT_TRUE(files.writeFile(kTarget, "keep", 0600));
  ASSERT_TRUE(files.symlink(kLog, kTarget));

  // The replacement has to act on the link itself. Going through it would change the text, 0600
  // mode or 501 owner of kTarget.
  ASSERT_TRUE(files.writeFileAtomically(kLog, "new", 0644));

  EXPECT_FALSE(files.isSymlink(kLog));
  EXPECT_EQ(files.readText(kLog), "new");
  EXPECT_EQ(files.permissions(kLog), 0644u);
  EXPECT_EQ(files.owner(kLog), 0u);
  EXPECT_EQ(files.readText(kTarget), "keep");
  EXPECT_EQ(files.permissions(kTarget), 0600u);
  EXPECT_EQ(files.owner(kTarget), 501u);
}

TEST_F(SimFileSystemTest, AtomicWriteSetsPermissionsAndLeavesNoTemporaryFile) {
  // The old mode and owner do not survive an atomic write: the result has the requested 0644 and
  // owner 0, unlike an in-place write.
  ASSERT_TRUE(files.writeFile(kLog, "old", 0600, 501u));
  ASSERT_TRUE(files.writeFileAtomically(kLog, "new", 0644));
  EXPECT_EQ(files.permissions(kLog), 0644u);
  EXPECT_EQ(files.owner(kLog), 0u);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(files.realPath("/tmp"))) {
    (void)entry;
    ++entries;
  }
  // Only the log may remain; a leftover temporary file beside it would make this 2.
  EXPECT_EQ(entries, 1);
}

TEST_F(SimFileSystemTest, AFailedPermissionChangeIsIgnored) {
  files.failPermissionChanges(true);
  // The call reports success although 0644 was not applied, so its result says nothing about the
  // final mode.
  ASSERT_TRUE(files.writeFileAtomically(kLog, "new", 0644));
  EXPECT_EQ(files.readText(kLog), "new");
  EXPECT_EQ(files.permissions(kLog), 0600u);  // the exclusive temporary file's own mode
}

TEST_F(SimFileSystemTest, FailedWritesChangeNothing) {
  ASSERT_TRUE(files.writeFile(kLog, "old"));
  files.failWrites(true);
  EXPECT_FALSE(files.writeFileAtomically(kLog, "new", 0644));
  EXPECT_FALSE(files.writeFileInPlace(kLog, "new"));
  // A failed write to a new path must not leave an empty file behind, which the exists check below
  // confirms.
  EXPECT_FALSE(files.writeFileInPlace("/tmp/fresh.json", "new"));
  EXPECT_EQ(files.readText(kLog), "old");
  EXPECT_FALSE(files.exists("/tmp/fresh.json"));
  files.failWrites(false);
  EXPECT_TRUE(files.writeFileAtomically(kLog, "new", 0644));
}

TEST_F(SimFileSystemTest, InPlaceWriteCreatesRootFilesAndKeepsExistingOnes) {
  const std::string report = std::string(sim::kGroupContainerPath) + "/connection_failures.json";
  ASSERT_TRUE(files.writeFileInPlace(report, "[1]"));
  EXPECT_EQ(files.readText(report), "[1]");
  EXPECT_EQ(files.permissions(report), 0644u);
  EXPECT_EQ(files.owner(report), 0u);

  // The old text is longer on purpose: without truncation its tail would follow "short". The same
  // file is reused, so mode and owner stay.
  ASSERT_TRUE(files.writeFile(kLog, "a much longer old text", 0600, 501u));
  ASSERT_TRUE(files.writeFileInPlace(kLog, "short"));
  EXPECT_EQ(files.readText(kLog), "short");
  EXPECT_EQ(files.permissions(kLog), 0600u);
  EXPECT_EQ(files.owner(kLog), 501u);
}

TEST_F(SimFileSystemTest, InPlaceWriteRefusesALink) {
  ASSERT_TRUE(files.writeFile(kTarget, "keep"));
  ASSERT_TRUE(files.symlink(kLog, kTarget));
  auto written = files.writeFileInPlace(kLog, "new");
  ASSERT_FALSE(written);
  // Writing in place would otherwise overwrite the file behind the link, so the call fails before
  // any text reaches it.
  EXPECT_EQ(written.error().code, ELOOP);
  EXPECT_EQ(files.readText(kTarget), "keep");
}

TEST_F(SimFileSystemTest, RemoveItemRemovesALinkNotItsTarget) {
  ASSERT_TRUE(files.writeFile(kTarget, "keep"));
  ASSERT_TRUE(files.symlink(kLog, kTarget));
  ASSERT_TRUE(files.removeItem(kLog));
  EXPECT_FALSE(files.exists(kLog));
  EXPECT_EQ(files.readText(kTarget), "keep");
  // Removing a path that is already gone is an error, not a silent success.
  EXPECT_EQ(files.removeItem(kLog).error().code, ENOENT);
}

TEST_F(SimFileSystemTest, RelativeLinkTargetsStayInsideTheRoot) {
  ASSERT_TRUE(files.writeFile("/tmp/b/target.txt", "inside"));
  ASSERT_TRUE(files.symlink("/tmp/a/link", "../b/target.txt"));
  // From /tmp the first ".." reaches the root and the other five have no effect, so this resolves
  // to /tmp/b/target.txt. Unclamped, it would climb out into the host's own directories.
  ASSERT_TRUE(files.symlink("/tmp/escape", "../../../../../../tmp/b/target.txt"));
  EXPECT_EQ(files.readText("/tmp/a/link"), "inside");
  EXPECT_EQ(files.readText("/tmp/escape"), "inside");
}

TEST_F(SimFileSystemTest, WriteFileReplacesALinkInsteadOfWritingThroughIt) {
  ASSERT_TRUE(files.writeFile(kTarget, "keep"));
  ASSERT_TRUE(files.symlink(kLog, kTarget));
  ASSERT_TRUE(files.writeFile(kLog, "host", 0644, 501u));
  EXPECT_FALSE(files.isSymlink(kLog));
  EXPECT_EQ(files.readText(kTarget), "keep");
}

TEST_F(SimFileSystemTest, GroupContainerExistsUnlessTheTestSaysOtherwise) {
  EXPECT_EQ(files.containerPath("group.io.veltrow.Forkgate"),
            "/var/root/Library/Group Containers/group.io.veltrow.Forkgate");
  EXPECT_EQ(files.containerPath("group.other"), std::nullopt);
  // The switch withdraws the one group that was known above, so a caller then sees the same empty
  // result as for an unknown group.
  files.setGroupContainerExists(false);
  EXPECT_EQ(files.containerPath("group.io.veltrow.Forkgate"), std::nullopt);
}

TEST_F(SimFileSystemTest, HostApplicationUserDefaultsTo501) {
  EXPECT_EQ(files.hostApplicationUserId(), 501u);
  files.setHostApplicationUserId(600);
  EXPECT_EQ(files.hostApplicationUserId(), 600u);
}

}  // namespace
