// The process lookups of the extension, run against real processes and bundle directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "forkgate_linux/LinuxSystem.h"
#include "identity/ProcessUtils.h"
#include "platform/System.h"
#include "support/ChildProcess.h"
#include "support/InfoPlists.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::ChildProcess;
using forkgate_test::identifierPlist;
using forkgate_test::PlistFormat;
using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;

// A copy of a small program that waits as long as it is told to.
bool installSleeper(const std::string& path) {
  // A failure to make the directories is not looked at by itself, because the copy into them then
  // fails and gives false. The mode is set explicitly so that the copy can be executed.
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  return std::filesystem::copy_file("/bin/sleep", path, error) && ::chmod(path.c_str(), 0755) == 0;
}

class RealProcessLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(directory.path().empty()); }

  TemporaryDirectory directory;
  linuxhost::LinuxSystem system;
  // Declared after the system it installs, so it is destroyed first and the installed system does
  // not outlive its object.
  platform::ScopedSystem installed{system};
};

TEST_F(RealProcessLookupTest, ParentOfAForkedChildIsThisProcess) {
  ChildProcess child = ChildProcess::waiting();
  ASSERT_TRUE(child.started());
  EXPECT_EQ(forkgate::ProcessUtils::getParentPid(child.pid()), ::getpid());
  // The pid is kept before the child is ended, because the lookup below needs the number of a
  // process that is gone.
  const pid_t gone = child.pid();
  child.end();
  // For a process without a parent to report, the test accepts whatever is below 2, so that
  // neither a zero nor a negative answer can be taken for an ordinary parent. The same holds for
  // pid 1.
  EXPECT_LT(forkgate::ProcessUtils::getParentPid(gone), 2);
  EXPECT_LT(forkgate::ProcessUtils::getParentPid(1), 2);
}

TEST_F(RealProcessLookupTest, BundleIdentifierOfARunningExecutable) {
  ASSERT_TRUE(writeBytes(directory / "Mail.app/Contents/Info.plist",
                         identifierPlist(PlistFormat::binary, "io.example.Mail")));
  ASSERT_TRUE(writeBytes(directory / "Mail.app/Contents/PlugIns/Share.appex/Contents/Info.plist",
                         identifierPlist(PlistFormat::binary, "io.example.Mail.Share")));
  ASSERT_TRUE(writeBytes(directory / "Tools/Widget.appex/Contents/Info.plist",
                         identifierPlist(PlistFormat::binary, "io.example.Widget")));
  struct Case {
    std::string executable;
    std::optional<std::string> identifier;
  };
  // An extension inside an app counts as that app, even though Share.appex has an identifier of
  // its own. Widget.appex has no app around it and answers for itself, and a program outside a
  // bundle has no identifier.
  const Case cases[] = {
      {"Mail.app/Contents/MacOS/Mail", "io.example.Mail"},
      {"Mail.app/Contents/PlugIns/Share.appex/Contents/MacOS/Share", "io.example.Mail"},
      {"Tools/Widget.appex/Contents/MacOS/Widget", "io.example.Widget"},
      {"usr/libexec/helper", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string program = directory / c.executable;
    ASSERT_TRUE(installSleeper(program)) << program;
    // The child has to be alive during the lookup, so it is told to sleep for 30 seconds and is
    // ended as soon as the answer is in.
    ChildProcess child = ChildProcess::executing(program, {program, "30"});
    ASSERT_TRUE(child.started()) << program;
    EXPECT_EQ(forkgate::ProcessUtils::getBundleIdForPid(child.pid()), c.identifier) << c.executable;
    const pid_t gone = child.pid();
    child.end();
    // The bundle is still on disk here, so an empty answer shows that the lookup depends on the
    // running process.
    EXPECT_EQ(forkgate::ProcessUtils::getBundleIdForPid(gone), std::nullopt);
  }
}

}  // namespace
