/*
 * Nearly every test here runs forkgatectl as a process of its own through `ctl` or `CtlProcess`,
 * against a rules file in the test's directory, and compares its exit code, its output and the
 * JSON left on disk. One test calls `updateRulesFile` in the test process instead, because it has
 * to look inside the edit. `environment` decides which files and bus a run uses, and the optional
 * user ID decides who runs it. A change exits with 0 only when its signal could be sent, so a test
 * that expects 0 from a change calls `startBus` first. The tests give files to other users, so
 * they have to run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "RulesFile.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "ctl/CtlFixture.h"

namespace {

using forkgate_test::CtlFixture;
using forkgate_test::CtlProcess;
using forkgate_test::CtlResult;
using forkgate_test::kHostUid;
using forkgate_test::kOtherUid;
using nlohmann::json;

using RulesCommandsTest = CtlFixture;

// A key forkgatectl does not know, which every change must carry over.
const json hostAppKey = {{"version", 3}};

// One command and its effect: the document is put in place, the command is run, and the whole
// document afterwards is compared, so a key that was added or lost fails the case as surely as a
// wrong value.
struct ChangeCase {
  const char* name;
  json before;  // null: no file
  std::vector<std::string> command;
  // Compared as parsed JSON: key order and spacing do not count, but the order inside
  // "blockedApps" does.
  json after;
  std::string said;
};

TEST_F(RulesCommandsTest, EachChangeRewritesTheFileAndKeepsWhatItDoesNotKnow) {
  // In these brace lists nlohmann/json makes an object when every element is a pair that starts
  // with a string, and an array otherwise: {{"com.example.app", "vpn"}} is an object,
  // {"com.example.app"} an array of one. Empty values have to be spelled json::object() or
  // json::array(), since {} alone would be null.
  const ChangeCase cases[] = {
      {"first rule makes the file",
       nullptr,
       {"rule", "set", "com.example.app", "direct"},
       {{"rules", {{"com.example.app", "direct"}}}},
       "rule com.example.app -> direct\n"},
      {"vpn rule adds no blocked set",
       {{"rules", json::object()}, {"hostApp", hostAppKey}},
       {"rule", "set", "com.example.app", "vpn"},
       {{"rules", {{"com.example.app", "vpn"}}}, {"hostApp", hostAppKey}},
       "rule com.example.app -> vpn\n"},
      {"block rule blocks",
       {{"rules", json::object()}, {"hostApp", hostAppKey}},
       {"rule", "set", "com.example.app", "block"},
       {{"rules", {{"com.example.app", "block"}}},
        {"hostApp", hostAppKey},
        {"blockedApps", {"com.example.app"}}},
       "rule com.example.app -> block\n"},
      {"direct rule unblocks",
       {{"rules", {{"com.example.app", "block"}}},
        {"blockedApps", {"com.other.app", "com.example.app"}}},
       {"rule", "set", "com.example.app", "direct"},
       {{"rules", {{"com.example.app", "direct"}}}, {"blockedApps", {"com.other.app"}}},
       "rule com.example.app -> direct\n"},
      {"rm drops rule and block",
       {{"rules", {{"com.example.app", "direct"}, {"com.other.app", "vpn"}}},
        {"blockedApps", {"com.example.app"}},
        {"hostApp", hostAppKey}},
       {"rule", "rm", "com.example.app"},
       {{"rules", {{"com.other.app", "vpn"}}},
        {"blockedApps", json::array()},
        {"hostApp", hostAppKey}},
       "rule com.example.app removed\n"},
      {"default",
       {{"rules", json::object()}, {"defaultAction", "vpn"}},
       {"default", "direct"},
       {{"rules", json::object()}, {"defaultAction", "direct"}},
       "default -> direct\n"},
      {"block keeps the rule",
       {{"rules", {{"com.example.app", "direct"}}}},
       {"block", "com.example.app"},
       {{"rules", {{"com.example.app", "direct"}}}, {"blockedApps", {"com.example.app"}}},
       "com.example.app blocked\n"},
      {"unblock drops a block rule",
       {{"rules", {{"com.example.app", "block"}, {"com.other.app", "direct"}}},
        {"blockedApps", {"com.example.app"}}},
       {"unblock", "com.example.app"},
       {{"rules", {{"com.other.app", "direct"}}}, {"blockedApps", json::array()}},
       "com.example.app unblocked\n"},
      {"vpn fallback",
       {{"rules", json::object()}},
       {"fallback", "vpn", "block"},
       {{"rules", json::object()}, {"vpnFallback", "block"}},
       "vpn fallback -> block\n"},
      {"direct fallback",
       {{"rules", json::object()}, {"directFallback", "block"}},
       {"fallback", "direct", "vpn"},
       {{"rules", json::object()}, {"directFallback", "vpn"}},
       "direct fallback -> vpn\n"},
      {"vpn down",
       {{"rules", json::object()}, {"hostApp", hostAppKey}},
       {"vpn", "down"},
       {{"rules", json::object()}, {"hostApp", hostAppKey}, {"vpnConnected", false}},
       "VPN down\n"},
      {"vpn up",
       {{"rules", json::object()}, {"vpnConnected", false}},
       {"vpn", "up"},
       {{"rules", json::object()}, {"vpnConnected", true}},
       "VPN up\n"},
  };
  // The cases show how rules and the blocked set are kept in step. A "block" rule also enters the
  // application in "blockedApps" and a "direct" rule takes it out: ["com.other.app",
  // "com.example.app"] becomes ["com.other.app"]. `block` leaves an existing "direct" rule alone,
  // but `unblock` drops a "block" rule, which would otherwise go on blocking. An emptied set stays
  // as [], and a change that blocks nothing adds no such key.
  for (const ChangeCase& change : cases) {
    SCOPED_TRACE(change.name);
    // Each case starts from its own document. Without this, the file of the case before would
    // still be there for a case whose `before` is null.
    std::filesystem::remove(rulesPath());
    if (!change.before.is_null()) writeRules(change.before.dump());
    const CtlResult result = ctl(change.command);
    // Sent to a bus that is not there: the file is written all the same, and the run says so.
    EXPECT_EQ(result.exitCode, 5) << result.err;
    // A run whose signal failed prints nothing on standard output, although it has changed the
    // file.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(rulesDocument(), change.after);
    struct stat facts {};
    ASSERT_EQ(::stat(rulesPath().c_str(), &facts), 0);
    // The mask drops the file type and keeps the permission and special bits. 0644 lets every user
    // read the file and only its owner write it; a file that group or others can write is refused
    // by later runs.
    EXPECT_EQ(facts.st_mode & 07777, 0644u);
  }
}

// Three runs lead to two signals: setting the same rule a second time changes nothing, still
// succeeds, and says "(unchanged)".
TEST_F(RulesCommandsTest, ASignalFollowsEveryChangeAndNoneAnUnchangedFile) {
  startBus();
  // A fatal failure or skip in GoogleTest leaves only the function it occurs in, so the test has
  // to stop by itself when `startBus` has left no bus. Without one, each change below would exit
  // with 5 instead of 0.
  if (!bus) return;
  const CtlResult first = ctl({"rule", "set", "com.example.app", "direct"});
  EXPECT_EQ(first, (CtlResult{0, "rule com.example.app -> direct\n", ""}));
  ASSERT_TRUE(signals.waitFor(1));

  const CtlResult again = ctl({"rule", "set", "com.example.app", "direct"});
  EXPECT_EQ(again, (CtlResult{0, "rule com.example.app -> direct (unchanged)\n", ""}));
  const CtlResult block = ctl({"block", "com.other.app"});
  EXPECT_EQ(block, (CtlResult{0, "com.other.app blocked\n", ""}));
  // The bus delivers the signals in the order it took them: the second is the block's.
  ASSERT_TRUE(signals.waitFor(2));
  EXPECT_EQ(signals.count(), 2);
}

TEST_F(RulesCommandsTest, WithoutTheBusTheFileChangesAndTheRunSaysItWasNotSignalled) {
  const CtlResult result = ctl({"default", "direct"});
  EXPECT_EQ(result.exitCode, 5);
  // The message has to name the file, the bus address and the system's reason, and say when the
  // change will take effect, because the change itself is kept.
  EXPECT_EQ(result.err, "forkgatectl: the rules file " + rulesPath() +
                            " changed, but the rules-changed signal could not be sent on "
                            "unix:path=" +
                            (directory / "no-bus") +
                            " (No such file or directory); the extension reads the file at its "
                            "next signal or start\n");
  // The empty "rules" object belongs to the result: a document whose "rules" member is not an
  // object is refused as no rules file, so a file holding "defaultAction" alone could not be read
  // back.
  EXPECT_EQ(rulesDocument(), (json{{"rules", json::object()}, {"defaultAction", "direct"}}));
}

struct BadInputCase {
  const char* name;
  // Raw bytes rather than JSON, because some cases need content that does not parse, and because
  // the file is compared byte for byte afterwards.
  std::optional<std::string> before;  // the rules file's bytes; none: no file
  std::vector<std::string> command;
  int exitCode;
  std::string err;  // after the path of the rules file, where it is named
};

// Exit code 2 stands for a command that cannot be carried out as written, 3 for a rules file that
// cannot be built on. The last three cases pair a well-formed command with a bad file, the others
// a readable or absent file with a bad command.
TEST_F(RulesCommandsTest, BadInputIsRefusedAndLeavesTheFileAsItWas) {
  const std::string valid = R"({"rules": {"com.example.app": "direct"}})";
  const std::string file = "forkgatectl: rules file " + rulesPath() + ": ";
  // The two fallbacks take different words: "vpn" accepts block or allow, "direct" accepts block
  // or vpn. Each is therefore tried with the word that only the other one knows. The application
  // names likewise fail in two ways: some could be the name of an installed application but match
  // none, while an empty name or a path with ".." is turned down for its form.
  const BadInputCase cases[] = {
      {"unknown decision",
       valid,
       {"rule", "set", "com.example.app", "fast"},
       2,
       "forkgatectl: unknown decision \"fast\" (one of vpn, direct, block)\n"},
      {"a word no installed application is called",
       valid,
       {"rule", "set", "example", "vpn"},
       2,
       "forkgatectl: no installed application is called \"example\" (by name, desktop file ID "
       "or program name; forkgatectl apps --installed lists them), and it is no identifier\n"},
      {"doubled dot",
       valid,
       {"block", "com..example"},
       2,
       "forkgatectl: no installed application is called \"com..example\" (by name, desktop "
       "file ID or program name; forkgatectl apps --installed lists them), and it is no "
       "identifier\n"},
      {"relative path",
       std::nullopt,
       {"rule", "rm", "com.example/../x"},
       2,
       "forkgatectl: no installed application is called \"com.example/../x\" (by name, "
       "desktop file ID or program name; forkgatectl apps --installed lists them), and it is no "
       "identifier\n"},
      {"a path with dot components",
       valid,
       {"rule", "set", "/usr/bin/../bin/curl", "direct"},
       2,
       "forkgatectl: \"/usr/bin/../bin/curl\" is no application: give an identifier "
       "(com.example.app, firefox-esr, snap.NAME, /usr/bin/curl) or an installed application's "
       "name\n"},
      {"an empty application",
       valid,
       {"block", ""},
       2,
       "forkgatectl: \"\" is no application: give an identifier (com.example.app, firefox-esr, "
       "snap.NAME, /usr/bin/curl) or an installed application's name\n"},
      {"a name no application has",
       valid,
       {"rule", "set", "untrusted:mail", "direct"},
       2,
       "forkgatectl: no installed application is called \"untrusted:mail\" (by name, desktop file "
       "ID or program name; forkgatectl apps --installed lists them), and it is no identifier\n"},
      {"a name no application has, not in the file",
       valid,
       {"unblock", "untrusted:mail"},
       2,
       "forkgatectl: no installed application is called \"untrusted:mail\" (by name, desktop file "
       "ID or program name; forkgatectl apps --installed lists them), and it is no identifier\n"},
      {"block is no default",
       valid,
       {"default", "block"},
       2,
       "forkgatectl: unknown default decision \"block\" (one of vpn, direct)\n"},
      {"vpn fallback",
       valid,
       {"fallback", "vpn", "vpn"},
       2,
       "forkgatectl: unknown VPN fallback \"vpn\" (one of block, allow)\n"},
      {"direct fallback",
       valid,
       {"fallback", "direct", "allow"},
       2,
       "forkgatectl: unknown direct fallback \"allow\" (one of block, vpn)\n"},
      {"unknown fallback",
       valid,
       {"fallback", "udp", "block"},
       2,
       "forkgatectl: unknown fallback \"udp\" (vpn or direct)\n"},
      {"missing decision",
       valid,
       {"rule", "set", "com.example.app"},
       2,
       "forkgatectl: usage: forkgatectl rule set APP vpn|direct|block | rule rm APP\n"},
      {"vpn state",
       valid,
       {"vpn", "sideways"},
       2,
       "forkgatectl: usage: forkgatectl vpn up|down | vpn watch IFACE\n"},
      {"unknown command",
       valid,
       {"frobnicate"},
       2,
       "forkgatectl: unknown command \"frobnicate\" (forkgatectl --help lists the commands)\n"},
      {"unknown option",
       valid,
       {"rules", "--colour"},
       2,
       "forkgatectl: unknown option --colour (forkgatectl --help lists the options)\n"},
      {"log option elsewhere",
       valid,
       {"block", "com.a.b", "--follow"},
       2,
       "forkgatectl: --app, --route, --since and --follow are options of forkgatectl log only\n"},
      {"not JSON",
       std::string("{\"rules\": {"),
       {"block", "com.example.app"},
       3,
       file + "not a rules file: it must be a JSON object whose \"rules\" member is an object "
              "of strings\n"},
      {"rules not strings",
       std::string(R"({"rules": {"com.example.app": 1}})"),
       {"default", "vpn"},
       3,
       file + "not a rules file: it must be a JSON object whose \"rules\" member is an object "
              "of strings\n"},
      {"blocked set not an array",
       std::string(R"({"rules": {}, "blockedApps": "x"})"),
       {"block", "com.example.app"},
       3,
       file + "its \"blockedApps\" member is not an array of strings (the extension ignores it); "
              "correct or remove it first\n"},
  };
  for (const BadInputCase& bad : cases) {
    SCOPED_TRACE(bad.name);
    std::filesystem::remove(rulesPath());
    if (bad.before) writeRules(*bad.before);
    const CtlResult result = ctl(bad.command);
    // The whole result is compared, so a refused command must also leave standard output empty.
    EXPECT_EQ(result, (CtlResult{bad.exitCode, "", bad.err}));
    if (bad.before) {
      // Comparing bytes instead of parsed JSON also catches a file that was written again with the
      // same content but other spacing.
      EXPECT_EQ(forkgate_test::readBytes(rulesPath()), *bad.before);
    } else {
      // A refused command must not leave a new file behind where there was none.
      EXPECT_FALSE(std::filesystem::exists(rulesPath()));
    }
  }
}

TEST_F(RulesCommandsTest, AFileTheExtensionWouldNotTrustOrReadIsNotBuiltOn) {
  const std::string valid = R"({"rules": {"com.example.app": "direct"}})";
  const std::string file = "forkgatectl: rules file " + rulesPath() + ": ";

  writeRules(valid);
  // chmod sets the mode exactly, whereas a mode given when the file is made would be reduced by
  // the umask.
  ASSERT_EQ(::chmod(rulesPath().c_str(), 0666), 0);
  EXPECT_EQ(
      ctl({"block", "com.example.app"}),
      (CtlResult{3, "", file + "the extension does not trust it: writable by group or others\n"}));
  // Listing the rules is refused as well as changing them: a table made from a file that the
  // extension ignores would show rules that are not in force.
  EXPECT_EQ(
      ctl({"rules"}),
      (CtlResult{3, "", file + "the extension does not trust it: writable by group or others\n"}));

  writeRules(valid);
  // The owner matters apart from the mode: the owner of a file can change its content, or its
  // mode, at any time.
  ASSERT_EQ(::chown(rulesPath().c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(ctl({"block", "com.example.app"}),
            (CtlResult{3, "", file + "the extension does not trust it: owned by uid 65534\n"}));
  EXPECT_EQ(forkgate_test::readBytes(rulesPath()), valid);

  // The regular file has to go first, since create_symlink fails when the name is already taken.
  std::filesystem::remove(rulesPath());
  ASSERT_TRUE(forkgate_test::writeBytes(directory / "elsewhere.json", valid));
  std::filesystem::create_symlink(directory / "elsewhere.json", rulesPath());
  EXPECT_EQ(ctl({"block", "com.example.app"}),
            (CtlResult{3, "", file + "is a symbolic link, which the extension does not follow\n"}));
  // Both ends are checked. Replacing the file by a rename would have put a regular file where the
  // link was, and writing through the link would have changed its target.
  EXPECT_TRUE(std::filesystem::is_symlink(rulesPath()));
  EXPECT_EQ(forkgate_test::readBytes(directory / "elsewhere.json"), valid);

  // Readable by root alone: the host user cannot build on it.
  std::filesystem::remove(rulesPath());
  writeRules(valid);
  // The file was written by root, so with 0600 the host user cannot open it. The command then
  // reports the system's reason and must not take the unreadable file for a missing one, which
  // would lose the rules in it.
  ASSERT_EQ(::chmod(rulesPath().c_str(), 0600), 0);
  EXPECT_EQ(ctl({"block", "com.example.app"}, kHostUid),
            (CtlResult{3, "", file + "Permission denied\n"}));
  EXPECT_EQ(forkgate_test::readBytes(rulesPath()), valid);
}

// Two separate limits are tested. The host user is allowed to change rules but may be stopped by
// the folder, with exit code 9; any other user is turned away for who they are, with 4, even
// though the file is in order.
TEST_F(RulesCommandsTest, OnlyRootAndTheHostUserMayChangeRules) {
  writeRules(R"({"rules": {}})");
  // In the sticky folder the host user cannot replace root's file: root's first change hands
  // it over.
  EXPECT_EQ(ctl({"vpn", "up"}, kHostUid),
            (CtlResult{9, "",
                       "forkgatectl: rules file " + rulesPath() +
                           ": cannot replace it (in a sticky folder such as /tmp only the file's "
                           "owner and root may; one change as root gives the file to daemon): "
                           "Operation not permitted\n"}));
  EXPECT_EQ(rulesDocument(), (json{{"rules", json::object()}}));
  // Gives the file to the host user by hand, so that the refusal below can come only from the
  // caller's user ID and not from the owner of the file.
  ASSERT_EQ(::chown(rulesPath().c_str(), kHostUid, kHostUid), 0);

  EXPECT_EQ(ctl({"rule", "set", "com.example.app", "direct"}, kOtherUid),
            (CtlResult{4, "",
                       "forkgatectl: only root and the host user daemon (uid 1) may change the "
                       "rules; you are uid 65534\n"}));
  EXPECT_EQ(rulesDocument(), (json{{"rules", json::object()}}));

  startBus();
  if (!bus) return;
  EXPECT_EQ(ctl({"rule", "set", "com.example.app", "direct"}, kHostUid),
            (CtlResult{0, "rule com.example.app -> direct\n", ""}));
  EXPECT_EQ(ctl({"block", "com.other.app"}), (CtlResult{0, "com.other.app blocked\n", ""}));
  // This run follows a change made by root. It succeeds only because root's run left the new file
  // to the host user; had it become root's, the sticky folder would stop the host user here with
  // exit code 9, as above.
  EXPECT_EQ(ctl({"vpn", "down"}, kHostUid), (CtlResult{0, "VPN down\n", ""}));
  EXPECT_EQ(rulesDocument(), (json{{"rules", {{"com.example.app", "direct"}}},
                                   {"blockedApps", {"com.other.app"}},
                                   {"vpnConnected", false}}));
  // Root's change leaves the file the host user's, so that the host user can change it again.
  struct stat facts {};
  ASSERT_EQ(::stat(rulesPath().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_uid, kHostUid);
  EXPECT_EQ(facts.st_mode & 07777, 0644u);
  // The lock file has to belong to the host user too, or that user could not open it after a run
  // by root. Its mode is 0600, not the 0644 of the rules file, so that no other ordinary user can
  // open it and hold up every change.
  ASSERT_EQ(::stat((rulesPath() + ".lock").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_uid, kHostUid);
  EXPECT_EQ(facts.st_mode & 07777, 0600u);
  ASSERT_TRUE(signals.waitFor(3));
}

// The lock file is refused for its mode alone: it is root's own, but 0644 lets everyone open it.
// The command asks for it to be removed instead of tightening the mode, since a process that
// already has it open would keep its access after a chmod.
TEST_F(RulesCommandsTest, ALockFileOthersCouldHoldIsRefused) {
  writeRules(R"({"rules": {}})");
  ASSERT_TRUE(forkgate_test::writeBytes(rulesPath() + ".lock", ""));
  ASSERT_EQ(::chmod((rulesPath() + ".lock").c_str(), 0644), 0);
  EXPECT_EQ(ctl({"default", "direct"}),
            (CtlResult{3, "",
                       "forkgatectl: lock file " + rulesPath() +
                           ".lock is not a private file of root or daemon; remove it\n"}));
  EXPECT_EQ(rulesDocument(), (json{{"rules", json::object()}}));
}

TEST_F(RulesCommandsTest, ConcurrentChangesAllReachTheFile) {
  startBus();
  if (!bus) return;
  writeRules(R"({"rules": {}, "hostApp": {"version": 3}})");
  // Some of the processes run as the host user, and in the sticky folder they can replace the file
  // only if it is theirs.
  ASSERT_EQ(::chown(rulesPath().c_str(), kHostUid, kHostUid), 0);
  constexpr int kChanges = 16;
  // The processes are kept in a list so that all of them are created before the first is waited
  // for; finishing each one in the same loop would run them one after another.
  std::vector<std::unique_ptr<CtlProcess>> processes;
  for (int index = 0; index < kChanges; ++index) {
    const std::string app = "com.example.app" + std::to_string(index);
    // Even numbers set "block" and odd ones "direct". Numbers divisible by three (0, 3, 6, 9, 12
    // and 15) run as the host user and the other ten as root, so changes by both users compete for
    // the same lock and the same file.
    processes.push_back(std::make_unique<CtlProcess>(
        std::vector<std::string>{"rule", "set", app, index % 2 ? "direct" : "block"}, environment,
        index % 3 ? std::nullopt : std::optional<std::uint32_t>(kHostUid)));
  }
  for (auto& process : processes) EXPECT_EQ(process->finish().exitCode, 0);
  json expectedRules = json::object();
  json expectedBlocked = json::array();
  for (int index = 0; index < kChanges; ++index) {
    const std::string app = "com.example.app" + std::to_string(index);
    expectedRules[app] = index % 2 ? "direct" : "block";
  }
  const json document = rulesDocument();
  EXPECT_EQ(document["rules"], expectedRules);
  EXPECT_EQ(document["hostApp"], (json{{"version", 3}}));
  // The blocked set is in the order in which the processes got their turn, which differs from run
  // to run, so it is sorted before comparing.
  std::vector<std::string> blocked = document["blockedApps"].get<std::vector<std::string>>();
  std::sort(blocked.begin(), blocked.end());
  std::vector<std::string> expected;
  for (int index = 0; index < kChanges; index += 2) {
    expected.push_back("com.example.app" + std::to_string(index));
  }
  // Sorting is by characters, not by number: "com.example.app10" comes before "com.example.app2".
  // The list built in counting order therefore has to be sorted in the same way.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(blocked, expected);
  // Every run changed the file, so there is a signal for each of the 16, even where several
  // changes followed closely on one another.
  ASSERT_TRUE(signals.waitFor(kChanges));
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Writers released together while no lock file exists all find it missing and make one: only
// one of them may put theirs in place, or two would hold locks on two files at once. An edit that
// finds another edit running at its side catches that; each waits a while for one to come.
TEST_F(RulesCommandsTest, WritersThatAllFindNoLockFileStillChangeTheFileOneAtATime) {
  constexpr int kWriters = 12;
  const linuxhost::HostUser host{"daemon", kHostUid, kHostUid};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Both files are removed in every round. With a lock file left over from the round before, the
    // writers would simply open it, and the race to make one would be tried only once.
    std::filesystem::remove(rulesPath());
    std::filesystem::remove(rulesPath() + ".lock");
    // `editing` counts the writers that are inside the edit at this moment, `overlaps` those that
    // found another one there on entering. Both are atomic because the writers are threads without
    // a lock of their own.
    std::atomic<int> editing{0};
    std::atomic<int> overlaps{0};
    std::vector<std::function<void()>> writers;
    for (int index = 0; index < kWriters; ++index) {
      // `index` is captured by value because it goes on changing while the writers are being made;
      // the counters are captured by reference because all the writers share them.
      writers.emplace_back([&, index] {
        const platform::Expected<bool> changed = forkgatectl::updateRulesFile(
            rulesPath(), host, [&](forkgatectl::RulesDocument& document) {
              // fetch_add returns the value from before the addition: 0 for a writer that is
              // alone, 1 or more for one that enters while another is still editing.
              if (editing.fetch_add(1) > 0) overlaps.fetch_add(1);
              const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
              // Holds the edit open for up to 20 ms while this writer is alone and ends early once
              // a second one arrives. An edit this short would otherwise be over before an overlap
              // could show. With proper locking each writer waits its full time, so 12 writers
              // take at least 240 ms a round.
              while (editing.load() == 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
              }
              const platform::Expected<void> set =
                  document.setRule("com.example.app" + std::to_string(index), "direct");
              // Has to come after the edit and before the return: once the callback has returned,
              // the next writer may be let in, and a count still standing at 1 would look like an
              // overlap.
              editing.fetch_sub(1);
              return set;
            });
        // The result must hold a value before it is read, and that value must be true, because
        // each writer adds a rule of its own and so does change the file.
        EXPECT_TRUE(changed.hasValue() && *changed);
      });
    }
    forkgate_test::runTogether(writers);
    // The two checks support each other: an overlap counts even if no rule was lost by it, and
    // fewer than 12 rules mean that one writer saved a document read before another's change.
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(rulesDocument()["rules"].size(), static_cast<std::size_t>(kWriters));
  }
}

// com.torrent.app has no rule but is in the blocked set, so it gets a row with "-" as its decision
// and "block" as its route. Settings missing from the file are shown with their default and marked
// as such, and the unknown "hostApp" key does no harm.
TEST_F(RulesCommandsTest, RulesShowsTheFileAsATableAndAsJson) {
  writeRules(R"({"rules": {"com.example.app": "direct", "com.mail.app": "block"},
                 "blockedApps": ["com.torrent.app", "com.mail.app"], "vpnConnected": false,
                 "vpnFallback": "block", "hostApp": 1})");
  EXPECT_EQ(ctl({"rules"}),
            (CtlResult{0,
                       "APPLICATION      DECISION  BLOCKED  ROUTE\n"
                       "com.example.app  direct    no       direct\n"
                       "com.mail.app     block     yes      block\n"
                       "com.torrent.app  -         yes      block\n"
                       "\n"
                       "default          vpn  (not in the file)\n"
                       "VPN fallback     block\n"
                       "direct fallback  block  (not in the file)\n"
                       "VPN              down\n"
                       "file             " +
                           rulesPath() +
                           "\n"
                           "A setting not in the file keeps the extension's own value: its "
                           "provider configuration's, or the one shown.\n",
                       ""}));
  // The JSON form fills in defaults without marking them; "keysInFile" is what tells a reader that
  // "defaultAction" and "directFallback" are not in the file. Arrays are compared in order, so
  // this also fixes that the blocked applications are sorted, although the file has
  // com.torrent.app first, and that the keys keep the file's order.
  const CtlResult asJson = ctl({"rules", "--json"});
  ASSERT_EQ(asJson.exitCode, 0) << asJson.err;
  EXPECT_EQ(
      json::parse(asJson.out),
      (json{{"file", rulesPath()},
            {"exists", true},
            {"rules", {{"com.example.app", "direct"}, {"com.mail.app", "block"}}},
            {"blockedApps", {"com.mail.app", "com.torrent.app"}},
            {"defaultAction", "vpn"},
            {"vpnFallback", "block"},
            {"directFallback", "block"},
            {"vpnConnected", false},
            {"keysInFile", {"rules", "blockedApps", "vpnConnected", "vpnFallback", "hostApp"}}}));

  std::filesystem::remove(rulesPath());
  // A missing rules file is a normal state for listing, not an error: the run exits with 0.
  EXPECT_EQ(ctl({"rules"}),
            (CtlResult{0,
                       "No rules file at " + rulesPath() +
                           ": the extension routes by its provider configuration.\n",
                       ""}));
}

// Without their option or variable, the rules file and the activity log are where the extension
// keeps them: in the registration's shared-files directory, /var/lib/forkgate/shared without one.
TEST_F(RulesCommandsTest, TheSharedFilesAreWhereTheRegistrationHasTheExtensionKeepThem) {
  // Both variables would take precedence over the registration, so they have to go before the
  // registered folder can show.
  environment.erase("FORKGATE_RULES_FILE");
  environment.erase("FORKGATE_ACTIVITY_LOG");
  const std::string shared = directory / "shared";
  std::filesystem::create_directories(shared);
  const struct {
    const char* name;
    std::string registration;
    std::vector<std::string> options;
    std::string rulesFile;
  } cases[] = {
      {"registered",
       R"({"sharedFilesDirectory": ")" + shared + R"("})",
       {},
       shared + "/io.veltrow.Forkgate.rules.json"},
      {"default",
       R"({"hostUser": "daemon"})",
       {},
       "/var/lib/forkgate/shared/io.veltrow.Forkgate.rules.json"},
      {"option wins",
       R"({"sharedFilesDirectory": ")" + shared + R"("})",
       {"--rules-file", rulesPath()},
       rulesPath()},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    registerHostUser(testCase.registration);
    std::vector<std::string> arguments = {"rules", "--json"};
    arguments.insert(arguments.end(), testCase.options.begin(), testCase.options.end());
    const CtlResult result = ctl(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Only the path is checked, which the command reports whether or not a file is there. The
    // default folder lies outside the test's directory, and listing the rules writes nothing to
    // it.
    EXPECT_EQ(json::parse(result.out)["file"], testCase.rulesFile);
  }

  registerHostUser(R"({"sharedFilesDirectory": ")" + shared + R"("})");
  const std::string activityLog = shared + "/io.veltrow.Forkgate.activitylog.json";
  // The broken content proves which file is read. A missing log is reported as "No activity-log
  // entries." with exit code 0, so looking in the wrong place could pass unnoticed, while an error
  // that names this path cannot come from elsewhere.
  ASSERT_TRUE(forkgate_test::writeBytes(activityLog, "not json"));
  const CtlResult malformed = ctl({"log"});
  EXPECT_EQ(malformed.exitCode, 3);
  // rfind with position 0 matches only at the very start, so this checks the beginning of the
  // message and leaves the parser's own wording open.
  EXPECT_EQ(malformed.err.rfind("forkgatectl: activity log " + activityLog + ": ", 0), 0u)
      << malformed.err;
  // The registration and its broken log are still in place. An empty log with exit code 0
  // therefore shows that the variable wins over the registered folder.
  environment["FORKGATE_ACTIVITY_LOG"] = directory / "activitylog.json";
  EXPECT_EQ(ctl({"log"}), (CtlResult{0, "No activity-log entries.\n", ""}));
}

// Before the extension has ever started, its shared-files folder may not be there: root's change
// makes it as the extension does (the host user's, mode 0755, below a base of root's), after
// which the host user may change the rules too; the host user alone is told who makes it.
TEST_F(RulesCommandsTest, RulesCanBeSetBeforeTheExtensionHasEverStarted) {
  environment.erase("FORKGATE_RULES_FILE");
  const std::string base = directory / "forkgate";
  const std::string shared = base + "/shared";
  const std::string rulesFile = shared + "/io.veltrow.Forkgate.rules.json";
  // Neither the base nor the shared folder exists yet, so root's change has two levels to make,
  // with a different owner for each.
  registerHostUser(R"({"hostUser": "daemon", "sharedFilesDirectory": ")" + shared + R"("})");

  EXPECT_EQ(ctl({"rule", "set", "com.example.app", "direct"}, kHostUid),
            (CtlResult{3, "",
                       "forkgatectl: the shared-files folder " + shared +
                           " does not exist yet: the install makes it, and so do the extension's "
                           "first start and any change of the rules as root\n"}));
  // The refused run must not leave half of the path behind, such as a base folder that belongs to
  // the host user.
  EXPECT_FALSE(std::filesystem::exists(base));

  startBus();
  if (!bus) return;
  EXPECT_EQ(ctl({"rule", "set", "com.example.app", "direct"}),
            (CtlResult{0, "rule com.example.app -> direct\n", ""}));
  struct stat facts {};
  ASSERT_EQ(::stat(base.c_str(), &facts), 0);
  // The base stays root's, so the host user cannot rename or replace the shared folder itself;
  // only the folder below is handed over.
  EXPECT_EQ(facts.st_uid, 0u);
  EXPECT_EQ(facts.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(shared.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_uid, kHostUid);
  EXPECT_EQ(facts.st_mode & 07777, 0755u);
  // The host user needs to own the shared folder for this, since both the lock file and the new
  // rules file are made in it.
  EXPECT_EQ(ctl({"block", "com.other.app"}, kHostUid),
            (CtlResult{0, "com.other.app blocked\n", ""}));
  EXPECT_EQ(json::parse(forkgate_test::readBytes(rulesFile)),
            (json{{"rules", {{"com.example.app", "direct"}}}, {"blockedApps", {"com.other.app"}}}));
  ASSERT_TRUE(signals.waitFor(2));
}

// The folder is made with the extension's own checks: below a folder another user could change,
// root makes nothing.
TEST_F(RulesCommandsTest, NoSharedFilesFolderIsMadeBelowAFolderOfAnotherUser) {
  environment.erase("FORKGATE_RULES_FILE");
  const std::string others = directory / "others";
  ASSERT_TRUE(std::filesystem::create_directory(others));
  ASSERT_EQ(::chown(others.c_str(), kOtherUid, kOtherUid), 0);
  // Two levels are missing below the other user's folder, so a run that checked only the direct
  // parent of the shared folder would find nothing there to object to.
  const std::string shared = others + "/forkgate/shared";
  registerHostUser(R"({"hostUser": "daemon", "sharedFilesDirectory": ")" + shared + R"("})");
  // The message names the folder that stands in the way, not just the one that was asked for. No
  // bus is needed, as a run that changes nothing has nothing to signal.
  EXPECT_EQ(ctl({"rule", "set", "com.example.app", "direct"}),
            (CtlResult{9, "",
                       "forkgatectl: cannot make the shared-files folder " + shared +
                           " ready: " + others + " is owned by uid 65534, not root\n"}));
  // The folder must be empty, which also rules out that the level in between was made before the
  // check failed.
  EXPECT_TRUE(std::filesystem::is_empty(others));
}

TEST_F(RulesCommandsTest, HelpIsThereForEveryCommand) {
  for (const char* command :
       {"rules", "rule", "default", "block", "unblock", "fallback", "vpn", "status", "apps",
        "reload", "clear-log", "log", "failures", "explain"}) {
    SCOPED_TRACE(command);
    const CtlResult help = ctl({command, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: forkgatectl " + std::string(command), 0), 0u) << help.out;
    // `help COMMAND` and `COMMAND --help` have to print the same text.
    EXPECT_EQ(ctl({"help", command}).out, help.out);
    // The exit statuses and paths are the overview's alone.
    const std::string commonLine =
        "\nforkgatectl --help lists the exit statuses and the options every command takes.\n";
    // The first place where the line is found must be exactly its own length before the end, so it
    // closes the help text and occurs only once.
    EXPECT_EQ(help.out.find(commonLine), help.out.size() - commonLine.size()) << help.out;
    EXPECT_EQ(help.out.find("Exit status"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("FORKGATE_"), std::string::npos) << help.out;
  }
  const CtlResult overview = ctl({"--help"});
  EXPECT_EQ(overview.exitCode, 0);
  EXPECT_EQ(overview.out.rfind("forkgatectl: steer the Forkgate extension", 0), 0u);
  EXPECT_NE(overview.out.find(
                "  --rules-file PATH, FORKGATE_RULES_FILE, SHARED/io.veltrow.Forkgate.rules.json\n"
                "  --activity-log PATH, FORKGATE_ACTIVITY_LOG, "
                "SHARED/io.veltrow.Forkgate.activitylog.json\n"),
            std::string::npos)
      << overview.out;
  EXPECT_NE(overview.out.find("\nExit status: 0 done;"), std::string::npos) << overview.out;
  EXPECT_NE(overview.out.find(
                "  --bus ADDRESS, FORKGATE_BUS_ADDRESS, unix:path=/run/dbus/system_bus_socket\n"),
            std::string::npos)
      << overview.out;
  EXPECT_NE(overview.out.find("SHARED is where the extension keeps the rules file and the "
                              "activity log: the\nregistration's \"sharedFilesDirectory\", "
                              "/var/lib/forkgate/shared without one.\n"),
            std::string::npos)
      << overview.out;
  const CtlResult bare = ctl({});
  // Without any command the run counts as misused: the same overview goes to standard error with
  // exit code 2, while --help prints it on standard output with 0.
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_EQ(bare.err, overview.out);
}

}  // namespace
