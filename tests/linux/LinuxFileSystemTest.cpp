/*
 * Runs the Linux file system class against real files in a fresh temporary directory per test,
 * then inspects the disk through separate helpers instead of trusting the returned result alone.
 * Reads, atomic writes, in-place writes and removal are checked for what they do with links,
 * limits, permissions and failures. The container tests check which directories are created or
 * refused on the way to a group's folder, and what is logged on refusal. Tests that must give
 * files to other users skip themselves unless run as root, and the full-disk test skips when it
 * cannot mount. The umask and the log sink are process-wide state, so tests that change them put
 * them back for the tests that follow.
 */
#include "forkgate_linux/LinuxFileSystem.h"

#include "forkgate_linux/GroupContainer.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform_core/PosixFiles.h"
#include "support/MountNamespaceThread.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::readBytes;
using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
 public:
  // The call to umask both installs the new mask and returns the old one, so a single call in the
  // initializer is enough to remember what the destructor restores.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Uses lstat so that a symbolic link is described itself and not its target; the tests rely on
// this to tell a replaced link from a followed one. When lstat fails the result stays zeroed, so
// S_ISREG and S_ISDIR are both false for a missing path.
struct stat linkStatus(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status;
}

// Returns bare names in a sorted set, so comparisons do not depend on directory order and one
// stray temporary file makes them fail.
std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

platform::Error posix(int code) { return platform::posixError(code); }

// Changes only the read limit and leaves the other options at their defaults.
linuxhost::LinuxFileSystemOptions readLimit(std::size_t maximumReadBytes) {
  linuxhost::LinuxFileSystemOptions options;
  options.maximumReadBytes = maximumReadBytes;
  return options;
}

// A host user with no passwd entry: only the numbers matter to the files.
const linuxhost::HostUser kHostUser{"host", 4321, 4322};

linuxhost::LinuxFileSystemOptions containersUnder(std::string base,
                                                  linuxhost::HostUser hostUser = kHostUser) {
  linuxhost::LinuxFileSystemOptions options;
  options.groupContainersBase = std::move(base);
  // The user is captured by value, because the options and the file system built from them outlive
  // this function's parameter.
  options.hostUser = [hostUser] { return hostUser; };
  return options;
}

// The file system under test here has default options; tests that need a read limit, a container
// base or a host user build their own instance.
class LinuxFileSystemTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test builds paths from an
  // empty directory name, which would point at the root of the file system.
  void SetUp() override { ASSERT_FALSE(directory.path().empty()); }

  TemporaryDirectory directory;
  linuxhost::LinuxFileSystem files;
};

TEST_F(LinuxFileSystemTest, ReadGivesTheWholeFileAndTheFactsOfThatFile) {
  const std::string path = directory / "rules.json";
  const std::string bytes(40000, 'r');  // more than one read
  ASSERT_TRUE(writeBytes(path, bytes));
  // Set with chmod after the file exists, because the mode given at creation would be cut down by
  // the umask of whoever runs the tests.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const platform::Expected<platform::FileContents> read = files.readFileNoFollow(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, bytes);
  EXPECT_TRUE(read->info.isRegularFile);
  EXPECT_EQ(read->info.permissions, 0640u);
  // Compared with the effective user, so the check holds both as root and as an ordinary user.
  EXPECT_EQ(read->info.ownerUserId, ::geteuid());
}

TEST_F(LinuxFileSystemTest, ReadRefusesASymbolicLinkAndReadsNothing) {
  const std::string target = directory / "target.json";
  const std::string link = directory / "rules.json";
  ASSERT_TRUE(writeBytes(target, "{\"rules\":{}}"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The target is a readable file with valid content, so following the link would succeed; ELOOP
  // shows that the link itself stopped the open.
  const platform::Expected<platform::FileContents> read = files.readFileNoFollow(link);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), posix(ELOOP));
}

