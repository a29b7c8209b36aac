#include "host/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace
