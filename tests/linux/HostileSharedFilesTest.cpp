// The files the extension keeps in a folder every user may write (the rules file and the
// activity log), on real files, with another user planting what they like at the fixed names
// first: links, directories, FIFOs, files of their own, huge or deeply nested documents, and
// names swapped while the extension reads. The folder is a sticky, world-writable stand-in for
// /tmp that the test makes; the real /tmp is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/LinuxSystemWithOverrides.h"
#include "control/ActivityLogStore.h"
#include "control/IpcMessages.h"
#include "core/FlowKillCoordinator.h"
#include "forkgate_linux/LinuxFileSystem.h"
#include "platform/System.h"
#include "proxy/SharedRulesFile.h"
#include "proxy/TransparentProxyProvider.h"
#include "support/LogLine.h"
#include "support/PeerUsers.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace forkgate {
namespace {

using forkgate_test::kHostUid;
using forkgate_test::kOtherUid;
using forkgate_test::LogLine;

constexpr std::string_view kNoRulesFile = "No rules file found at %{public}s";
constexpr std::string_view kIgnoringRulesFile = "Ignoring rules file %{public}s: %{public}s";
constexpr std::string_view kRulesFileInvalid = "Failed to parse rules file (invalid JSON format)";
constexpr std::string_view kRulesLoaded =
    "Loaded rules from shared file: %{public}ld -> %{public}ld, default: %{public}s, blocked: %ld";
constexpr std::string_view kActivityLogNotWritten = "Failed to write activity log file: %{public}s";

constexpr const char* kDirectRules = R"({"rules": {"com.example.app": "direct"}})";
// Reads go on until each kind of refusal was met this often.
constexpr std::size_t kRefusalsOfEachKind = 20;
// The swapper may be starved of the processor on a busy machine, so the reads go on (up to this
// bound) until both kinds of refusal have been met, and at least one of each is required.
constexpr auto kMostSwapTime = std::chrono::seconds(30);

// Every record of the extension's categories, for the test thread to look at afterwards.
class RecordingLogSink : public platform::LogSink {
 public:
  bool isEnabled(platform::LogLevel) const override { return true; }
  void write(const platform::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(forkgate_test::logLineOf(record));
    ++counts_[record.format];
  }
  std::size_t count(std::string_view format) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(format);
    return found == counts_.end() ? 0 : found->second;
  }
  std::vector<LogLine> withFormat(std::string_view format) const {
    std::lock_guard lock(mutex_);
    std::vector<LogLine> found;
    for (const LogLine& line : lines_) {
      if (line.format == format) found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::map<std::string, std::size_t, std::less<>> counts_;
};

// Runs `plant` in a child process as the given user and says whether it succeeded.
bool asUser(std::uint32_t uid, const std::function<bool()>& plant) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool changed = ::setgid(uid) == 0 && ::setuid(uid) == 0;
    ::_exit(changed && plant() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool writeFileWithMode(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool written = true;
  while (!bytes.empty() && written) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    written = count > 0;
    if (written) bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return ::fchmod(fd, mode) == 0 && ::close(fd) == 0 && written;
}

struct stat linkStatusOf(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status;
}

class HostileSharedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    ASSERT_FALSE(work.path().empty());
    // Like /tmp: every user may create names, and only remove or rename their own.
    ASSERT_EQ(::mkdir(sharedDirectory.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sharedDirectory.c_str(), 01777), 0);
    // The directories on the way must let the other users through.
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
    ASSERT_TRUE(writeFileWithMode(rootsRulesFile, kDirectRules, 0644));
    ASSERT_TRUE(writeFileWithMode(victim, "untouched", 0600));
    installed.emplace(system);
    FlowKillCoordinator::shared().resetState();
  }
  void TearDown() override { FlowKillCoordinator::shared().resetState(); }

  std::string decisionAfterLoad() {
    provider->loadRulesFromSharedFile();
    return provider->getRoutingDecision("com.example.app");
  }

  forkgate_test::TemporaryDirectory work;
  const std::string sharedDirectory = work / "tmp";
  const std::string rulesPath = sharedDirectory + "/io.veltrow.Forkgate.rules.json";
  const std::string activityLogPath = sharedDirectory + "/io.veltrow.Forkgate.activitylog.json";
  // Trusted files elsewhere that a link could lead to.
  const std::string rootsRulesFile = work / "roots-rules.json";
  const std::string victim = work / "victim";

  RecordingLogSink log;
  linuxhost::LinuxFileSystem files{linuxhost::LinuxFileSystemOptions{
      .hostUser =
          [] {
            return linuxhost::HostUser{"daemon", kHostUid, kHostUid};
          },
      .sharedFilesDirectory = [this] { return std::optional<std::string>(sharedDirectory); },
  }};
  std::optional<platform::ScopedSystem> installed;
  forkgate_test::LinuxSystemWithOverrides system{log, {.files = &files}};
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
};

TEST_F(HostileSharedFilesTest, TheSharedFilesDirectoryTakesTheFilesNamedInTmp) {
  EXPECT_EQ(linuxhost::sharedFileLocation(sharedRulesFilePath, sharedDirectory), rulesPath);
  EXPECT_EQ(linuxhost::sharedFileLocation(ActivityLogStore::filePath, sharedDirectory),
            activityLogPath);
  EXPECT_EQ(linuxhost::sharedFileLocation(sharedRulesFilePath, std::nullopt), sharedRulesFilePath);
  EXPECT_EQ(linuxhost::sharedFileLocation("/var/lib/forkgate/x/f.json", sharedDirectory),
            "/var/lib/forkgate/x/f.json");
  EXPECT_EQ(linuxhost::sharedFileLocation("/tmp/sub/f.json", sharedDirectory), "/tmp/sub/f.json");

  // The host user's own file there is read.
  ASSERT_TRUE(asUser(kHostUid, [&] { return writeFileWithMode(rulesPath, kDirectRules, 0644); }));
  EXPECT_EQ(decisionAfterLoad(), "direct");
}

// A child forked from a process with threads must not allocate: whatever a plant writes is made
// before the fork.
struct PlantedRulesFile {
  const char* what;
  std::uint32_t plantedBy;
  std::string contents;
  std::function<bool(const std::string& path, const std::string& contentsOrTarget)> plant;
  std::string_view format;
  std::vector<platform::LogValue> arguments;
};

std::function<bool(const std::string&, const std::string&)> plantFile(mode_t mode) {
  return [mode](const std::string& at, const std::string& contents) {
    return writeFileWithMode(at, contents, mode);
  };
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text.append(piece);
  return text;
}

// Whatever stands at the rules file's name, only a regular file that its owner alone may write,
// owned by root or the host user, is read; a read never blocks and never takes more than the
// limit in; a document that is not a rules object changes nothing.
TEST_F(HostileSharedFilesTest, EveryPlantedRulesFileIsRefusedWithALogLine) {
  const std::string path = sharedRulesFilePath;
  const std::vector<PlantedRulesFile> cases = {
      {"a link to root's rules",
       kOtherUid,
       rootsRulesFile,
       [](const std::string& at, const std::string& target) {
         return ::symlink(target.c_str(), at.c_str()) == 0;
       },
       kNoRulesFile,
       {path}},
      {"a directory",
       kOtherUid,
       "",
       [](const std::string& at, const std::string&) { return ::mkdir(at.c_str(), 0755) == 0; },
       kIgnoringRulesFile,
       {path, std::string("not a regular file")}},
      {"a FIFO without a writer",
       kOtherUid,
       "",
       [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0644) == 0; },
       kIgnoringRulesFile,
       {path, std::string("not a regular file")}},
      {"another user's file",
       kOtherUid,
       kDirectRules,
       plantFile(0644),
       kIgnoringRulesFile,
       {path, std::string("owned by uid 65534")}},
      {"the host user's file that others may write",
       kHostUid,
       kDirectRules,
       plantFile(0666),
       kIgnoringRulesFile,
       {path, std::string("writable by group or others")}},
      {"10 MB of garbage",
       kHostUid,
       repeated("\x8f garbage ", 1024 * 1024),
       plantFile(0644),
       kRulesFileInvalid,
       {}},
      {"200,000 unclosed arrays",
       kHostUid,
       R"({"rules": {}, "x": )" + repeated("[", 200'000),
       plantFile(0644),
       kRulesFileInvalid,
       {}},
      {"more than the 16 MiB a read takes in",
       kHostUid,
       std::string(16 * 1024 * 1024 + 1, ' '),
       plantFile(0644),
       kNoRulesFile,
       {path}},
  };
  for (const PlantedRulesFile& planted : cases) {
    SCOPED_TRACE(planted.what);
    ::unlink(rulesPath.c_str());
    ::rmdir(rulesPath.c_str());
    ASSERT_TRUE(
        asUser(planted.plantedBy, [&] { return planted.plant(rulesPath, planted.contents); }));
    const std::size_t before = log.withFormat(planted.format).size();
    EXPECT_EQ(decisionAfterLoad(), "vpn");
    const std::vector<LogLine> lines = log.withFormat(planted.format);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().arguments, planted.arguments);
  }
  EXPECT_EQ(log.withFormat(kRulesLoaded).size(), 0u);
}

