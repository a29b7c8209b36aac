#include "host/InstanceLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/CapturedLogLines.h"
#include "support/PeerUsers.h"
#include "support/TemporaryDirectory.h"

namespace {

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  forkgate_test::TemporaryDirectory directory;
  const std::string path = directory / "run/extension.lock";
};

TEST_F(InstanceLockTest, HeldWithThePidAndRemovedAtTheEnd) {
  {
    const std::unique_ptr<linuxhost::InstanceLock> lock = linuxhost::InstanceLock::take(path);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(forkgate_test::readBytes(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(linuxhost::InstanceLock::take(path), nullptr);  // a second one is refused
    EXPECT_TRUE(exists(path));                                // and removes nothing
  }
  EXPECT_FALSE(exists(path));
  EXPECT_NE(linuxhost::InstanceLock::take(path), nullptr);  // the next one makes it anew
}

// A killed holder leaves its file, unlocked: the next instance takes it.
TEST_F(InstanceLockTest, AFileLeftByAKilledHolderIsTaken) {
  std::filesystem::create_directories(directory / "run");
  ASSERT_TRUE(forkgate_test::writeBytes(path, "99999\n"));
  const std::unique_ptr<linuxhost::InstanceLock> lock = linuxhost::InstanceLock::take(path);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(forkgate_test::readBytes(path), std::to_string(::getpid()) + "\n");
}

// The end removes only its own file: one put at the path since stays.
TEST_F(InstanceLockTest, TheEndLeavesAFileThatIsNotItsOwn) {
  {
    const std::unique_ptr<linuxhost::InstanceLock> lock = linuxhost::InstanceLock::take(path);
    ASSERT_NE(lock, nullptr);
    std::filesystem::rename(path, directory / "run/moved");
    ASSERT_TRUE(forkgate_test::writeBytes(path, "someone else's\n"));
  }
  EXPECT_EQ(forkgate_test::readBytes(path), "someone else's\n");
}

using forkgate_test::LogLine;
using forkgate_test::TemporaryDirectory;

// What another user gets trying to hold the lock: the errno of its open, or 0 once it holds a
// shared lock on the file (which it keeps until the child ends, right after).
int flockAsOtherUser(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(forkgate_test::kOtherUid) != 0 || ::setuid(forkgate_test::kOtherUid) != 0) {
      ::_exit(255);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(errno);
    ::_exit(::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : 254);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class InstanceLockOwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
    // Reachable by the other user, as /run is.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
  }

  TemporaryDirectory directory;
  const std::string folder = directory / "run";
  const std::string path = folder + "/extension.lock";
};

TEST_F(InstanceLockOwnershipTest, NoOtherUserCanHoldTheLockAndARestartTakesIt) {
  std::unique_ptr<linuxhost::InstanceLock> first = linuxhost::InstanceLock::take(path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(flockAsOtherUser(path), EACCES);
  EXPECT_EQ(linuxhost::InstanceLock::take(path), nullptr);  // a second instance, while it runs

  first.reset();  // the instance ends
  EXPECT_NE(linuxhost::InstanceLock::take(path), nullptr);
}

TEST_F(InstanceLockOwnershipTest, AFileAnEarlierRunLeftOpenToOthersIsClosedToThem) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const int old = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(old, 0);
  ASSERT_EQ(::fchmod(old, 0644), 0);
  ::close(old);

  const std::unique_ptr<linuxhost::InstanceLock> lock = linuxhost::InstanceLock::take(path);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(flockAsOtherUser(path), EACCES);
}

TEST_F(InstanceLockOwnershipTest, IsNotTakenInAFolderOthersCanWrite) {
  for (const mode_t mode : {01777, 0775}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const forkgate_test::CapturedLogLines log;
    EXPECT_EQ(linuxhost::InstanceLock::take(path), nullptr);
    const std::vector<LogLine> expected{
        {"ExtensionHost",
         platform::LogLevel::error,
         "Instance lock %{public}s not taken: %{public}s; this instance exits",
         {path, folder + " is not the extension's own folder"}}};
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);  // nothing made there
  }
}

}  // namespace
