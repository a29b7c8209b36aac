// The identity a flow carries (audit token, signing identifier) and the process lookups of a
// token's pid once its process has exited or its pid has gone to another.
#include "process/FlowSourceIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "forkgate_linux/LinuxBundleReader.h"
#include "forkgate_linux/LinuxProcessInfo.h"
#include "process/ApplicationResolver.h"
#include "process/CgroupRoot.h"
#include "process/DesktopEntryIndex.h"
#include "process/ProcessStat.h"
#include "support/InfoPlists.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::identifierPlist;
using forkgate_test::PlistFormat;
using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;

std::uint32_t wordOf(const linuxhost::AuditToken& token, std::size_t index) {
  std::uint32_t word = 0;
  std::memcpy(&word, token.data() + index * sizeof word, sizeof word);
  return word;
}

TEST(AuditTokenTest, CarriesEffectiveUserPidAndStartTimeAndNothingElse) {
  linuxhost::SocketOwner owner;
  owner.pid = 4242;
  owner.euid = 501;
  owner.startTime = 0x1'2345'6789ULL;  // beyond 32 bits: the low word stays
  owner.ppid = 77;
  owner.executablePath = "/usr/bin/curl";
  const linuxhost::AuditToken token = linuxhost::auditTokenOf(owner);
  const std::array<std::uint32_t, 8> expected = {0, 501, 0, 0, 0, 4242, 0, 0x2345'6789u};
  for (std::size_t word = 0; word < expected.size(); ++word) {
    EXPECT_EQ(wordOf(token, word), expected[word]) << "word " << word;
  }
}

// A /proc of the test's own making: the process at a pid is whatever the test writes there.
class FakeProcRoot {
 public:
  bool plant(pid_t pid, std::uint64_t startTime, pid_t parent, const std::string& executable) {
    const std::string process = directory / std::to_string(pid);
    std::filesystem::remove_all(process);
    std::string stat = std::to_string(pid) + " (a) b) S " + std::to_string(parent);
    for (int field = 5; field < 22; ++field) stat += " 0";
    stat += " " + std::to_string(startTime) + " 0 0\n";
    std::error_code error;
    return writeBytes(process + "/stat", stat) &&
           (std::filesystem::create_symlink(executable, process + "/exe", error), !error);
  }
  std::string root() const { return directory.path(); }

 private:
  TemporaryDirectory directory;
};

struct Lookup {
  std::optional<std::string> path;
  std::optional<std::uint32_t> parent;
  friend bool operator==(const Lookup&, const Lookup&) = default;
};

void PrintTo(const Lookup& lookup, std::ostream* out) {
  *out << "path " << lookup.path.value_or("(none)") << ", parent "
       << (lookup.parent ? std::to_string(*lookup.parent) : "(none)");
}

// A clock a second further at every look: every record is checked against /proc again.
linuxhost::LinuxProcessInfo::Now secondsApart() {
  return [now = std::chrono::steady_clock::time_point{}]() mutable {
    return now += std::chrono::seconds(1);
  };
}

Lookup lookUp(linuxhost::LinuxProcessInfo& processes, pid_t pid) {
  Lookup lookup;
  std::array<char, 1024> path{};
  if (processes.pidPath(pid, path.data(), path.size()) > 0) lookup.path = path.data();
  std::array<unsigned char, platform::PROC_PIDTBSDINFO_SIZE> record{};
  if (processes.pidInfo(pid, platform::PROC_PIDTBSDINFO, 0, record.data(),
                        platform::PROC_PIDTBSDINFO_SIZE) > 0) {
    std::uint32_t parent = 0;
    std::memcpy(&parent, record.data() + platform::PROC_BSDINFO_PPID_OFFSET, sizeof parent);
    lookup.parent = parent;
  }
  return lookup;
}

TEST(RememberedProcessTest, TokenPidLeadsToItsOwnProcessOnlyNeverToOneThatReusedThePid) {
  constexpr pid_t kPid = 4242;
  constexpr std::uint64_t kStart = 100;
  const std::string remembered = "/Applications/Old.app/Contents/MacOS/Old";
  struct Case {
    const char* what;
    std::optional<std::uint64_t> liveStart;  // none: no process at the pid
    bool isRemembered;
    Lookup expected;
  };
  const Case cases[] = {
      {"exited, remembered", std::nullopt, true, {remembered, 77}},
      {"alive, remembered", kStart, true, {remembered, 77}},
      {"pid reused after the remembered one", 200, true, {std::nullopt, std::nullopt}},
      {"alive, never remembered", 200, false, {"/usr/bin/new", 1}},
      {"exited, never remembered", std::nullopt, false, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    FakeProcRoot proc;
    if (c.liveStart) {
      ASSERT_TRUE(proc.plant(kPid, *c.liveStart, 1, "/usr/bin/new")) << c.what;
    }
    linuxhost::LinuxProcessInfo processes(proc.root(), {}, secondsApart());
    if (c.isRemembered) processes.remember({kPid, kStart, 77, remembered, {}});
    EXPECT_EQ(lookUp(processes, kPid), c.expected) << c.what;
  }
}

// A record checked a moment ago answers without a read of /proc; once kCheckedFor has passed, the
// pid's process is looked at again.
TEST(RememberedProcessTest, RecordIsCheckedAgainstProcOnlyOnceItsCheckIsOld) {
  FakeProcRoot proc;
  ASSERT_TRUE(proc.plant(4242, 200, 1, "/usr/bin/new"));
  std::chrono::steady_clock::time_point now{};
  linuxhost::LinuxProcessInfo processes(proc.root(), {}, [&now] { return now; });
  processes.remember({4242, 100, 77, "/usr/bin/old", {}});
  now += linuxhost::LinuxProcessInfo::kCheckedFor - std::chrono::milliseconds(1);
  EXPECT_EQ(lookUp(processes, 4242), (Lookup{"/usr/bin/old", 77}));
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(lookUp(processes, 4242), (Lookup{std::nullopt, std::nullopt}));
}

TEST(RememberedProcessTest, NewerFlowOfTheReusedPidReplacesTheRecord) {
  FakeProcRoot proc;
  ASSERT_TRUE(proc.plant(4242, 200, 1, "/usr/bin/new"));
  linuxhost::LinuxProcessInfo processes(proc.root());
  processes.remember({4242, 100, 77, "/usr/bin/old", {}});
  processes.remember({4242, 200, 1, "/usr/bin/new", {}});
  EXPECT_EQ(lookUp(processes, 4242), (Lookup{"/usr/bin/new", 1}));
}

TEST(RememberedProcessTest, OldestRecordsGoBeyondTheBound) {
  FakeProcRoot proc;
  linuxhost::LinuxProcessInfo processes(proc.root());
  const std::size_t count = linuxhost::LinuxProcessInfo::kMaximumRemembered + 1;
  for (std::size_t i = 0; i < count; ++i) {
    processes.remember({static_cast<pid_t>(1000 + i), 5, 1, "/bin/p" + std::to_string(i), {}});
  }
  EXPECT_EQ(lookUp(processes, 1000), (Lookup{std::nullopt, std::nullopt}));
  EXPECT_EQ(lookUp(processes, 1001), (Lookup{"/bin/p1", 1}));
}

// Mail's bundle, and the identities of flows over a /proc of the test's own that is empty: every
// process has exited. The owner is Mail's process.
// The facts of every run are what the kernel would have seen of a clean exec of the file.
struct MailOfAnExitedProcess {
  TemporaryDirectory directory;
  const std::string plist = directory / "Mail.app/Contents/Info.plist";
  const bool planted = writeBytes(plist, identifierPlist(PlistFormat::binary, "io.example.Mail")) &&
                       writeBytes(directory / "Mail.app/Contents/MacOS/Mail", "#");
  FakeProcRoot proc;
  linuxhost::LinuxBundleReader bundles;
  linuxhost::DesktopEntryIndex desktopEntries{linuxhost::DesktopEntryIndex::Options{.folders = {}}};
  linuxhost::ApplicationResolver resolver{bundles, desktopEntries};
  linuxhost::LinuxProcessInfo processes{proc.root()};
  linuxhost::FlowSourceIdentities identities{resolver, processes, cleanExec};

  static linuxhost::ExecFacts cleanExec(pid_t, std::uint64_t, const std::string& executable) {
    struct stat status {};
    linuxhost::ExecFacts facts;
    if (::stat(executable.c_str(), &status) == 0) {
      facts.device = status.st_dev;
      facts.inode = status.st_ino;
    }
    return facts;
  }

  linuxhost::SocketOwner owner() const {
    linuxhost::SocketOwner owner;
    owner.pid = 4242;
    owner.euid = 501;
    owner.startTime = 100;
    owner.ppid = 77;
    owner.executablePath = directory / "Mail.app/Contents/MacOS/Mail";
    return owner;
  }
};

TEST(FlowSourceIdentitiesTest, IdentifyRemembersTheOwnerForItsTokensPid) {
  MailOfAnExitedProcess mail;
  ASSERT_TRUE(mail.planted);
  const linuxhost::SocketOwner owner = mail.owner();
  const linuxhost::FlowSourceIdentity identity = mail.identities.identify(owner);
  EXPECT_EQ(identity.signingIdentifier, "io.example.Mail");
  EXPECT_EQ(identity.auditToken, linuxhost::auditTokenOf(owner));
  EXPECT_EQ(lookUp(mail.processes, 4242), (Lookup{owner.executablePath, 77}));
}

// A process keeps the identifier of its first flow, as a signature would; a new run of the same
// program (another start time, or another pid) reads its bundle as it is now, and so does the
// same pid after an exec of another program.
TEST(FlowSourceIdentitiesTest, ARunKeepsItsFirstIdentifierAndANewRunReadsTheBundleAgain) {
  MailOfAnExitedProcess mail;
  ASSERT_TRUE(mail.planted);
  const std::string other = mail.directory / "Other.app/Contents/MacOS/Other";
  ASSERT_TRUE(writeBytes(mail.directory / "Other.app/Contents/Info.plist",
                         identifierPlist(PlistFormat::xml, "io.example.Other")));
  ASSERT_TRUE(writeBytes(other, "#"));
  const linuxhost::SocketOwner owner = mail.owner();
  EXPECT_EQ(mail.identities.identify(owner).signingIdentifier, "io.example.Mail");

  ASSERT_TRUE(writeBytes(mail.plist, identifierPlist(PlistFormat::xml, "io.example.Renamed")));
  struct Case {
    const char* what;
    pid_t pid;
    std::uint64_t startTime;
    std::string executable;
    std::string identifier;
  };
  const Case cases[] = {
      {"the same run", 4242, 100, owner.executablePath, "io.example.Mail"},
      {"the pid reused", 4242, 300, owner.executablePath, "io.example.Renamed"},
      {"another process", 4343, 100, owner.executablePath, "io.example.Renamed"},
      {"the same pid after an exec", 4242, 100, other, "io.example.Other"},
  };
  for (const Case& c : cases) {
    linuxhost::SocketOwner flowOwner = owner;
    flowOwner.pid = c.pid;
    flowOwner.startTime = c.startTime;
    flowOwner.executablePath = c.executable;
    const linuxhost::FlowSourceIdentity identity = mail.identities.identify(flowOwner);
    EXPECT_EQ(identity.signingIdentifier, c.identifier) << c.what;
    EXPECT_EQ(identity.auditToken, linuxhost::auditTokenOf(flowOwner)) << c.what;
  }
}

TEST(ProcessStatTest, ParentAndStartTimeAfterAnyCommandName) {
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> start;
  };
  const std::string tail =
      " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 987654321 4096 12 18446744073709551615\n";
  const Case cases[] = {
      {"12 (sh) S 7" + tail, 987654321},  {"12 (a) b (c) R 7" + tail, 987654321},
      {"12 () 7) S 7" + tail, 987654321}, {"12 (sh) S 7 0 0", std::nullopt},
      {"12 sh S 7" + tail, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<linuxhost::ProcessStat> stat = linuxhost::parseProcessStat(c.stat);
    EXPECT_EQ(stat ? std::optional(stat->startTime) : std::nullopt, c.start) << c.stat;
    if (stat) {
      EXPECT_EQ(stat->parent, 7u) << c.stat;
    }
  }
}

TEST(ProcessStatTest, ThisProcessReadsAsItself) {
  const std::optional<linuxhost::ProcessStat> stat =
      linuxhost::readProcessStat("/proc", ::getpid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_GT(stat->startTime, 0u);
  EXPECT_EQ(linuxhost::readEffectiveUid("/proc", ::getpid()), ::geteuid());
}

TEST(CgroupRootTest, UnifiedHierarchyIsFoundWhereverItIsMounted) {
  TemporaryDirectory directory;
  struct Case {
    std::string mountInfo;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"30 1 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup"},
      {"25 1 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
       "26 25 0:23 / /sys/fs/cgroup/unified rw shared:5 master:2 - cgroup2 cgroup2 rw\n"
       "27 25 0:24 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/unified"},
      {"40 1 0:30 /sub /mnt/inner rw - cgroup2 cgroup2 rw\n", std::nullopt},
      {"27 25 0:24 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeBytes(directory / "mountinfo", c.mountInfo));
    EXPECT_EQ(linuxhost::cgroupV2Root(directory / "mountinfo"), c.root) << c.mountInfo;
  }
}

}  // namespace