// Deep nesting and huge strings in a trusted file are no danger: the document loads whole.
TEST_F(HostileSharedFilesTest, DeeplyNestedAndHugeMembersOfATrustedFileLoad) {
  const std::string document = R"({"rules": {"com.example.app": "direct", "com.example.big": ")" +
                               std::string(8 * 1024 * 1024, 'x') + R"("}, "nested": )" +
                               repeated("[", 100'000) + repeated("]", 100'000) + "}";
  ASSERT_TRUE(asUser(kHostUid, [&] { return writeFileWithMode(rulesPath, document, 0644); }));
  EXPECT_EQ(decisionAfterLoad(), "direct");
  EXPECT_EQ(log.withFormat(kRulesLoaded).size(), 1u);
}

// Another user turns the name into a link to root's rules and back into a file of their own,
// as fast as they can, while the extension reads: the facts checked are always those of the
// bytes read, so no read takes either.
TEST_F(HostileSharedFilesTest, ANameSwappedDuringTheReadsIsNeverTrusted) {
  const std::string link = sharedDirectory + "/planted-link";
  const std::string own = sharedDirectory + "/planted-file";
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(1);
    for (;;) {
      // The link is left over when the last round's rename failed.
      if (::symlink(rootsRulesFile.c_str(), link.c_str()) == 0 || errno == EEXIST) {
        (void)::rename(link.c_str(), rulesPath.c_str());
      }
      (void)writeFileWithMode(own, kDirectRules, 0644);
      (void)::rename(own.c_str(), rulesPath.c_str());
    }
  }
  ASSERT_GT(swapper, 0);
  // The swaps have begun once the name exists.
  struct stat status {};
  EXPECT_TRUE(forkgate_test::waitUntil([&] { return ::lstat(rulesPath.c_str(), &status) == 0; }));
  std::size_t trusted = 0;
  const std::size_t linksAtStart = log.count(kNoRulesFile);
  const auto deadline = std::chrono::steady_clock::now() + kMostSwapTime;
  while (std::chrono::steady_clock::now() < deadline &&
         (log.count(kNoRulesFile) - linksAtStart < kRefusalsOfEachKind ||
          log.count(kIgnoringRulesFile) < kRefusalsOfEachKind)) {
    if (decisionAfterLoad() != "vpn") ++trusted;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(trusted, 0u);
  EXPECT_EQ(log.count(kRulesLoaded), 0u);
  // Both kinds of refusal were met: the swaps did happen during the reads.
  EXPECT_GE(log.count(kNoRulesFile) - linksAtStart, 1u);
  EXPECT_GE(log.count(kIgnoringRulesFile), 1u);
}

