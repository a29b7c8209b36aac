// What the kernel capture records of processes' execs and forks, on the real kernel: the file
// each exec ran, a "#!" script, the loader's variables, a user namespace, and who started whom
// with which program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/CgroupRoot.h"
#include "process/ExecRecord.h"
#include "process/KernelSocketCapture.h"
#include "process/MountTable.h"
#include "process/ProcessStat.h"
#include "support/CgroupClient.h"
#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::ChildProcess;

std::optional<linuxhost::FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return linuxhost::FileIdentity{status.st_dev, status.st_ino};
}

// A child in a process group of its own, which goes whole with the object: what it starts in
// the background goes with it.
struct ProcessGroup {
  explicit ProcessGroup(std::vector<std::string> command)
      : child(ChildProcess::executing(command.front(), command,
                                      [] { return ::setpgid(0, 0) == 0; })) {}
  ~ProcessGroup() {
    if (child.pid() > 0) ::kill(-child.pid(), SIGKILL);
  }
  ChildProcess child;
};

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::optional<linuxhost::ProcessStat> stat = linuxhost::readProcessStat("/proc", pid);
    if (stat && static_cast<pid_t>(stat->parent) == parent) children.push_back(pid);
  }
  return children;
}

class ExecRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups and BPF";
    if (!linuxhost::KernelSocketCapture::isBuiltIn()) GTEST_SKIP() << "built without the capture";
    const std::optional<std::string> root = linuxhost::cgroupV2Root();
    ASSERT_TRUE(root.has_value());
    cgroup = forkgate_test::ChildCgroup::create(*root, "execs");
    ASSERT_NE(cgroup, nullptr);
    platform::Expected<std::unique_ptr<linuxhost::KernelSocketCapture>> attached =
        linuxhost::KernelSocketCapture::attach(cgroup->path());
    ASSERT_TRUE(attached) << attached.error().localizedDescription;
    capture = std::move(*attached);
    records = capture->execRecords();
    ASSERT_NE(records, nullptr);
  }

  // The record of the process once it runs `program` (it may execute others on the way there),
  // waited for up to five seconds.
  std::optional<linuxhost::ExecRecord> recordOnceItRuns(pid_t pid, const std::string& program) {
    const std::optional<linuxhost::FileIdentity> file = identityOf(program);
    if (!file) return std::nullopt;
    for (int attempt = 0; attempt < 500; ++attempt) {
      const std::optional<linuxhost::ProcessStat> stat = linuxhost::readProcessStat("/proc", pid);
      if (stat) {
        std::optional<linuxhost::ExecRecord> record = records->recordOf(pid, stat->startTime);
        if (record && record->image && record->image->file == *file) return record;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::unique_ptr<forkgate_test::ChildCgroup> cgroup;
  std::unique_ptr<linuxhost::KernelSocketCapture> capture;
  linuxhost::ExecRecords* records = nullptr;
};

TEST_F(ExecRecordsTest, EachExecIsRecordedWithWhatItsEnvironmentHeldForTheLoader) {
  const std::string sleep = std::filesystem::canonical("/usr/bin/sleep");
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    bool preload, audit, libraryPath;
  };
  const Case cases[] = {
      {"a clean environment", {"HOME=/", "LD_PRELOADX=1", "XLD_AUDIT=1"}, false, false, false},
      {"LD_PRELOAD", {"A=1", "LD_PRELOAD=libc.so.6"}, true, false, false},
      {"LD_AUDIT", {"LD_AUDIT="}, false, true, false},
      {"LD_LIBRARY_PATH, empty", {"LD_LIBRARY_PATH="}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> command = {"/usr/bin/env", "-i"};
    command.insert(command.end(), c.environment.begin(), c.environment.end());
    command.insert(command.end(), {sleep, "20"});
    ProcessGroup group(command);
    ASSERT_TRUE(group.child.started());
    const std::optional<linuxhost::ExecRecord> record = recordOnceItRuns(group.child.pid(), sleep);
    ASSERT_TRUE(record.has_value());
    const linuxhost::ExecImage& image = *record->image;
    EXPECT_EQ(image.ldPreload, c.preload);
    EXPECT_EQ(image.ldAudit, c.audit);
    EXPECT_EQ(image.ldLibraryPath, c.libraryPath);
    EXPECT_FALSE(image.environmentUnread);
    EXPECT_FALSE(image.userNamespace);
    EXPECT_FALSE(image.ranAnotherFile);
    EXPECT_EQ(image.script, std::nullopt);
    // Found again in this view by its path within its filesystem.
    const std::optional<std::string> inside = records->pathInFilesystem(image.file);
    ASSERT_TRUE(inside.has_value());
    linuxhost::MountTable mounts;
    const std::vector<std::string> places = mounts.pathsOf(image.file.device, *inside);
    EXPECT_NE(std::find(places.begin(), places.end(), sleep), places.end()) << *inside;
    // The process was started by this one, which the capture never saw execute.
    ASSERT_TRUE(record->starter.has_value());
    EXPECT_EQ(record->starter->pid, ::getpid());
    EXPECT_EQ(record->starter->execNs, 0u);
  }
}

TEST_F(ExecRecordsTest, ScriptIsRecordedAsTheFileTheExecWasAskedFor) {
  forkgate_test::TemporaryDirectory directory;
  const std::string script = std::filesystem::canonical(directory.path()).string() + "/follow";
  { std::ofstream(script) << "#!/usr/bin/tail -f\n"; }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const std::string tail = std::filesystem::canonical("/usr/bin/tail");
  ProcessGroup group({script});
  ASSERT_TRUE(group.child.started());
  const std::optional<linuxhost::ExecRecord> record = recordOnceItRuns(group.child.pid(), tail);
  ASSERT_TRUE(record.has_value());
  const linuxhost::ExecImage& image = *record->image;
  EXPECT_TRUE(image.ranAnotherFile);
  if (image.script) {
    // The kernel let the capture see the file before the "#!" line was followed.
    EXPECT_EQ(image.script, identityOf(script));
  } else {
    EXPECT_EQ(records->askedPath(group.child.pid(), image.execNs), script);
  }
}

TEST_F(ExecRecordsTest, ExecInAUserNamespaceIsMarked) {
  const std::string sleep = std::filesystem::canonical("/usr/bin/sleep");
  ProcessGroup group({"/usr/bin/unshare", "--user", "--map-root-user", sleep, "20"});
  ASSERT_TRUE(group.child.started());
  const std::optional<linuxhost::ExecRecord> record = recordOnceItRuns(group.child.pid(), sleep);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->image->userNamespace);
}

// A child forked before its parent executes another program names the parent and the image it
// was forked by, which the parent's record then no longer holds; one forked after holds it.
TEST_F(ExecRecordsTest, ChildNamesTheImageThatForkedIt) {
  const std::string sleep = std::filesystem::canonical("/usr/bin/sleep");
  const std::string shell = std::filesystem::canonical("/bin/sh");
  for (const bool parentExecutesAfter : {true, false}) {
    SCOPED_TRACE(parentExecutesAfter ? "forked, then the parent executes sleep"
                                     : "forked by the shell, which stays");
    ProcessGroup group(
        {shell, "-c",
         parentExecutesAfter ? sleep + " 21 & exec " + sleep + " 22" : sleep + " 21 & wait"});
    ASSERT_TRUE(group.child.started());
    const pid_t parent = group.child.pid();
    std::optional<linuxhost::ExecRecord> child;
    for (int attempt = 0; attempt < 500 && !child; ++attempt) {
      for (const pid_t pid : childrenOf(parent)) child = recordOnceItRuns(pid, sleep);
      if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(child.has_value());
    const std::optional<linuxhost::ExecRecord> parentRecord =
        recordOnceItRuns(parent, parentExecutesAfter ? sleep : shell);
    ASSERT_TRUE(parentRecord.has_value());
    ASSERT_TRUE(child->starter.has_value());
    EXPECT_EQ(child->starter->pid, parent);
    EXPECT_EQ(child->starter->startNs, parentRecord->startNs);
    EXPECT_EQ(child->starter->execNs == parentRecord->image->execNs, !parentExecutesAfter);
  }
}

// A reader in a PID namespace of its own (the extension in a container) finds a process by the
// pid its own /proc shows, and finds none of the processes outside that namespace.
TEST_F(ExecRecordsTest, RecordsHoldThePidsOfTheReadersNamespace) {
  forkgate_test::TemporaryDirectory directory;
  const std::string fifo = directory.path() + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sleep = std::filesystem::canonical("/usr/bin/sleep");
  // The shell is pid 1 of the new namespace; it executes sleep once told to.
  ProcessGroup contained({"/usr/bin/unshare", "--pid", "--fork", "/bin/sh", "-c",
                          "read go <" + fifo + " && exec " + sleep + " 20"});
  ASSERT_TRUE(contained.child.started());
  std::vector<pid_t> shells;
  for (int attempt = 0; attempt < 500 && shells.empty(); ++attempt) {
    shells = childrenOf(contained.child.pid());
    if (shells.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(shells.size(), 1u);
  const pid_t shell = shells.front();
  // A /proc whose "self" is the shell: the reader's namespace is the shell's.
  const std::string procRoot = directory.path() + "/proc";
  ASSERT_TRUE(std::filesystem::create_directory(procRoot));
  std::filesystem::create_symlink("/proc/" + std::to_string(shell), procRoot + "/self");
  platform::Expected<std::unique_ptr<linuxhost::KernelSocketCapture>> inside =
      linuxhost::KernelSocketCapture::attach(cgroup->path(), procRoot);
  ASSERT_TRUE(inside) << inside.error().localizedDescription;
  linuxhost::ExecRecords* const view = (*inside)->execRecords();
  ASSERT_NE(view, nullptr);

  int writer = -1;
  for (int attempt = 0; attempt < 500 && writer < 0; ++attempt) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "the shell never opened " << fifo;
  EXPECT_EQ(::write(writer, "go\n", 3), 3);
  ::close(writer);
  const std::optional<linuxhost::ExecRecord> outside = recordOnceItRuns(shell, sleep);
  ASSERT_TRUE(outside.has_value());
  const std::optional<linuxhost::ProcessStat> stat = linuxhost::readProcessStat("/proc", shell);
  ASSERT_TRUE(stat.has_value());
  const std::optional<linuxhost::ExecRecord> record = view->recordOf(1, stat->startTime);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->image.has_value());
  EXPECT_EQ(record->image->file, identityOf(sleep));
  EXPECT_EQ(record->startNs, outside->startNs);

  // This test's own child, which that namespace does not hold.
  ProcessGroup beside({sleep, "21"});
  ASSERT_TRUE(beside.child.started());
  ASSERT_TRUE(recordOnceItRuns(beside.child.pid(), sleep).has_value());
  const std::optional<linuxhost::ProcessStat> besideStat =
      linuxhost::readProcessStat("/proc", beside.child.pid());
  ASSERT_TRUE(besideStat.has_value());
  EXPECT_EQ(view->recordOf(beside.child.pid(), besideStat->startTime), std::nullopt);
}

}  // namespace