TEST_F(LinuxFileSystemTest, ReadOfAMissingFileFails) {
  const platform::Expected<platform::FileContents> read =
      files.readFileNoFollow(directory / "missing.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), posix(ENOENT));
}

// A path that is not a regular file is a successful read with empty bytes, not an error. Callers
// therefore have to look at isRegularFile before they take empty bytes to mean an empty file.
TEST_F(LinuxFileSystemTest, ReadOfWhatIsNotARegularFileGivesItsFactsWithoutBlocking) {
  const std::string fifo = directory / "fifo";
  const std::string folder = directory / "folder";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would never return
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The directory covers the other trap: it can be opened for reading, but a read from it would
  // fail with EISDIR, so the type has to be checked before any bytes are asked for.
  for (const std::string& path : {fifo, folder}) {
    const platform::Expected<platform::FileContents> read = files.readFileNoFollow(path);
    ASSERT_TRUE(read) << path;
    EXPECT_FALSE(read->info.isRegularFile) << path;
    EXPECT_EQ(read->info.permissions, path == fifo ? 0600u : 0700u) << path;
    EXPECT_TRUE(read->bytes.empty()) << path;
  }
}

// The limit is inclusive: with 1024 allowed, a file of 1024 bytes is returned whole and one of
// 1025 fails with EFBIG instead of being cut short.
TEST_F(LinuxFileSystemTest, ReadOfAFileLargerThanTheLimitFails) {
  linuxhost::LinuxFileSystem limited(readLimit(1024));
  const std::string path = directory / "big.json";
  ASSERT_TRUE(writeBytes(path, std::string(1024, 'x')));
  const platform::Expected<platform::FileContents> atLimit = limited.readFileNoFollow(path);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->bytes.size(), 1024u);

  ASSERT_TRUE(writeBytes(path, std::string(1025, 'x')));
  const platform::Expected<platform::FileContents> over = limited.readFileNoFollow(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), posix(EFBIG));
}

// Each of the two limits is made the smaller one in turn. 101 bytes fail against the caller's 100
// although the system allows 1024, and 1025 bytes fail against the system's 1024 although the
// caller allows 4096.
TEST_F(LinuxFileSystemTest, ABoundedReadTakesTheSmallerOfItsLimitAndTheSystemsLimit) {
  linuxhost::LinuxFileSystem limited(readLimit(1024));
  const std::string path = directory / "failures.json";
  ASSERT_TRUE(writeBytes(path, std::string(101, 'x')));
  EXPECT_EQ(limited.readFileNoFollowUpTo(path, 100).error(), posix(EFBIG));
  ASSERT_TRUE(limited.readFileNoFollowUpTo(path, 101));
  ASSERT_TRUE(writeBytes(path, std::string(1025, 'x')));
  EXPECT_EQ(limited.readFileNoFollowUpTo(path, 4096).error(), posix(EFBIG));
  // The link points at a file that is also too large, so ELOOP rather than EFBIG shows that the
  // link is refused before the size of its target matters.
  const std::string link = directory / "link.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(limited.readFileNoFollowUpTo(link, 4096).error(), posix(ELOOP));
}

