// Which application a program is, from the sources a local user cannot forge, over trees of the
// test's own mounted where the system keeps them (in a mount namespace of the test's thread).
#include "process/ApplicationResolver.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "process/PackagedApplications.h"
#include "support/InfoPlists.h"
#include "support/MountNamespaceThread.h"
#include "support/PeerUsers.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::writeBytes;

// Plants a stub that counts as a program by its path, owner and mode; these tests look it up and
// do not run it. The mode is set by a separate chmod because chmod, unlike the mode given at file
// creation, is not cut down by the umask, so 0757 really leaves the file writable by others. False
// means that either step failed.
bool program(const std::string& path, mode_t mode = 0755) {
  return writeBytes(path, "#!/bin/sh\n") && ::chmod(path.c_str(), mode) == 0;
}

// The second group carries an Exec of its own, so a reader that ran on past the main group would
// end up with "other" instead of the program under test. The " %u" field code is appended to
// whatever command the caller gives.
bool desktopFile(const std::string& path, const std::string& name, const std::string& exec) {
  return writeBytes(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                              " %u\n[Desktop Action new]\nExec=other\n");
}

// What one case must yield, compared field by field. An empty optional is a demand too: the
// identity must then carry no identifier or no name.
struct Expected {
  linuxhost::IdentitySource source;
  std::optional<std::string> identifier;
  std::optional<std::string> displayName;
};

// Flattens an identity into one line so that whole sequences can be compared as strings. Only the
// last check is shown, as its path, a space and its failure; a check without a failure therefore
// ends in "tool ]", with the space kept.
std::string describe(const linuxhost::ApplicationIdentity& identity) {
  std::string text = std::string(linuxhost::nameOf(identity.source)) + " " +
                     identity.identifier.value_or("(none)") + " " +
                     identity.displayName.value_or("(no name)");
  if (!identity.checks.empty()) {
    text += " [" + identity.checks.back().path + " " + identity.checks.back().failure + "]";
  }
  return text;
}

// The system's application folders, the Flatpak installation and /usr/local are tmpfs of the
// thread's own, filled by the cases; a user is "nobody".
int mountTrees() {
  // The mounts hide whatever the machine has at these places, so the cases see only planted files.
  // The mode matters: the root of a tmpfs is 1777 by default, and a folder anyone may write would
  // make the programs below it untrusted.
  for (const char* where : {"/usr/share/applications", "/var/lib", "/usr/local"}) {
    if (::mount("tmpfs", where, "tmpfs", 0, "mode=0755") != 0) return 3;
  }
  return 0;
}

