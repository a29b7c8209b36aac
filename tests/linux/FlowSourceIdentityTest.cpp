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
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "forkgate_linux/LinuxBundleReader.h"
#include "forkgate_linux/LinuxProcessInfo.h"
#include "process/ApplicationResolver.h"
#include "process/CgroupRoot.h"
#include "process/DesktopEntryIndex.h"
#include "process/ExecRecord.h"
#include "process/MountTable.h"
#include "process/ProcessStat.h"
#include "support/InfoPlists.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::identifierPlist;
using forkgate_test::PlistFormat;
using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;

// The token is read as raw bytes, so memcpy is used instead of a cast: it needs no alignment of
// the source. `index` counts 32-bit words rather than bytes, and the word comes back in the
// machine's own byte order.
std::uint32_t wordOf(const linuxhost::AuditToken& token, std::size_t index) {
  std::uint32_t word = 0;
  std::memcpy(&word, token.data() + index * sizeof word, sizeof word);
  return word;
}

TEST(AuditTokenTest, CarriesEffectiveUserPidAndStartTimeAndNothingElse) {
  linuxhost::SocketOwner owner;
  owner.pid = 4242;
  owner.euid = 501;
  // Of 0x123456789 only 0x23456789 fits in the token's last word; the leading 1 is dropped.
  owner.startTime = 0x1'2345'6789ULL;  // beyond 32 bits: the low word stays
  owner.ppid = 77;
  owner.executablePath = "/usr/bin/curl";
  const linuxhost::AuditToken token = linuxhost::auditTokenOf(owner);
  // Word 1 is the effective uid, word 5 the pid and word 7 the low half of the start time. The
  // parent 77 and the path must leave no trace, hence the zeros elsewhere.
  const std::array<std::uint32_t, 8> expected = {0, 501, 0, 0, 0, 4242, 0, 0x2345'6789u};
  for (std::size_t word = 0; word < expected.size(); ++word) {
    EXPECT_EQ(wordOf(token, word), expected[word]) << "word " << word;
  }
}

// A /proc of the test's own making: the process at a pid is whatever the test writes there.
class FakeProcRoot {
 public:
  // Replaces whatever stood at the pid, so a second call plays a reused pid; without the removal,
  // the old `exe` link would make create_symlink fail. The link's target need not exist, since a
  // symbolic link may dangle.
  bool plant(pid_t pid, std::uint64_t startTime, pid_t parent, const std::string& executable) {
    const std::string process = directory / std::to_string(pid);
    std::filesystem::remove_all(process);
    // The command name is "a) b": a parser that ends the name at the first parenthesis would take
    // "b)" for the state and misplace the fields after it.
    std::string stat = std::to_string(pid) + " (a) b) S " + std::to_string(parent);
    // Pid, name, state and parent are fields 1 to 4; the zeros fill 5 to 21, which puts the start
    // time at field 22, where proc(5) has it.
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

// What the two process lookups answer for one pid. A member without a value means that its lookup
// gave nothing, which differs from a parent of 0.
struct Lookup {
  std::optional<std::string> path;
  std::optional<std::uint32_t> parent;
  friend bool operator==(const Lookup&, const Lookup&) = default;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a mismatch as text
// instead of the struct's raw bytes.
void PrintTo(const Lookup& lookup, std::ostream* out) {
  *out << "path " << lookup.path.value_or("(none)") << ", parent "
       << (lookup.parent ? std::to_string(*lookup.parent) : "(none)");
}

// A clock a second further at every look: every record is checked against /proc again.
linuxhost::LinuxProcessInfo::Now secondsApart() {
  // The time point lives in the closure, hence `mutable`; the first call gives one second past the
  // epoch, the second call two.
  return [now = std::chrono::steady_clock::time_point{}]() mutable {
    return now += std::chrono::seconds(1);
  };
}

// Asks for the path and the process record separately, so one may be missing while the other is
// there. A result of zero or less counts as no answer, and the buffer is then not looked at.
Lookup lookUp(linuxhost::LinuxProcessInfo& processes, pid_t pid) {
  Lookup lookup;
  std::array<char, 1024> path{};
  if (processes.pidPath(pid, path.data(), path.size()) > 0) lookup.path = path.data();
  std::array<unsigned char, platform::PROC_PIDTBSDINFO_SIZE> record{};
  if (processes.pidInfo(pid, platform::PROC_PIDTBSDINFO, 0, record.data(),
                        platform::PROC_PIDTBSDINFO_SIZE) > 0) {
    std::uint32_t parent = 0;
    // The record is a plain byte buffer with the parent at a fixed offset, so the value is copied
    // out rather than read through a cast pointer.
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
  // The remembered process started at 100, so a live start time of 200 means another process holds
  // the pid. Then neither the record nor the newcomer may answer. Parent 77 and the old path can
  // come only from the record, parent 1 and /usr/bin/new only from /proc, so each expected value
  // also shows which source replied.
  const Case cases[] = {
      {"exited, remembered", std::nullopt, true, {remembered, 77}},
      {"alive, remembered", kStart, true, {remembered, 77}},
      {"pid reused after the remembered one", 200, true, {std::nullopt, std::nullopt}},
      {"alive, never remembered", 200, false, {"/usr/bin/new", 1}},
      {"exited, never remembered", std::nullopt, false, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    FakeProcRoot proc;
    // Without a plant the fake root has no directory for the pid, which is how an exited process
    // looks.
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
  // The clock reads the test's own variable by reference, so time moves only where `now` is
  // changed below.
  linuxhost::LinuxProcessInfo processes(proc.root(), {}, [&now] { return now; });
  processes.remember({4242, 100, 77, "/usr/bin/old", {}});
  // Remembering counts as the first check. One millisecond before the limit the record still
  // answers, although /proc already shows start time 200 instead of 100.
  now += linuxhost::LinuxProcessInfo::kCheckedFor - std::chrono::milliseconds(1);
  EXPECT_EQ(lookUp(processes, 4242), (Lookup{"/usr/bin/old", 77}));
  // The age is now exactly kCheckedFor, which is enough for a new look: 200 is not 100, so nothing
  // is answered. It also shows that the lookup just before did not renew the check.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(lookUp(processes, 4242), (Lookup{std::nullopt, std::nullopt}));
}

TEST(RememberedProcessTest, NewerFlowOfTheReusedPidReplacesTheRecord) {
  FakeProcRoot proc;
  ASSERT_TRUE(proc.plant(4242, 200, 1, "/usr/bin/new"));
  linuxhost::LinuxProcessInfo processes(proc.root());
  processes.remember({4242, 100, 77, "/usr/bin/old", {}});
  // Start time 200 agrees with the planted process. Had the first record stayed, the lookup would
  // give /usr/bin/old or nothing at all.
  processes.remember({4242, 200, 1, "/usr/bin/new", {}});
  EXPECT_EQ(lookUp(processes, 4242), (Lookup{"/usr/bin/new", 1}));
}

TEST(RememberedProcessTest, OldestRecordsGoBeyondTheBound) {
  FakeProcRoot proc;
  linuxhost::LinuxProcessInfo processes(proc.root());
  // One more than the bound, so a single record has to go.
  const std::size_t count = linuxhost::LinuxProcessInfo::kMaximumRemembered + 1;
  for (std::size_t i = 0; i < count; ++i) {
    processes.remember({static_cast<pid_t>(1000 + i), 5, 1, "/bin/p" + std::to_string(i), {}});
  }
  // No process is planted, so answers can come only from the records: pid 1000, the first one in,
  // is gone, and pid 1001, now the oldest, is still known.
  EXPECT_EQ(lookUp(processes, 1000), (Lookup{std::nullopt, std::nullopt}));
  EXPECT_EQ(lookUp(processes, 1001), (Lookup{"/bin/p1", 1}));
}

// Mail's bundle, and the identities of flows over a /proc of the test's own that is empty: every
// process has exited. The owner is Mail's process.
// The facts of every run are what the kernel would have seen of a clean exec of the file.
struct MailOfAnExitedProcess {
  // The members are built in the order they are declared, and later ones use earlier ones: the
  // files need the directory, the resolver needs the reader and the index, and the identities need
  // the resolver and the processes. Keep that order when adding a member.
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

  // Takes the device and inode from the file at the path when it is called, so the facts agree
  // with the path by construction. If stat fails they keep their defaults. The pid and start time
  // play no part.
  static linuxhost::ExecFacts cleanExec(pid_t, std::uint64_t, const std::string& executable) {
    struct stat status {};
    linuxhost::ExecFacts facts;
    if (::stat(executable.c_str(), &status) == 0) {
      facts.device = status.st_dev;
      facts.inode = status.st_ino;
    }
    return facts;
  }

  // The flow's owner as the tests start from it. Its path is the program inside the planted
  // bundle, which is what leads to io.example.Mail.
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
  // Besides giving the identity, this call stores the owner in `processes`. The fake /proc is
  // empty, so the path and parent 77 looked up below can only have come from here.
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

  // The bundle changes only after the first flow was identified; before it, the first identifier
  // would already be the new one.
  ASSERT_TRUE(writeBytes(mail.plist, identifierPlist(PlistFormat::xml, "io.example.Renamed")));
  struct Case {
    const char* what;
    pid_t pid;
    std::uint64_t startTime;
    std::string executable;
    std::string identifier;
  };
  // Each row after the first changes one thing that marks a run: the start time (300), the pid
  // (4343) or the executable. The rows share one `identities`, so they run against what the
  // earlier flows left in it; the last one returns to pid 4242 and start time 100 with another
  // program.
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
    // Unlike the identifier, the token has to follow the flow at hand: a start time of 300 must
    // show in it even though the pid was seen before.
    EXPECT_EQ(identity.auditToken, linuxhost::auditTokenOf(flowOwner)) << c.what;
  }
}

TEST(ProcessStatTest, ParentAndStartTimeAfterAnyCommandName) {
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> start;
  };
  // What follows the parent in a stat line, up to the start time 987654321 and a few fields
  // beyond. The last number is the largest unsigned 64-bit value, which must not spoil the parse.
  const std::string tail =
      " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 987654321 4096 12 18446744073709551615\n";
  // A command name may itself hold spaces and parentheses, so its end is the last closing
  // parenthesis: "(a) b (c)" and "() 7)" are whole names. A line that stops before the start time,
  // or has no parentheses, yields nothing rather than a partial result.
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
  // The real /proc is read here, so the parser is held against what the kernel reports for a live
  // process and not only against lines made up by the test.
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
  // In a mountinfo line the fourth field is the part of the filesystem that is mounted, the fifth
  // the mount point, and the type follows the lone "-". The optional fields before that dash vary
  // in number (none, one or two here), so the type has no fixed position. A mount of "/sub" shows
  // only part of the hierarchy and is passed over, as is a version 1 "cgroup" mount.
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

namespace {

// ---- with the kernel's exec records ----

// Exec records of the test's own: what the kernel would have recorded of the processes planted.
class FakeExecRecords : public linuxhost::ExecRecords {
 public:
  void record(pid_t pid, linuxhost::ExecRecord record) { records_[pid] = record; }
  void forget(pid_t pid) { records_.erase(pid); }
  // The key joins pid and exec time, such as "300 300000005", so a path belongs to one exec and is
  // not found for a later one of the same pid.
  void ask(pid_t pid, std::uint64_t execNs, std::string path) {
    asked_[std::to_string(pid) + " " + std::to_string(execNs)] = std::move(path);
  }
  std::optional<linuxhost::ExecRecord> recordOf(pid_t pid, std::uint64_t startTime) override {
    const auto found = records_.find(pid);
    // Records hold nanoseconds while callers pass clock ticks: 100,000,000 ns is tick 10. A record
    // whose tick differs belongs to another process with this pid and is withheld.
    if (found == records_.end() || linuxhost::ticksOf(found->second.startNs) != startTime) {
      return std::nullopt;
    }
    return found->second;
  }
  std::optional<std::string> pathInFilesystem(const linuxhost::FileIdentity&) override {
    return std::nullopt;  // found by the executable's path instead
  }
  std::optional<std::string> askedPath(pid_t pid, std::uint64_t execNs) override {
    const auto found = asked_.find(std::to_string(pid) + " " + std::to_string(execNs));
    if (found == asked_.end()) return std::nullopt;
    return found->second;
  }
  // Recording since time 0 means that no planted process, the earliest starting at 100,000,000 ns,
  // began before it.
  std::uint64_t recordingSinceNs() const override { return 0; }

 private:
  std::map<pid_t, linuxhost::ExecRecord> records_;
  std::map<std::string, std::string> asked_;
};

// Nanoseconds in one clock tick at 100 ticks a second; start times are in ticks in /proc and in
// nanoseconds in the exec records.
constexpr std::uint64_t kTick = 10'000'000;

// Mail (pid 100), a helper of a user's (pid 200, a file in a folder anyone may write) and a
// bundle whose program is a "#!" script (pid 300), each a live process of the fake /proc with the
// record a clean exec of its file leaves; no process was forked by any other.
struct ProcessesWithExecRecords {
  TemporaryDirectory directory;
  FakeProcRoot proc;
  const std::string mail = directory / "Mail.app/Contents/MacOS/Mail";
  // This file lies outside the temporary directory, so the destructor has to remove it. The pid in
  // the name keeps test processes running at the same time apart.
  const std::string helper = "/tmp/forkgate-helper-" + std::to_string(::getpid());
  const std::string script = directory / "Script.app/Contents/MacOS/Script";
  // The order matters: a plant clears the pid's directory, so the `root` link of 300 is added
  // after its plant. Process 300 shows /bin/sh as its executable because the kernel runs a
  // script's interpreter, not the script.
  const bool planted = writeBytes(directory / "Mail.app/Contents/Info.plist",
                                  identifierPlist(PlistFormat::xml, "io.example.Mail")) &&
                       writeBytes(mail, "#") &&
                       writeBytes(directory / "Script.app/Contents/Info.plist",
                                  identifierPlist(PlistFormat::xml, "io.example.Script")) &&
                       writeBytes(script, "#!/bin/sh\n") && writeBytes(helper, "#") &&
                       proc.plant(100, 10, 1, mail) && proc.plant(200, 20, 100, helper) &&
                       proc.plant(300, 30, 1, "/bin/sh") && rootOf(300);
  FakeExecRecords records;
  linuxhost::MountTable mounts;
  linuxhost::LinuxBundleReader bundles;
  linuxhost::DesktopEntryIndex desktopEntries{linuxhost::DesktopEntryIndex::Options{.folders = {}}};
  linuxhost::ApplicationResolver resolver{bundles, desktopEntries};
  linuxhost::LinuxProcessInfo processes{proc.root()};
  // The lambda returns the address of this object's own records through `this`, so the fixture
  // must stay where it was built.
  linuxhost::FlowSourceIdentities identities{
      resolver, processes, noFallback,
      linuxhost::FlowSourceIdentities::Options{[this] { return &records; }, &mounts, proc.root()}};

  ~ProcessesWithExecRecords() { std::filesystem::remove(helper); }

  // Mimics /proc/<pid>/root for a process that shares the test's root directory: a path followed
  // through the link reaches the same file. The pid's directory must exist already.
  bool rootOf(pid_t pid) {
    std::error_code error;
    std::filesystem::create_symlink("/", proc.root() + "/" + std::to_string(pid) + "/root", error);
    return !error;
  }
  // Every process here has a record: /proc is never the evidence.
  static linuxhost::ExecFacts noFallback(pid_t, std::uint64_t, const std::string&) {
    linuxhost::ExecFacts facts;
    // A refusal instead of empty facts, so an unexpected call carries its reason along.
    facts.refusals.push_back({"/proc", "asked although the records know every process"});
    return facts;
  }

  static linuxhost::ExecRecord cleanExec(const std::string& file, std::uint64_t startTicks,
                                         std::uint64_t execNs) {
    struct stat status {};
    linuxhost::ExecRecord record;
    record.startNs = startTicks * kTick;
    // The image is optional and starts out absent; it has to exist before its members are set.
    record.image.emplace();
    record.image->execNs = execNs;
    if (::stat(file.c_str(), &status) == 0) {
      record.image->file = linuxhost::FileIdentity{status.st_dev, status.st_ino};
    }
    return record;
  }

  // The start ticks repeat those planted in /proc, and each exec comes 5 ns after its process
  // started. It runs after the files are written, since their device and inode are read here. No
  // record names a starter yet.
  void recordAll() {
    records.record(100, cleanExec(mail, 10, 10 * kTick + 5));
    records.record(200, cleanExec(helper, 20, 20 * kTick + 5));
    records.record(300, cleanExec("/bin/sh", 30, 30 * kTick + 5));
  }

  // Start times follow from the pids (100 gives 10, 200 gives 20, 300 gives 30) and match the
  // planted ones; otherwise recordOf would find nothing. `exec` is a copy taken now, so later
  // changes to the records do not reach it.
  linuxhost::SocketOwner owner(pid_t pid) {
    linuxhost::SocketOwner owner;
    owner.pid = pid;
    owner.euid = 501;
    owner.startTime = pid / 10;
    owner.ppid = pid == 200 ? 100 : 1;
    owner.executablePath = pid == 100 ? mail : pid == 200 ? helper : "/bin/sh";
    owner.exec = records.recordOf(pid, owner.startTime);
    return owner;
  }
};

TEST(FlowSourceIdentitiesTest,
     KernelRecordOfTheExecDecidesAndAnUntrustedProgramFollowsOnlyItsStarter) {
  struct Case {
    const char* what;
    pid_t flowOf;
    std::function<void(ProcessesWithExecRecords&, linuxhost::SocketOwner&)> change;
    std::string signingIdentifier;
  };
  // Names Mail's process as the helper's starter, at the given image. Only the stored record
  // changes, so a case must read it into `owner.exec` again.
  const auto startedByMail = [](ProcessesWithExecRecords& p, std::uint64_t mailImage) {
    linuxhost::ExecRecord helper = p.records.recordOf(200, 20).value();
    helper.starter = linuxhost::ExecStarter{100, 10 * kTick, mailImage};
    p.records.record(200, helper);
  };
  const Case cases[] = {
      {"Mail, as the kernel ran it", 100, nullptr, "io.example.Mail"},
      {"a user's program that nobody started", 200, nullptr, ""},
      {"a user's program Mail started", 200,
       [&](ProcessesWithExecRecords& p, linuxhost::SocketOwner& owner) {
         // 100,000,005 is the exec time in Mail's own record, so the image that started the helper
         // is the one Mail runs now, and the helper takes Mail's identifier.
         startedByMail(p, 10 * kTick + 5);
         owner.exec = p.records.recordOf(200, 20);
       },
       "io.example.Mail"},
      {"a user's program forked before its parent executed Mail", 200,
       [&](ProcessesWithExecRecords& p, linuxhost::SocketOwner& owner) {
         // 100,000,001 comes before Mail's exec at 100,000,005: the same process started the
         // helper, but while it ran an earlier image, so Mail does not answer for it.
         startedByMail(p, 10 * kTick + 1);
         owner.exec = p.records.recordOf(200, 20);
       },
       ""},
      {"a user's program Mail started, Mail gone since its own flow", 200,
       [&](ProcessesWithExecRecords& p, linuxhost::SocketOwner& owner) {
         // Mail has to be identified while its record is still there. Once the record is forgotten
         // below, only what this flow left behind can link the helper to Mail.
         EXPECT_EQ(p.identities.identify(p.owner(100)).signingIdentifier, "io.example.Mail");
         startedByMail(p, 10 * kTick + 5);
         owner.exec = p.records.recordOf(200, 20);
         p.records.forget(100);
       },
       "io.example.Mail"},
      {"Mail, traced when it connected", 100,
       [](ProcessesWithExecRecords&, linuxhost::SocketOwner& owner) { owner.traced = true; }, ""},
      {"Mail with LD_PRELOAD at exec", 100,
       [](ProcessesWithExecRecords&, linuxhost::SocketOwner& owner) {
         // This sets the flag on the flow's own copy of the record; the stored one stays clean.
         owner.exec->image->ldPreload = true;
       },
       ""},
      {"Mail with LD_AUDIT at exec", 100,
       [](ProcessesWithExecRecords&, linuxhost::SocketOwner& owner) {
         owner.exec->image->ldAudit = true;
       },
       ""},
      {"Mail with an environment not read whole", 100,
       [](ProcessesWithExecRecords&, linuxhost::SocketOwner& owner) {
         owner.exec->image->environmentUnread = true;
       },
       ""},
      {"Mail executed in a user namespace", 100,
       [](ProcessesWithExecRecords&, linuxhost::SocketOwner& owner) {
         owner.exec->image->userNamespace = true;
       },
       ""},
      // A bind mount over Mail's path, or PR_SET_MM_MAP pointing the executable link at Mail:
      // the path names Mail, the kernel ran the user's file.
      {"the user's program at Mail's path", 200,
       [](ProcessesWithExecRecords& p, linuxhost::SocketOwner& owner) {
         owner.executablePath = p.mail;
       },
       ""},
      {"a \"#!\" script, by the path its exec was asked for", 300,
       [](ProcessesWithExecRecords& p, linuxhost::SocketOwner& owner) {
         owner.exec->image->ranAnotherFile = true;
         // The path is filed under the exec time of this very image, which is how the script is
         // found although the process shows /bin/sh.
         p.records.ask(300, owner.exec->image->execNs, p.script);
       },
       "io.example.Script"},
      {"a \"#!\" script whose file the capture did not see", 300,
       [](ProcessesWithExecRecords&, linuxhost::SocketOwner& owner) {
         owner.exec->image->ranAnotherFile = true;
       },
       ""},
      {"a \"#!\" script asked for by a relative path", 300,
       [](ProcessesWithExecRecords& p, linuxhost::SocketOwner& owner) {
         owner.exec->image->ranAnotherFile = true;
         // The same script without its leading directory. A relative path does not say which
         // folder it starts from, so it names no file for certain and the identifier stays empty.
         p.records.ask(300, owner.exec->image->execNs, "Script.app/Contents/MacOS/Script");
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, because `identities` keeps what earlier flows taught it. The
    // previous one is destroyed first, which matters as both use the same helper path.
    ProcessesWithExecRecords p;
    ASSERT_TRUE(p.planted);
    p.recordAll();
    linuxhost::SocketOwner owner = p.owner(c.flowOf);
    // The change comes after the owner is made, so it can alter the owner's copy, the records or
    // both. A null function leaves the case as recorded.
    if (c.change) c.change(p, owner);
    EXPECT_EQ(p.identities.identify(owner).signingIdentifier, c.signingIdentifier) << c.what;
  }
}

// The process lookups report as parent only the process that started the child while running
// the image it runs now.
TEST(FlowSourceIdentitiesTest, ParentIsTheStarterWhileItRunsTheImageThatStartedTheChild) {
  // The first value is the exec time in Mail's record, the second an earlier image of the same
  // process; they give parent 100 and parent 0.
  for (const std::uint64_t mailImage : {10 * kTick + 5, 10 * kTick + 1}) {
    ProcessesWithExecRecords p;
    ASSERT_TRUE(p.planted);
    p.recordAll();
    linuxhost::ExecRecord helper = p.records.recordOf(200, 20).value();
    helper.starter = linuxhost::ExecStarter{100, 10 * kTick, mailImage};
    p.records.record(200, helper);
    const pid_t expected = mailImage == 10 * kTick + 5 ? 100 : 0;
    EXPECT_EQ(p.identities.verifiedParent(200, 20), expected);
    (void)p.identities.identify(p.owner(200));
    // The planted stat line names 100 as parent in both rounds. A lookup of 0 in the second
    // therefore shows that the verified parent, stored by identify, is reported instead of the one
    // in /proc.
    EXPECT_EQ(lookUp(p.processes, 200).parent, static_cast<std::uint32_t>(expected));
  }
}

}  // namespace