// Renaming onto a symbolic link replaces the link's own directory entry, which is why an atomic
// write can accept a link that a read or an in-place write has to refuse.
TEST_F(LinuxFileSystemTest, AtomicWriteReplacesALinkWithoutTouchingItsTarget) {
  const std::string target = directory / "elsewhere.json";
  const std::string link = directory / "activitylog.json";
  ASSERT_TRUE(writeBytes(target, "precious"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(files.writeFileAtomically(link, "{\"entries\":[]}", 0644));
  EXPECT_TRUE(S_ISREG(linkStatus(link).st_mode));
  EXPECT_EQ(readBytes(link), "{\"entries\":[]}");
  EXPECT_EQ(readBytes(target), "precious");
  EXPECT_EQ(entriesOf(directory.path()),
            (std::set<std::string>{"activitylog.json", "elsewhere.json"}));
}

TEST_F(LinuxFileSystemTest, AtomicWriteSetsThePermissionsOnTheFileDespiteTheUmask) {
  // With this mask a plain create asking for 0664 would end up as 0600, so the requested mode only
  // appears if it is set explicitly on the file.
  const ScopedUmask restrictive(077);
  const std::string path = directory / "activitylog.json";
  // The later rounds replace the file left by the earlier ones, so the mode must come from the new
  // request and not be carried over from the old file.
  for (const std::uint32_t permissions : {0644u, 0600u, 0664u, 0444u}) {
    ASSERT_TRUE(files.writeFileAtomically(path, "{}", permissions));
    EXPECT_EQ(linkStatus(path).st_mode & 07777, permissions) << std::oct << permissions;
  }
}

TEST_F(LinuxFileSystemTest, AtomicWriteReplacesTheFileWholeAndLeavesNothingElse) {
  const std::string path = directory / "activitylog.json";
  ASSERT_TRUE(writeBytes(path, std::string(5000, 'o')));
  // The old file still exists while its replacement is being written, so the two cannot share an
  // inode number. Truncating and rewriting the file would keep this one.
  const ino_t before = linkStatus(path).st_ino;
  ASSERT_TRUE(files.writeFileAtomically(path, "new", 0644));
  EXPECT_EQ(readBytes(path), "new");
  EXPECT_NE(linkStatus(path).st_ino, before);  // a new file renamed over the old one
  EXPECT_EQ(entriesOf(directory.path()), std::set<std::string>{"activitylog.json"});
}

// The two paths fail at different stages: with the directory in the way the new content can be
// written but not renamed into place, while with a missing parent there is nowhere to create it.
TEST_F(LinuxFileSystemTest, FailedAtomicWriteLeavesNoTemporaryFile) {
  struct Case {
    std::string path;
    int error;
  };
  const std::string occupied = directory / "occupied";
  ASSERT_EQ(::mkdir(occupied.c_str(), 0700), 0);  // rename of a file over a directory fails
  const Case cases[] = {{occupied, EISDIR}, {directory / "missing/activitylog.json", ENOENT}};
  for (const Case& c : cases) {
    const platform::Expected<void> written = files.writeFileAtomically(c.path, "x", 0644);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), posix(c.error)) << c.path;
    // Checked after each failure, so a temporary file left beside the target would show up as a
    // second entry.
    EXPECT_EQ(entriesOf(directory.path()), std::set<std::string>{"occupied"}) << c.path;
  }
}