// Runs every case through one resolver over one planted tree. Most impostors sit beside the
// genuine program they imitate, so a case differs from its counterpart in a single respect, such
// as an owner, a mode bit or a fact about the exec.
TEST(ApplicationResolverTest, EachSourceNamesItsProgramsAndNoImpostorGetsTheirNames) {
  ASSERT_EQ(::geteuid(), 0u) << "the trees are root's and a user's";
  struct Case {
    const char* what;
    std::string executable;
    // How the kernel ran it: the file itself, cleanly, unless changed here.
    std::function<void(linuxhost::ExecFacts&)> exec;
    Expected expected;
  };
  // Mismatches are collected here and compared after the namespace is left, so one run reports
  // every wrong case and not just the first.
  std::vector<std::string> failures;
  const forkgate_test::MountNamespaceOutcome outcome =
      forkgate_test::runInOwnMountNamespace(mountTrees, [&](const forkgate_test::Reporter&) {
        const std::string apps = "/usr/share/applications";
        const std::string firefox = "/usr/local/lib/firefox/firefox";
        const std::string flatpak = "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files";
        // The user's home lies under /usr/local to stay within the mounted trees. Below, the home
        // folder and its firefox are handed to the user while bin/com.example.mail remains root's,
        // so that program can only be refused for the folder above it.
        const std::string home = "/usr/local/home/eve";
        const std::string mailApp = "/usr/local/Apps/Mail.app";
        // The chain stops at the first step that fails. Owners and modes are changed after the
        // files concerned exist. Chat and Chat 2 both start /usr/bin/flatpak, so the launcher
        // cannot tell them apart; the expected name "Chat" has to come through the ID in the
        // program's path.
        const bool planted =
            program(firefox) &&
            desktopFile(apps + "/org.mozilla.firefox.desktop", "Firefox",
                        "env MOZ_X=1 " + firefox) &&
            program("/usr/local/bin/thunderbird") &&
            desktopFile(apps + "/kde/thunderbird.desktop", "Thunderbird", "thunderbird") &&
            program(flatpak + "/bin/chat") &&
            desktopFile(apps + "/org.example.Chat.desktop", "Chat",
                        "/usr/bin/flatpak run org.example.Chat") &&
            desktopFile(apps + "/org.example.Chat2.desktop", "Chat 2", "/usr/bin/flatpak run x") &&
            program("/usr/local/bin/com.example.mail") && program("/usr/local/bin/tool") &&
            writeBytes(mailApp + "/Contents/Info.plist",
                       forkgate_test::identifierPlist(forkgate_test::PlistFormat::xml,
                                                      "com.example.mail")) &&
            program(mailApp + "/Contents/MacOS/Mail") &&
            program(mailApp + "/Contents/Helpers/writable", 0757) &&
            program(home + "/bin/com.example.mail") && program(home + "/bin/firefox") &&
            desktopFile(home + "/.local/share/applications/org.mozilla.firefox.desktop", "Firefox",
                        home + "/bin/firefox") &&
            program("/usr/local/open/bin/tool") && ::chmod("/usr/local/open", 0777) == 0 &&
            ::chown(home.c_str(), forkgate_test::kOtherUid, 0) == 0 &&
            ::chown((home + "/bin/firefox").c_str(), forkgate_test::kOtherUid, 0) == 0 &&
            program("/usr/local/bin/eves") &&
            desktopFile(apps + "/eves.desktop", "Eve's", "/usr/local/bin/eves") &&
            ::chown((apps + "/eves.desktop").c_str(), forkgate_test::kOtherUid, 0) == 0;
        // A code other than 0 reaches the assertion on the outcome after the run; 4 stands for
        // planting, as 3 does for mounting.
        if (!planted) return 4;
        linuxhost::LinuxBundleReader bundles;
        linuxhost::DesktopEntryIndex index;
        linuxhost::ApplicationResolver resolver(bundles, index);
        // Builds a change that adds one refusal to the facts. The path in it is only text for the
        // record, and no such process is looked up. The cases using it take programs that are
        // otherwise named, so the refusal alone must turn them untrusted.
        const auto ld = [](const char* variable) {
          return [variable](linuxhost::ExecFacts& facts) {
            facts.refusals.push_back({"/proc/9/environ", std::string("holds ") + variable});
          };
        };
        // Needs facts that already hold an inode, which is why the loop fills them from stat
        // before applying the change. One more than the real number is enough to make the file
        // that ran differ from the file now at the path.
        const auto otherFile = [](linuxhost::ExecFacts& facts) { facts.inode = *facts.inode + 1; };
        using Source = linuxhost::IdentitySource;
        // The subfolder case shows how an ID is formed: kde/thunderbird.desktop becomes
        // "kde-thunderbird", with the slash turned into a dash. Eve's desktop file shows the
        // milder outcome: the entry is ignored, but the program and its folders are root's, so it
        // keeps its path as identifier instead of becoming untrusted.
        const Case cases[] = {
            {"a desktop entry's program",
             firefox,
             {},
             {Source::desktopEntry, "org.mozilla.firefox", "Firefox"}},
            {"a desktop entry in a subfolder, by PATH",
             "/usr/local/bin/thunderbird",
             {},
             {Source::desktopEntry, "kde-thunderbird", "Thunderbird"}},
            {"a Flatpak application",
             flatpak + "/bin/chat",
             {},
             {Source::flatpak, "org.example.Chat", "Chat"}},
            {"a root program by path",
             "/usr/local/bin/tool",
             {},
             {Source::path, "/usr/local/bin/tool", {}}},
            {"a bundle",
             mailApp + "/Contents/MacOS/Mail",
             {},
             {Source::bundle, "com.example.mail", {}}},
            {"a root program named like an identifier",
             "/usr/local/bin/com.example.mail",
             {},
             {Source::path, "/usr/local/bin/com.example.mail", {}}},
            {"a user's program named like an identifier",
             home + "/bin/com.example.mail",
             {},
             {Source::untrusted, {}, {}}},
            {"a copy of a desktop program in a user's folder, with the user's desktop file",
             home + "/bin/firefox",
             {},
             {Source::untrusted, {}, {}}},
            {"a desktop file of a user in the system folder",
             "/usr/local/bin/eves",
             {},
             {Source::path, "/usr/local/bin/eves", {}}},
            {"a folder anyone may write in the chain",
             "/usr/local/open/bin/tool",
             {},
             {Source::untrusted, {}, {}}},
            {"a writable program inside a root bundle",
             mailApp + "/Contents/Helpers/writable",
             {},
             {Source::untrusted, {}, {}}},
            {"LD_PRELOAD at exec", firefox, ld("LD_PRELOAD"), {Source::untrusted, {}, {}}},
            {"LD_AUDIT at exec",
             mailApp + "/Contents/MacOS/Mail",
             ld("LD_AUDIT"),
             {Source::untrusted, {}, {}}},
            {"another file at the path in the process's view (a bind mount)",
             firefox,
             otherFile,
             {Source::untrusted, {}, {}}},
        };
        for (const Case& c : cases) {
          // Fresh for each case, so a refusal or a changed inode does not carry over into the next
          // one.
          linuxhost::ExecFacts facts;
          struct stat status {};
          if (::stat(c.executable.c_str(), &status) == 0) {
            facts.device = status.st_dev;
            facts.inode = status.st_ino;
          }
          if (c.exec) c.exec(facts);
          const linuxhost::ApplicationIdentity identity = resolver.identifyRun(c.executable, facts);
          // Matching names are not enough: an identity marked transient fails the case as well.
          if (identity.source != c.expected.source ||
              identity.identifier != c.expected.identifier ||
              identity.displayName != c.expected.displayName || identity.transient) {
            failures.push_back(std::string(c.what) + ": " + describe(identity));
          }
        }
        return 0;
      });
  // Comes before the check of the code, so a machine that cannot give the thread a mount namespace
  // skips the test instead of failing it.
  if (outcome.code == forkgate_test::kNoMountPrivilege) GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// A program once judged is not walked again while nothing on its way changed; any change of a
// folder's mode on the way, or of the desktop entries, is seen at the next look.
TEST(ApplicationResolverTest, KnownProgramIsJudgedAgainOnceItsChainOrTheDesktopEntriesChange) {
  // Five looks at one program with a change between some of them; the sequence of answers is the
  // result.
  ASSERT_EQ(::geteuid(), 0u) << "the trees are root's";
  std::vector<std::string> seen;
  const forkgate_test::MountNamespaceOutcome outcome =
      forkgate_test::runInOwnMountNamespace(mountTrees, [&](const forkgate_test::Reporter&) {
        if (!program("/usr/local/bin/tool")) return 4;
        linuxhost::LinuxBundleReader bundles;
        linuxhost::DesktopEntryIndex index;
        linuxhost::ApplicationResolver resolver(bundles, index);
        // Every look goes through the same resolver and index, so anything they remember from an
        // earlier look is still in play.
        const auto look = [&] {
          seen.push_back(describe(resolver.identifyFile("/usr/local/bin/tool")));
        };
        look();
        look();
        // The folder changes and the program does not: its inode, mode and content stay as they
        // were. An answer remembered for the file alone would wrongly stay "path" here.
        if (::chmod("/usr/local/bin", 0777) != 0) return 5;
        look();
        // Restoring the mode must bring the old answer back, so a refusal may not stick either.
        if (::chmod("/usr/local/bin", 0755) != 0) return 5;
        look();
        // Now the chain is left alone and only the application folder gains a file, which must
        // move the program from its path to the new entry.
        if (!desktopFile("/usr/share/applications/tool.desktop", "Tool", "/usr/local/bin/tool")) {
          return 6;
        }
        look();
        return 0;
      });
  if (outcome.code == forkgate_test::kNoMountPrivilege) GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(outcome.code, 0);
  // The space before the closing bracket is the empty failure of the last check, as describe
  // writes it.
  const std::string path = "path /usr/local/bin/tool (no name) [/usr/local/bin/tool ]";
  EXPECT_EQ(seen, (std::vector<std::string>{
                      path, path,
                      "untrusted (none) (no name) [/usr/local/bin is writable by group or others]",
                      path, "desktop-entry tool Tool [/usr/local/bin/tool ]"}));
}

// An entry whose program is a launcher or an interpreter names no program: every user's process
// that runs it (every shell script) would take the entry's route. Each program here is named by
// that one entry alone.
TEST(DesktopEntryIndexTest, LaunchersAndInterpretersAreNamedByNoEntry) {
  // Plants one entry per case, then asks the index in both directions: from program to entry,
  // where launchers must yield nothing, and from ID to entry, where all must be found.
  ASSERT_EQ(::geteuid(), 0u) << "the trees are root's";
  std::vector<std::string> seen;
  const forkgate_test::MountNamespaceOutcome outcome =
      forkgate_test::runInOwnMountNamespace(mountTrees, [&](const forkgate_test::Reporter&) {
        const std::string bin = "/usr/local/bin";
        const std::string apps = "/usr/share/applications";
        // The id serves as the desktop file's base name and as its Name.
        struct Case {
          const char* id;
          std::string exec;
          std::string program;  // the file looked up
        };
        // The middle cases guard against judging by the written name: "python3" and "shell" are
        // links whose targets, python3.11 and dash, are the files looked up. The last ones guard
        // against refusing too much: env and its assignments are stepped over to reach tool, and
        // python-tool merely begins like an interpreter.
        const Case cases[] = {
            {"sh", "sh -c \"exec " + bin + "/tool\"", bin + "/sh"},
            {"bash", "bash -c \"" + bin + "/tool --x\"", bin + "/bash"},
            {"env-zsh", "env FOO=1 zsh -c " + bin + "/tool", bin + "/zsh"},
            {"flatpak", "/usr/local/bin/flatpak run org.example.X", bin + "/flatpak"},
            {"python", "python3 /usr/local/share/x.py", bin + "/python3.11"},
            {"perl", bin + "/perl5.36.0 x.pl", bin + "/perl5.36.0"},
            {"linked-shell", bin + "/shell -c x", bin + "/dash"},
            {"gtk-launch", "gtk-launch firefox", bin + "/gtk-launch"},
            {"env-tool", "env FOO=1 BAR=2 " + bin + "/tool", bin + "/tool"},
            {"firefox", "/usr/local/lib/firefox/firefox", "/usr/local/lib/firefox/firefox"},
            {"python-tool", bin + "/python-tool", bin + "/python-tool"},
        };
        for (const char* name : {"sh", "bash", "zsh", "flatpak", "python3.11", "perl5.36.0", "dash",
                                 "gtk-launch", "tool", "python-tool"}) {
          if (!program(bin + "/" + name)) return 4;
        }
        // The link targets are relative, so python3 leads to python3.11 in the same folder.
        if (::symlink("python3.11", (bin + "/python3").c_str()) != 0 ||
            ::symlink("dash", (bin + "/shell").c_str()) != 0 ||
            !program("/usr/local/lib/firefox/firefox")) {
          return 4;
        }
        for (const Case& c : cases) {
          if (!desktopFile(apps + "/" + c.id + ".desktop", c.id, c.exec)) return 5;
        }
        linuxhost::DesktopEntryIndex::Options options;
        // Bare names such as "sh" and "python3" are thereby found among the stubs and not among
        // the machine's own programs. No env is planted there, so the entries starting with env
        // must work without it being found.
        options.searchPath = {bin};
        linuxhost::DesktopEntryIndex index(options);
        for (const Case& c : cases) {
          const std::optional<linuxhost::DesktopEntry> entry = index.entryForProgram(c.program);
          seen.push_back(std::string(c.id) + " " + (entry ? entry->id : "(none)"));
          // Still known by its ID, for the name it gives an application found otherwise.
          if (!index.entryWithId(c.id)) seen.push_back(std::string(c.id) + " has no entry");
        }
        return 0;
      });
  if (outcome.code == forkgate_test::kNoMountPrivilege) GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(outcome.code, 0);
  // Eight programs without an entry, then three with their own. An ID that could not be found
  // would add a line and break the comparison.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "sh (none)", "bash (none)", "env-zsh (none)", "flatpak (none)",
                      "python (none)", "perl (none)", "linked-shell (none)", "gtk-launch (none)",
                      "env-tool env-tool", "firefox firefox", "python-tool python-tool"}));
}