struct PlantedActivityLog {
  const char* what;
  std::function<bool(const std::string& path, const std::string& victim)> plant;
  bool replaced;  // true: the log's file takes the name; false: the write is refused
};

ActivityLogEntryIPC oneEntry() {
  ActivityLogEntryIPC entry;
  entry.id = platform::randomUUID();
  entry.bundleId = "com.example.app";
  entry.appName = "app";
  entry.routingDecision = "vpn";
  return entry;
}

// The log's file replaces whatever stands at its name in one rename, never writes through it
// and never blocks on it; a directory there cannot be replaced, and the write says so.
TEST_F(HostileSharedFilesTest, EveryPlantedActivityLogNameIsReplacedOrRefusedNeverWrittenThrough) {
  const std::vector<PlantedActivityLog> cases = {
      {"a link to root's file",
       [](const std::string& at, const std::string& target) {
         return ::symlink(target.c_str(), at.c_str()) == 0;
       },
       true},
      {"a FIFO without a reader",
       [](const std::string& at, const std::string&) { return ::mkfifo(at.c_str(), 0666) == 0; },
       true},
      {"another user's file",
       [](const std::string& at, const std::string&) {
         return writeFileWithMode(at, R"({"entries": []})", 0666);
       },
       true},
      {"a directory",
       [](const std::string& at, const std::string&) { return ::mkdir(at.c_str(), 0777) == 0; },
       false},
  };
  for (const PlantedActivityLog& planted : cases) {
    SCOPED_TRACE(planted.what);
    ::unlink(activityLogPath.c_str());
    ::rmdir(activityLogPath.c_str());
    ASSERT_TRUE(asUser(kOtherUid, [&] { return planted.plant(activityLogPath, victim); }));
    const std::size_t refusals = log.withFormat(kActivityLogNotWritten).size();
    const std::shared_ptr<ActivityLogStore> store =
        ActivityLogStore::create(FlowKillCoordinator::shared(), platform::Logger("test", "log"));
    store->record(oneEntry());  // the first write of a store happens at once

    EXPECT_EQ(forkgate_test::readBytes(victim), "untouched");
    EXPECT_EQ(linkStatusOf(victim).st_mode & 07777, 0600u);
    const struct stat status = linkStatusOf(activityLogPath);
    if (planted.replaced) {
      // Which applications went where is for root and the host application alone.
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(status.st_uid, kHostUid);
      EXPECT_EQ(status.st_mode & 07777, 0600u);
      EXPECT_TRUE(asUser(kHostUid, [&] { return ::access(activityLogPath.c_str(), R_OK) == 0; }));
      EXPECT_TRUE(asUser(kOtherUid, [&] {
        return ::open(activityLogPath.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES;
      }));
      const platform::Expected<ActivityLogResponseIPC> written =
          decodeActivityLogResponseIPC(forkgate_test::readBytes(activityLogPath));
      ASSERT_TRUE(written);
      ASSERT_EQ(written->entries.size(), 1u);
      EXPECT_EQ(written->entries[0].bundleId, "com.example.app");
      EXPECT_EQ(log.withFormat(kActivityLogNotWritten).size(), refusals);
    } else {
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      const std::vector<LogLine> lines = log.withFormat(kActivityLogNotWritten);
      ASSERT_EQ(lines.size(), refusals + 1);
      EXPECT_EQ(lines.back().arguments,
                std::vector<platform::LogValue>{platform::posixError(EISDIR).localizedDescription});
    }
    // Nothing but the name and the files the test made: no temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(sharedDirectory)) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

// Clearing removes a link planted at the name itself, and leaves a directory there alone.
TEST_F(HostileSharedFilesTest, ClearingRemovesALinkNotItsTargetAndLeavesADirectory) {
  ASSERT_TRUE(
      asUser(kOtherUid, [&] { return ::symlink(victim.c_str(), activityLogPath.c_str()) == 0; }));
  const std::shared_ptr<ActivityLogStore> store =
      ActivityLogStore::create(FlowKillCoordinator::shared(), platform::Logger("test", "log"));
  store->clear();
  struct stat status {};
  EXPECT_EQ(::lstat(activityLogPath.c_str(), &status), -1);
  EXPECT_EQ(forkgate_test::readBytes(victim), "untouched");

  ASSERT_TRUE(asUser(kOtherUid, [&] { return ::mkdir(activityLogPath.c_str(), 0777) == 0; }));
  store->clear();
  EXPECT_TRUE(S_ISDIR(linkStatusOf(activityLogPath).st_mode));
}

}  // namespace
}  // namespace forkgate