// Fills the file system the path is on until a write fails; true when that failure was ENOSPC.
bool fillUp(const std::string& path) {
  platform::posix::Descriptor filler(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // O_EXCL makes an already existing filler an error, which is reported as false just like any
  // failure other than ENOSPC.
  if (!filler.isOpen()) return false;
  const std::string block(4096, 'f');
  for (int i = 0; i < 100000; ++i) {  // bounded: the file system is a few pages
    // A short write counts as progress and the loop goes on, so the next write has to fail
    // outright. Only then is the last free page known to be used up.
    if (::write(filler.get(), block.data(), block.size()) < 0) return errno == ENOSPC;
  }
  return false;
}

// One form of write with the file it applies to. The call is wrapped in a function so that the
// same full-disk scenario can drive both forms with identical expectations.
struct FullDiskCase {
  const char* name;
  const char* file;
  std::function<platform::Expected<void>(linuxhost::LinuxFileSystem&, const std::string&,
                                         std::string_view)>
      write;
};

// A small tmpfs of the test's own (in a mount namespace nobody else sees) is filled up; each
// form of write then fails with ENOSPC and leaves the old file as it was, nothing else added.
TEST_F(LinuxFileSystemTest, WriteOnAFullDiskFailsAndKeepsTheOldFileWhole) {
  const std::vector<FullDiskCase> cases = {
      {"atomic write of the activity log", "activitylog.json",
       [](linuxhost::LinuxFileSystem& files, const std::string& path, std::string_view bytes) {
         return files.writeFileAtomically(path, bytes, 0644);
       }},
      {"in-place write of the failures file", "connection_failures.json",
       [](linuxhost::LinuxFileSystem& files, const std::string& path, std::string_view bytes) {
         return files.writeFileInPlace(path, bytes);
       }},
  };
  const std::string old = R"({"entries":[{"bundleId":"com.example.app","verdict":"direct"}]})";
  // 64 KiB is twice the size of the whole 32 KiB file system, so the write could not fit even if
  // the space of the old file were released first.
  const std::string larger(64 * 1024, 'n');
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mountPoint = directory.path();
    // The first function sets up the mount and the second runs inside it. Both return 0 for
    // success or their own number for the step that failed: 3 for the mount, 4 for writing the old
    // file, 5 for filling the disk.
    const forkgate_test::MountNamespaceOutcome outcome = forkgate_test::runInOwnMountNamespace(
        [&] { return ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=32k") == 0 ? 0 : 3; },
        [&](const forkgate_test::Reporter& reporter) {
          const std::string path = mountPoint + "/" + c.file;
          // The old file has to be written before the filler, since nothing more fits afterwards.
          if (!files.writeFileAtomically(path, old, 0644)) return 4;
          if (!fillUp(mountPoint + "/filler")) return 5;
          const platform::Expected<void> written = c.write(files, path, larger);
          // Results are handed back as strings and judged outside, in the order they are reported:
          // the error text, the content of the file, then the names in the directory.
          reporter.report(written ? "written" : written.error().localizedDescription);
          reporter.report(readBytes(path));
          std::string names;
          for (const std::string& name : entriesOf(mountPoint)) names += name + " ";
          reporter.report(names);
          return 0;
        });
    // Tested before the assertion on the code, so a process without the privilege gives a skipped
    // test and not a failed one.
    if (outcome.code == forkgate_test::kNoMountPrivilege) {
      GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN, which this process lacks";
    }
    ASSERT_EQ(outcome.code, 0);
    ASSERT_EQ(outcome.chunks.size(), 3u);
    EXPECT_EQ(outcome.chunks[0], posix(ENOSPC).localizedDescription);
    EXPECT_EQ(outcome.chunks[1], old);
    // The names come from a sorted set and each is followed by a space; both file names sort
    // before filler, which gives for example "activitylog.json filler ".
    EXPECT_EQ(outcome.chunks[2], std::string(c.file) + " filler ");
  }
}

TEST_F(LinuxFileSystemTest, InPlaceWriteRewritesTheSameFileKeepingItsMode) {
  const std::string path = directory / "connection_failures.json";
  // Much longer than the three bytes written next, so a rewrite that did not shorten the file
  // would leave a tail of old bytes behind.
  ASSERT_TRUE(writeBytes(path, std::string(5000, 'o')));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const ino_t before = linkStatus(path).st_ino;
  ASSERT_TRUE(files.writeFileInPlace(path, "[1]"));
  EXPECT_EQ(readBytes(path), "[1]");
  EXPECT_EQ(linkStatus(path).st_ino, before);
  EXPECT_EQ(linkStatus(path).st_mode & 07777, 0600u);
}

TEST_F(LinuxFileSystemTest, InPlaceWriteCreatesAMissingFileWithDefaultPermissions) {
  // A fixed mask makes the outcome predictable: 0666 with 022 taken away is 0644, whatever mask
  // the tests were started with.
  const ScopedUmask usual(022);
  const std::string path = directory / "connection_failures.json";
  ASSERT_TRUE(files.writeFileInPlace(path, "[]"));
  EXPECT_EQ(readBytes(path), "[]");
  EXPECT_EQ(linkStatus(path).st_mode & 07777, 0644u);
}

TEST_F(LinuxFileSystemTest, InPlaceWriteRefusesALinkAndLeavesItsTarget) {
  const std::string target = directory / "elsewhere";
  const std::string link = directory / "connection_failures.json";
  ASSERT_TRUE(writeBytes(target, "precious"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const platform::Expected<void> written = files.writeFileInPlace(link, "[]");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), posix(ELOOP));
  EXPECT_EQ(readBytes(target), "precious");
}

TEST_F(LinuxFileSystemTest, RemoveItemRemovesALinkItselfAndNotItsTarget) {
  const std::string target = directory / "elsewhere";
  const std::string link = directory / "rules.json";
  ASSERT_TRUE(writeBytes(target, "precious"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(files.removeItem(link));
  EXPECT_EQ(entriesOf(directory.path()), std::set<std::string>{"elsewhere"});
  EXPECT_EQ(readBytes(target), "precious");

  // Removing a missing item is an error and not a silent success, so callers that do not mind have
  // to accept ENOENT themselves.
  const platform::Expected<void> again = files.removeItem(link);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), posix(ENOENT));
}

// A group has to be a single real path component: empty, dot, dot-dot and names with a slash give
// no path, because joined to the base they would name the base itself, its parent or something
// deeper or elsewhere. The pure path function and the configured instance are held to the same
// rule.
TEST_F(LinuxFileSystemTest, ContainerPathIsTheGroupsDirectoryUnderTheBase) {
  linuxhost::LinuxFileSystem configured(containersUnder(directory / "containers"));
  struct Case {
    std::string group;
    std::optional<std::string> defaultBase;
    std::optional<std::string> configuredBase;
  };
  const Case cases[] = {
      {"group.io.veltrow.Forkgate", "/var/lib/forkgate/group.io.veltrow.Forkgate",
       directory / "containers/group.io.veltrow.Forkgate"},
      {"", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"../etc", std::nullopt, std::nullopt},
      {"group/other", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linuxhost::groupContainerPath(linuxhost::kDefaultGroupContainersBase, c.group),
              c.defaultBase)
        << c.group;
    EXPECT_EQ(configured.containerPath(c.group), c.configuredBase) << c.group;
  }
  // Asking for a container path also creates the directory, and the refused names must have added
  // nothing to the base.
  EXPECT_EQ(entriesOf(directory / "containers"),
            std::set<std::string>{"group.io.veltrow.Forkgate"});
}

// The extension writes into the container as root and the host application reads it.
TEST_F(LinuxFileSystemTest, ContainerIsMadeRootsInTheHostUsersGroupAndClosedToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the container to root and a group needs root";
  // Under this mask directories made with plain mkdir calls would come out as 0700, so the 0755
  // and 0750 below show that the modes are set explicitly.
  const ScopedUmask strict(077);
  linuxhost::LinuxFileSystem files(containersUnder(directory / "base"));
  const std::string container = directory / "base/group.io.veltrow.Forkgate";
  ASSERT_EQ(files.containerPath("group.io.veltrow.Forkgate"), container);
  const struct stat base = linkStatus(directory / "base");
  EXPECT_TRUE(S_ISDIR(base.st_mode));
  EXPECT_EQ(base.st_mode & 07777, 0755u);
  struct stat made = linkStatus(container);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0750u);
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_EQ(made.st_gid, kHostUser.gid);

  // Root's own container, from a time with another host user, gets the new user's group.
  ASSERT_EQ(::chown(container.c_str(), 0, 1234), 0);
  ASSERT_EQ(files.containerPath("group.io.veltrow.Forkgate"), container);
  made = linkStatus(container);
  EXPECT_EQ(made.st_mode & 07777, 0750u);
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_EQ(made.st_gid, kHostUser.gid);
}