// Nothing is mounted or planted, so the answers rest on the shape of the path alone.
TEST(PackagedApplicationsTest, FlatpakAndSnapPathsNameTheirApplications) {
  EXPECT_EQ(linuxhost::flatpakApplicationIdOf(
                "/var/lib/flatpak/app/org.mozilla.firefox/x86_64/stable/1a2b/files/lib/firefox"),
            "org.mozilla.firefox");
  // The path ends before the branch, the commit and the files folder, so it is no program of the
  // application.
  EXPECT_EQ(linuxhost::flatpakApplicationIdOf("/var/lib/flatpak/app/org.mozilla.firefox/x86_64"),
            std::nullopt);
  // The layout is complete here, but "firefox" has no dots and so is not an application ID.
  EXPECT_EQ(linuxhost::flatpakApplicationIdOf("/var/lib/flatpak/app/firefox/x/y/z/files/f"),
            std::nullopt);
  // A parent reference in the ID's place must not be taken for a name.
  EXPECT_EQ(linuxhost::flatpakApplicationIdOf("/var/lib/flatpak/app/../x/y/z/files/f"),
            std::nullopt);
  EXPECT_EQ(linuxhost::snapIdentifierOf("/snap/firefox/4173/usr/lib/firefox/firefox"),
            "snap.firefox");
  // A revision may also be an x and a number, as snapd gives to locally installed snaps.
  EXPECT_EQ(linuxhost::snapIdentifierOf("/snap/hello-world/x2/bin/echo"), "snap.hello-world");
  // "current" stands where a revision belongs but is not one, and no file follows it.
  EXPECT_EQ(linuxhost::snapIdentifierOf("/snap/firefox/current"), std::nullopt);
  EXPECT_EQ(linuxhost::snapIdentifierOf("/snap/Fire.fox/12/bin/x"), std::nullopt);
  // Read by position, "bin" would be the snap and "firefox" its revision; the latter has no
  // revision's form, so the path names no snap.
  EXPECT_EQ(linuxhost::snapIdentifierOf("/snap/bin/firefox"), std::nullopt);
}

}  // namespace
