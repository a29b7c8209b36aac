// forkgatectl on a machine whose applications the test planted (a mount namespace of its own):
// the installed applications, rules set by name, processes identified, display names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/ActivityLogEntryCoding.h"
#include "control/IpcMessages.h"
#include "ctl/CtlFixture.h"
#include "ctl/PlantedApplications.h"
#include "platform_core/PosixFiles.h"
#include "support/ChildProcess.h"
#include "support/Synchronization.h"

namespace {

using forkgate_test::CtlFixture;
using forkgate_test::CtlResult;
using forkgate_test::withPlantedApplications;
using nlohmann::json;

// Keeps these tests to root and gives them one way to run commands among the planted applications.
// A skip in SetUp keeps the test body from running at all.
class ApplicationCommandsTest : public CtlFixture {
 protected:
  void SetUp() override {
    // This override replaces the fixture's SetUp, so the base has to be called by hand, and first,
    // before anything uses its environment or paths.
    CtlFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the planted applications are root's";
  }

  // Runs `body` on the planted machine; skips where no mount namespace can be made.
  void onPlantedMachine(const std::function<void()>& body) {
    // The body returns nothing, so the wrapper supplies the 0 that the check below takes as
    // success. A fatal assertion inside the body ends only the body.
    const int code = withPlantedApplications([&] {
      body();
      return 0;
    });
    // The skip returns from this helper, not from the test that called it. The tests therefore
    // make this call their last statement, so nothing runs afterwards without the planted
    // applications.
    if (code == forkgate_test::kNoMountPrivilege) GTEST_SKIP() << "no mount namespace";
    ASSERT_EQ(code, 0) << "planting the applications failed";
  }
};

// Starts with the closing quote of the word looked up: a test writes the message up to the word
// and appends this, as in "Eve's" followed by the constant.
const std::string kNoneCalled =
    "\" (by name, desktop file ID or program name; forkgatectl apps --installed lists them), and "
    "it is no identifier\n";

// The rows are in the order of their identifiers, not of their names: com.mail.app comes first and
// org.mozilla.firefox last. Two applications may share a name, as the two Editors do, and stay
// separate rows because their identifiers differ.
TEST_F(ApplicationCommandsTest, InstalledApplicationsAreListedUnderTheExtensionsIdentifiers) {
  onPlantedMachine([&] {
    EXPECT_EQ(
        ctl({"apps", "--installed"}),
        (CtlResult{
            0,
            "NAME         IDENTIFIER           SOURCE         EXECUTABLE\n"
            "Mail         com.mail.app         desktop-entry  /usr/local/bin/mail\n"
            "Editor       edit-a               desktop-entry  /usr/local/bin/edit-a\n"
            "Editor       edit-b               desktop-entry  /usr/local/bin/edit-b\n"
            "Firefox ESR  firefox-esr          desktop-entry  "
            "/usr/local/lib/firefox-esr/firefox-esr\n"
            "Thunderbird  kde-thunderbird      desktop-entry  /usr/local/bin/thunderbird\n"
            "Chat         org.example.Chat     flatpak        "
            "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files/bin/chat\n"
            "Firefox      org.mozilla.firefox  desktop-entry  /usr/local/lib/firefox/firefox\n",
            ""}));
    const CtlResult listed = ctl({"apps", "--installed", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const json applications = json::parse(listed.out);
    // Checked fatally before the elements are indexed below, since positions 5 and 6 exist only in
    // a list of at least seven.
    ASSERT_EQ(applications.size(), 7u);
    // Positions follow the table's order, so 5 is the Flatpak application and 6 the last desktop
    // entry: one sample of each source. The parentheses around the braces keep the preprocessor
    // from splitting the macro's arguments at their commas.
    EXPECT_EQ(applications[5],
              (json{{"identifier", "org.example.Chat"},
                    {"name", "Chat"},
                    {"source", "flatpak"},
                    {"executable",
                     "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files/bin/chat"},
                    {"desktopId", "org.example.Chat"},
                    {"desktopFile",
                     "/var/lib/flatpak/exports/share/applications/org.example.Chat.desktop"}}));
    EXPECT_EQ(applications[6],
              (json{{"identifier", "org.mozilla.firefox"},
                    {"name", "Firefox"},
                    {"source", "desktop-entry"},
                    {"executable", "/usr/local/lib/firefox/firefox"},
                    {"desktopId", "org.mozilla.firefox"},
                    {"desktopFile", "/usr/share/applications/org.mozilla.firefox.desktop"}}));
  });
}

// One command line with what it must print and what it must leave in the rules file. The rules
// count only for a command that succeeds; after a refused one the file must not exist at all,
// whatever this field holds.
struct NameCase {
  const char* name;
  std::vector<std::string> command;
  CtlResult said;
  json rules;  // the file's "rules" after it
};

TEST_F(ApplicationCommandsTest, AWordIsLookedUpAmongTheInstalledApplications) {
  startBus();
  // A word that had to be looked up is answered first with the application it was taken for, then
  // with the change; a path or a snap identifier is used as given and prints only the change. An
  // exact name wins over a first word, so "firefox" is Firefox although Firefox ESR begins with it
  // too. The refusals, exit code 2, come last: two applications of one name, a name only a user's
  // file claims, a program known by another identifier, and one no rule could match.
  const NameCase cases[] = {
      {"a desktop name, exact before a first word",
       {"rule", "set", "firefox", "direct"},
       {0,
        "\"firefox\" is org.mozilla.firefox  (Firefox, desktop-entry, "
        "/usr/local/lib/firefox/firefox)\nrule org.mozilla.firefox -> direct\n",
        ""},
       {{"org.mozilla.firefox", "direct"}}},
      {"a desktop name in any case",
       {"rule", "set", "FIREFOX ESR", "vpn"},
       {0,
        "\"FIREFOX ESR\" is firefox-esr  (Firefox ESR, desktop-entry, "
        "/usr/local/lib/firefox-esr/firefox-esr)\nrule firefox-esr -> vpn\n",
        ""},
       {{"firefox-esr", "vpn"}}},
      {"a desktop file ID",
       {"block", "kde-thunderbird"},
       {0,
        "\"kde-thunderbird\" is kde-thunderbird  (Thunderbird, desktop-entry, "
        "/usr/local/bin/thunderbird)\nkde-thunderbird blocked\n",
        ""},
       json::object()},
      {"a Flatpak application's name",
       {"rule", "set", "chat", "block"},
       {0,
        "\"chat\" is org.example.Chat  (Chat, flatpak, "
        "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files/bin/chat)\n"
        "rule org.example.Chat -> block\n",
        ""},
       {{"org.example.Chat", "block"}}},
      {"a program on the search path",
       {"rule", "set", "tool", "direct"},
       {0,
        "\"tool\" is /usr/local/bin/tool  (path, /usr/local/bin/tool)\n"
        "rule /usr/local/bin/tool -> direct\n",
        ""},
       {{"/usr/local/bin/tool", "direct"}}},
      {"a path the extension calls by it",
       {"rule", "set", "/usr/local/bin/tool", "vpn"},
       {0, "rule /usr/local/bin/tool -> vpn\n", ""},
       {{"/usr/local/bin/tool", "vpn"}}},
      {"a path not there yet",
       {"rule", "set", "/opt/later/bin/tool", "vpn"},
       {0, "rule /opt/later/bin/tool -> vpn\n", ""},
       {{"/opt/later/bin/tool", "vpn"}}},
      {"a snap, by snapd's name",
       {"rule", "set", "snap.firefox", "direct"},
       {0, "rule snap.firefox -> direct\n", ""},
       {{"snap.firefox", "direct"}}},
      {"a word of two applications",
       {"rule", "set", "editor", "direct"},
       {2, "",
        "forkgatectl: \"editor\" names 2 installed applications; give one's identifier:\n"
        "  edit-a  (Editor, desktop-entry, /usr/local/bin/edit-a)\n"
        "  edit-b  (Editor, desktop-entry, /usr/local/bin/edit-b)\n"},
       json::object()},
      {"a name only a user's desktop file claims",
       {"rule", "set", "Eve's", "direct"},
       {2, "", "forkgatectl: no installed application is called \"Eve's" + kNoneCalled},
       json::object()},
      {"a path the extension calls by another identifier",
       {"rule", "set", "/usr/local/lib/firefox/firefox", "direct"},
       {2, "",
        "forkgatectl: the extension knows the program \"/usr/local/lib/firefox/firefox\" as "
        "org.mozilla.firefox (desktop-entry): give that identifier\n"},
       json::object()},
      {"a path of a user's program",
       {"block", "/usr/local/home/eve/bin/mailer"},
       {2, "",
        "forkgatectl: \"/usr/local/home/eve/bin/mailer\" is no program the extension can "
        "identify (/usr/local/home/eve is owned by uid 65534, not root): no rule would ever "
        "match it\n"},
       json::object()},
  };
  onPlantedMachine([&] {
    for (const NameCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts without a rules file, so what is found afterwards is the work of this
      // command alone. Removing a file that is not there is no error, which the first case and
      // those after a refusal rely on.
      std::filesystem::remove(rulesPath());
      EXPECT_EQ(ctl(c.command), c.said);
      if (c.said.exitCode == 0) {
        // Only the "rules" member is compared: a block is kept in a list of its own, so the block
        // case expects an empty object here.
        EXPECT_EQ(rulesDocument()["rules"], c.rules);
      } else {
        // A refused command must not even create the file, so the word has to be resolved before
        // anything is written.
        EXPECT_FALSE(std::filesystem::exists(rulesPath()));
      }
    }
  });
}

TEST_F(ApplicationCommandsTest, AnyKeyTheFileHoldsIsRemovedAndExplainedAsWritten) {
  startBus();
  // The three keys cover different ground: "fetcher" is no installed application, "untrusted:curl"
  // has a prefix, and "firefox" is also the name of an installed one. Only "fetcher" is both ruled
  // and blocked.
  writeRules(R"({"rules": {"fetcher": "direct", "untrusted:curl": "direct", "firefox": "vpn"},
                 "blockedApps": ["fetcher"]})");
  onPlantedMachine([&] {
    // A name the file holds is the file's key, not the installed application of that name.
    EXPECT_EQ(ctl({"explain", "firefox"}).out.rfind("A new TCP flow of firefox: vpn\n", 0), 0u);
    // Only the first line of the explanation is checked, by asking whether the text is found at
    // position 0.
    EXPECT_EQ(ctl({"explain", "untrusted:curl"})
                  .out.rfind("A new TCP flow of untrusted:curl: direct\n", 0),
              0u);
    // The file says both "direct" and blocked for this key, and the block wins.
    EXPECT_EQ(ctl({"explain", "fetcher"}).out.rfind("A new TCP flow of fetcher: blocked\n", 0), 0u);
    // Unblocking takes the key from the blocked list and leaves its rule, so the next command
    // still has a rule to remove.
    EXPECT_EQ(ctl({"unblock", "fetcher"}), (CtlResult{0, "fetcher unblocked\n", ""}));
    EXPECT_EQ(ctl({"rule", "rm", "fetcher"}), (CtlResult{0, "rule fetcher removed\n", ""}));
    EXPECT_EQ(ctl({"rule", "rm", "untrusted:curl"}),
              (CtlResult{0, "rule untrusted:curl removed\n", ""}));
    EXPECT_EQ(ctl({"rule", "rm", "firefox"}), (CtlResult{0, "rule firefox removed\n", ""}));
    // The emptied containers stay in the file as {} and [], rather than their keys disappearing
    // with the last element.
    EXPECT_EQ(rulesDocument(), (json{{"rules", json::object()}, {"blockedApps", json::array()}}));
    // Gone from the file, the word is a name again.
    EXPECT_EQ(ctl({"rule", "rm", "firefox"}),
              (CtlResult{0,
                         "\"firefox\" is org.mozilla.firefox  (Firefox, desktop-entry, "
                         "/usr/local/lib/firefox/firefox)\n"
                         "rule org.mozilla.firefox removed (unchanged)\n",
                         ""}));
    // Once its key is gone the word has to be an installed application's name, and this one is
    // none: the command that explained it above now ends with exit code 2.
    EXPECT_EQ(
        ctl({"explain", "fetcher"}),
        (CtlResult{2, "",
                   "forkgatectl: no installed application is called \"fetcher" + kNoneCalled}));
  });
}

// The line of a check that decided, as identify prints it.
std::string failedCheck(const std::string& path, const std::string& failure) {
  return "  failed  " + path + "  " + failure + "\n";
}

TEST_F(ApplicationCommandsTest, IdentifyTellsWhatTheExtensionCallsAProcessAndWhy) {
  onPlantedMachine([&] {
    // What is started and what ends up running are separate fields, because env replaces itself
    // with the program it is given. An empty last line marks the case whose deciding check is
    // looked for elsewhere in the output.
    struct ProcessCase {
      const char* name;
      std::string program;
      std::vector<std::string> arguments;
      std::string runs;  // the executable once it runs
      bool asNobody;
      std::string head;  // the output's first lines
      std::string last;  // its last line
    };
    const std::string firefox = "/usr/local/lib/firefox/firefox";
    const std::string chat =
        "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files/bin/chat";
    // The path case runs as another user and is still identified, so the file's ownership counts
    // and not the user of the process. The copy in a user's directory fails on that directory's
    // owner although the program is called firefox, and the real Firefox loses its identifier when
    // it is started with LD_PRELOAD.
    const ProcessCase cases[] = {
        {"a desktop entry's program",
         firefox,
         {"firefox", "30"},
         firefox,
         false,
         "  identifier  org.mozilla.firefox\n  name        Firefox\n  source      desktop-entry\n"
         "  file        " +
             firefox + "\n  flows       signed org.mozilla.firefox\n",
         "  ok      " + firefox + "\n"},
        {"a Flatpak application",
         chat,
         {"chat", "30"},
         chat,
         false,
         "  identifier  org.example.Chat\n  name        Chat\n  source      flatpak\n"
         "  file        " +
             chat + "\n  flows       signed org.example.Chat\n",
         "  ok      " + chat + "\n"},
        {"a root program by path",
         "/usr/local/bin/tool",
         {"tool", "30"},
         "/usr/local/bin/tool",
         true,
         "  identifier  /usr/local/bin/tool\n  source      path\n"
         "  file        /usr/local/bin/tool\n  flows       signed /usr/local/bin/tool\n",
         "  ok      /usr/local/bin/tool\n"},
        {"a user's copy of a desktop program",
         "/usr/local/home/eve/bin/firefox",
         {"firefox", "30"},
         "/usr/local/home/eve/bin/firefox",
         true,
         "  identifier  none: no trusted source vouches for it, and no rule matches it\n"
         "  source      untrusted\n  file        /usr/local/home/eve/bin/firefox\n"
         "  flows       signed by no source: they follow the process that started it while that "
         "runs the program that did, else they take the system's route\n",
         failedCheck("/usr/local/home/eve", "is owned by uid 65534, not root")},
        {"a desktop program started with LD_PRELOAD",
         "/usr/bin/env",
         {"env", "LD_PRELOAD=/nonexistent/inject.so", firefox, "30"},
         firefox,
         false,
         "  identifier  none: no trusted source vouches for it, and no rule matches it\n"
         "  source      untrusted\n  file        " +
             firefox +
             "\n  flows       signed by no source: they follow the process that started it "
             "while that runs the program that did, else they take the system's route\n",
         ""},
    };
    for (const ProcessCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The callback gives up root before the program is executed and returns false if that fails,
      // so a case meant for another user does not count as prepared while it is still root.
      forkgate_test::ChildProcess child =
          forkgate_test::ChildProcess::executing(c.program, c.arguments, [asNobody = c.asNobody] {
            // The group is changed before the user: once the user id is no longer root's, the
            // kernel would refuse the change of group.
            return !asNobody || (::setresgid(forkgate_test::kOtherUid, forkgate_test::kOtherUid,
                                             forkgate_test::kOtherUid) == 0 &&
                                 ::setresuid(forkgate_test::kOtherUid, forkgate_test::kOtherUid,
                                             forkgate_test::kOtherUid) == 0);
          });
      ASSERT_TRUE(child.started());
      const std::string pid = std::to_string(child.pid());
      // A started child is not yet the program under test: its link in /proc first names the
      // test's own executable, and in the LD_PRELOAD case env after that. Identifying it too early
      // would describe the wrong program.
      ASSERT_TRUE(forkgate_test::waitUntil([&] {
        std::error_code error;
        // The overload with an error code returns an empty path instead of throwing, so a link
        // that cannot be read just means another round of waiting.
        return std::filesystem::read_symlink("/proc/" + pid + "/exe", error) == c.runs;
      }));
      const CtlResult result = ctl({"identify", pid});
      EXPECT_EQ(result.exitCode, 0) << result.err;
      const std::string first =
          "pid " + pid + " (parent " + std::to_string(::getpid()) + "): " + c.runs + "\n";
      // Only the beginning is compared, since lines about the single checks follow. A shorter
      // output makes substr return less instead of throwing, and the comparison then shows the
      // difference.
      EXPECT_EQ(result.out.substr(0, first.size() + c.head.size()), first + c.head);
      if (!c.last.empty()) {
        // Without this the subtraction below would wrap around for an output shorter than the
        // expected line, as both sizes are unsigned.
        ASSERT_GE(result.out.size(), c.last.size());
        EXPECT_EQ(result.out.substr(result.out.size() - c.last.size()), c.last);
      } else {
        // This line holds the process id, which is known only once the child runs, so it cannot
        // stand in the table of cases. It is searched for anywhere in the output, without saying
        // which line comes last.
        EXPECT_NE(result.out.find("  failed  /proc/" + pid +
                                  "/environ  holds LD_PRELOAD: a library of the user's choosing "
                                  "runs in the program\n"),
                  std::string::npos)
            << result.out;
      }
    }
    // Zero is refused as an argument, with exit code 2, rather than looked up as a process.
    EXPECT_EQ(ctl({"identify", "0"}),
              (CtlResult{2, "", "forkgatectl: \"0\" is not a process id\n"}));
  });
}

TEST_F(ApplicationCommandsTest, TheLogShowsDisplayNamesAndFindsApplicationsByName) {
  // The number serves as both id and second, so record 1 is printed at 04:00:01 and record 2 at
  // 04:00:02.
  auto record = [](int number, const std::string& bundleId) {
    forkgate::ActivityLogEntryIPC entry;
    entry.id.bytes[15] = static_cast<std::uint8_t>(number);
    entry.timestamp = platform::Date::fromUnixTime(1766116800.0 + number);
    entry.bundleId = bundleId;
    entry.appName = forkgate::ActivityLogEntryIPC::appNameFor(bundleId);
    entry.routingDecision = "direct";
    entry.actualRoute = "direct";
    entry.destinationIp = "93.184.216.34";
    entry.destinationPort = 443;
    entry.protocolType = "tcp";
    entry.isVpnConnected = true;
    return entry;
  };
  const forkgate::ActivityLogEntryIPC firefox = record(1, "org.mozilla.firefox");
  const forkgate::ActivityLogEntryIPC other = record(2, "com.other.app");
  // Written before the applications are planted; the commands inside the body read it through the
  // same environment.
  ASSERT_TRUE(platform::posix::writeAtomically(
      environment["FORKGATE_ACTIVITY_LOG"],
      forkgate::encodeJson(forkgate::ActivityLogResponseIPC{{firefox, other}}), 0644));
  onPlantedMachine([&] {
    // The APP column takes the installed application's name where there is one, "Firefox" with its
    // capital. The other identifier belongs to no installed application and falls back to the name
    // stored in the record, "app".
    EXPECT_EQ(ctl({"log"}),
              (CtlResult{0,
                         "TIME                 APP      BUNDLE ID            DECISION  ROUTE   "
                         "DESTINATION        PROTO  VPN\n"
                         "2025-12-19 04:00:01  Firefox  org.mozilla.firefox  direct    direct  "
                         "93.184.216.34:443  tcp    up\n"
                         "2025-12-19 04:00:02  app      com.other.app        direct    direct  "
                         "93.184.216.34:443  tcp    up\n",
                         ""}));
    // Names it the way a person does: by the installed application's name, in any case.
    const CtlResult byName = ctl({"log", "--app", "FireFox", "--json"});
    json withName = json::parse(forkgate::encodeJson(firefox));
    // The JSON line is the stored entry with this one member added, so the expected value is built
    // from the entry's own encoding.
    withName["displayName"] = "Firefox";
    EXPECT_EQ(byName.exitCode, 0) << byName.err;
    EXPECT_EQ(json::parse(byName.out), withName);
    // An empty name is an error of its own, rather than a filter that matches everything or
    // nothing.
    EXPECT_EQ(ctl({"log", "--app", ""}),
              (CtlResult{2, "", "forkgatectl: --app \"\" is no application\n"}));
  });
}

}  // namespace