// What another user may have prepared on the way to the container: none of it is taken, and
// nothing in it is touched.
TEST_F(LinuxFileSystemTest, ContainerOnAPathAnotherUserCanChangeIsRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving directories to another user needs root";
  platform::CapturingLogSink log;
  platform::setLogSink(&log);
  constexpr uid_t kOther = 1234;
  const std::string kGroup = "group.io.veltrow.Forkgate";
  struct Case {
    std::string name;
    std::string base;     // under the case's own directory
    std::string planted;  // a directory of another user's, open to all, with a file in it
    std::function<void(const std::string& root)> prepare;
    std::string reason;  // after the case's directory; empty for ENOTDIR
  };
  // Mode and owner are set after creation so that the umask has no say. A failed assertion in here
  // only leaves the lambda, not the test that called it.
  const auto makeDirectory = [](const std::string& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  const Case cases[] = {
      {"container of another user", "/base", "/base/" + kGroup,
       [&](const std::string& root) { makeDirectory(root + "/base", 0755, 0); },
       "/base/" + kGroup + " is owned by uid 1234, not root"},
      {"container of root open to all", "/base", "",
       [&](const std::string& root) {
         makeDirectory(root + "/base", 0755, 0);
         makeDirectory(root + "/base/" + kGroup, 0777, 0);
       },
       "/base/" + kGroup + " is writable by group or others"},
      {"base of another user", "/base", "",
       [&](const std::string& root) { makeDirectory(root + "/base", 0755, kOther); },
       "/base is owned by uid 1234, not root"},
      {"base a link to another user's directory", "/base", "/theirs",
       [&](const std::string& root) {
         // The link is made while its target does not exist yet; the planting step below creates
         // the directory it points to.
         ASSERT_EQ(::symlink((root + "/theirs").c_str(), (root + "/base").c_str()), 0);
       },
       ""},
      {"directory above the base open to all", "/open/base", "",
       [&](const std::string& root) { makeDirectory(root + "/open", 0777, 0); },
       "/open is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory scratch;
    const std::string root = scratch.path();
    // Has to come before the planting, because a planted directory may lie inside the base that
    // this step creates.
    c.prepare(root);
    if (!c.planted.empty()) {
      makeDirectory(root + c.planted, 0777, kOther);
      ASSERT_TRUE(writeBytes(root + c.planted + "/connection_failures.json", "[]"));
    }
    linuxhost::LinuxFileSystem files(containersUnder(root + c.base));
    EXPECT_EQ(files.containerPath(kGroup), std::nullopt);
    // Takes the records of this case only; the count of one below would not hold in later rounds
    // if earlier records stayed in the sink.
    const std::vector<platform::LogRecord> records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].format, "Group container %{public}s not available: %{public}s");
    EXPECT_EQ(records[0].arguments,
              (std::vector<platform::LogValue>{
                  root + c.base + "/" + kGroup,
                  c.reason.empty() ? posix(ENOTDIR).localizedDescription : root + c.reason}));
    // A refusal must not repair anything: owner, mode and content of the other user's directory
    // have to be just as they were planted.
    if (!c.planted.empty()) {
      const struct stat planted = linkStatus(root + c.planted);
      EXPECT_EQ(planted.st_uid, kOther);
      EXPECT_EQ(planted.st_mode & 07777, 0777u);
      EXPECT_EQ(entriesOf(root + c.planted), std::set<std::string>{"connection_failures.json"});
    }
  }
  platform::setLogSink(nullptr);
}

// Another user's file in the container, or a second name of someone's file: the write replaces
// it with a file of root's, so whoever holds the old one open neither reads nor changes what is
// written.
TEST_F(LinuxFileSystemTest, InPlaceWriteReplacesAFileThatIsNotRootsOwnAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    std::string name;
    bool hardLink;  // else another user's file
  };
  const Case cases[] = {{"another user's file", false}, {"a second name of a file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory scratch;
    const std::string path = scratch / "connection_failures.json";
    // In the hard link case the file is created under another name and path becomes its second
    // name; otherwise both are the same file.
    const std::string original = c.hardLink ? scratch / "elsewhere.json" : path;
    ASSERT_TRUE(writeBytes(original, "[\"forged\"]"));
    if (c.hardLink) {
      ASSERT_EQ(::link(original.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
    }
    // A descriptor stays tied to the inode it was opened on, so it keeps reaching the old file
    // after the name has moved to a new one.
    const int held = ::open(original.c_str(), O_RDWR | O_CLOEXEC);  // its owner's, from before
    ASSERT_GE(held, 0);
    ASSERT_TRUE(files.writeFileInPlace(path, "[1]"));
    EXPECT_EQ(readBytes(path), "[1]");
    const struct stat written = linkStatus(path);
    EXPECT_EQ(written.st_uid, 0u);
    // Writing through the existing inode would leave the link count at 2 in the hard link case, so
    // 1 shows that the name now belongs to a new file.
    EXPECT_EQ(written.st_nlink, 1u);
    EXPECT_EQ(written.st_mode & 07777, 0644u);
    // Writes through the old descriptor after the replacement; the content at the path has to stay
    // "[1]".
    ASSERT_TRUE(::pwrite(held, "[2]", 3, 0) == 3);
    EXPECT_EQ(readBytes(path), "[1]");
    char seen[16] = {};
    // The old file still has its 10 bytes, so it was not truncated either. The three written above
    // cover its first three, which leaves "[2]" followed by orged"]. Reading at most 15 of the 16
    // bytes keeps a terminating zero for the string built below.
    ASSERT_EQ(::pread(held, seen, sizeof seen - 1, 0), 10);
    EXPECT_EQ(std::string(seen), "[2]orged\"]");
    ::close(held);
  }
}

// Both a link to a real directory and a plain file end in ENOTDIR, so the link is judged by what
// it is and not by where it leads.
TEST_F(LinuxFileSystemTest, ContainerThatIsNoDirectoryIsRefusedAndLogged) {
  platform::CapturingLogSink log;
  platform::setLogSink(&log);
  const std::string target = directory / "elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((directory / "base").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), (directory / "base/linked").c_str()), 0);
  ASSERT_TRUE(writeBytes(directory / "base/file", "x"));
  linuxhost::LinuxFileSystem files(containersUnder(directory / "base"));
  EXPECT_EQ(files.containerPath("linked"), std::nullopt);
  EXPECT_EQ(files.containerPath("file"), std::nullopt);
  platform::setLogSink(nullptr);

  const std::vector<platform::LogRecord> records = log.records();
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, platform::LogLevel::error);
    EXPECT_EQ(records[i].format, "Group container %{public}s not available: %{public}s");
    // Records are kept in the order of the calls, so the first belongs to the link and the second
    // to the file.
    EXPECT_EQ(records[i].arguments,
              (std::vector<platform::LogValue>{directory / (i == 0 ? "base/linked" : "base/file"),
                                               posix(ENOTDIR).localizedDescription}));
  }
  EXPECT_EQ(linkStatus(target).st_mode & 07777, 0700u);  // the link's target is left alone
}

// A link at the shared-files folder's name inside its trusted base, to a folder of root's: had
// the preparation followed it, the folder would be given to the host user and opened to others.
TEST_F(LinuxFileSystemTest, SharedFilesFolderThatIsALinkIsRefusedAndItsTargetLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to the host user needs root";
  const std::string target = directory / "roots-own";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((directory / "base").c_str(), 0755), 0);
  const std::string shared = directory / "base/shared";
  ASSERT_EQ(::symlink(target.c_str(), shared.c_str()), 0);

  const platform::Expected<void> prepared =
      linuxhost::prepareSharedFilesDirectory(shared, kHostUser);
  ASSERT_FALSE(prepared.hasValue());
  EXPECT_EQ(prepared.error(), posix(ENOTDIR));
  // The target was created by root with mode 0700. Following the link would show here as the host
  // user's numbers, 4321 or 4322, or as a wider mode.
  const struct stat left = linkStatus(target);
  EXPECT_EQ(left.st_uid, 0u);
  EXPECT_EQ(left.st_gid, 0u);
  EXPECT_EQ(left.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISLNK(linkStatus(shared).st_mode));
}

// The number comes from the function stored in the options; the fixture's own instance, built
// without any options, answers 0.
TEST_F(LinuxFileSystemTest, HostApplicationUserIsTheRegisteredOne) {
  EXPECT_EQ(linuxhost::LinuxFileSystem(containersUnder(directory.path())).hostApplicationUserId(),
            kHostUser.uid);
  EXPECT_EQ(files.hostApplicationUserId(), 0u);
}

}  // namespace
