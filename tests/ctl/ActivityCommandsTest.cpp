/*
 * Runs forkgatectl's log and failures commands against files the tests write, and compares exit
 * code, standard output and standard error with literal text. Log records come from one builder,
 * are encoded as JSON into the file the fixture's environment names, and come back as table rows
 * or JSON lines. The expected tables depend on which records are printed, because a printed log's
 * columns are as wide as their widest cell. Exit codes keep the outcomes apart: 0 even when there
 * is nothing to show, 2 for a bad option, 3 for a malformed file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/ActivityLogEntryCoding.h"
#include "control/IpcMessages.h"
#include "ctl/CtlFixture.h"
#include "platform_core/PosixFiles.h"

namespace {

using forkgate::ActivityLogEntryIPC;
using forkgate_test::CtlFixture;
using forkgate_test::CtlProcess;
using forkgate_test::CtlResult;

// 2025-12-19 04:00:00 UTC; the runs' local time is UTC.
constexpr double kFourOClock = 1766116800.0;

// The fixed address, port and protocol keep rows alike except in the columns a test is about. Time
// is an offset from four o'clock, so 65 is printed as 04:01:05.
ActivityLogEntryIPC entry(int number, const std::string& bundleId, const std::string& decision,
                          std::optional<std::string> route, double secondsAfterFour,
                          bool vpnConnected = true) {
  ActivityLogEntryIPC record;
  // Byte 15 alone tells the ids apart, so a number has to fit in eight bits: 256 would wrap to 0.
  record.id.bytes[15] = static_cast<std::uint8_t>(number);
  record.timestamp = platform::Date::fromUnixTime(kFourOClock + secondsAfterFour);
  record.bundleId = bundleId;
  record.appName = ActivityLogEntryIPC::appNameFor(bundleId);
  record.routingDecision = decision;
  record.actualRoute = std::move(route);
  record.destinationIp = "93.184.216.34";
  record.destinationPort = 443;
  record.protocolType = "tcp";
  record.isVpnConnected = vpnConnected;
  return record;
}

// The three lie in ascending time (5, 65 and 3600 seconds) and each took another route, so a
// filter by application, route or time can single one out. A blocked flow has the decision "block"
// but the route "blocked".
const ActivityLogEntryIPC mailDirect = entry(1, "com.apple.mail", "direct", "direct", 5);
const ActivityLogEntryIPC safariVpn = entry(2, "com.apple.Safari", "vpn", "vpn", 65, false);
const ActivityLogEntryIPC torrentBlocked = entry(3, "org.torrent.client", "block", "blocked", 3600);

class ActivityCommandsTest : public CtlFixture {
 protected:
  // Read from the same environment the follow process is started with, so test and command agree
  // on the file.
  std::string logPath() { return environment["FORKGATE_ACTIVITY_LOG"]; }

  // Replaces the log as the extension does: a new file renamed over the old one.
  void writeLog(const std::vector<ActivityLogEntryIPC>& entries) {
    ASSERT_TRUE(platform::posix::writeAtomically(
        logPath(), forkgate::encodeJson(forkgate::ActivityLogResponseIPC{entries}), 0644));
  }
};

// The spacing holds only for tables that contain the torrent row: "org.torrent.client" has 18
// characters, so BUNDLE ID is padded to 18 plus two spaces. A test printing other rows needs a
// header of its own.
const std::string header =
    "TIME                 APP     BUNDLE ID           DECISION  ROUTE    DESTINATION        "
    "PROTO  VPN\n";
const std::string mailRow =
    "2025-12-19 04:00:05  mail    com.apple.mail      direct    direct   93.184.216.34:443  "
    "tcp    up\n";
// The VPN column shows the connection state stored in the record, not the route: this flow took
// the vpn route and still reads "down".
const std::string safariRow =
    "2025-12-19 04:01:05  Safari  com.apple.Safari    vpn       vpn      93.184.216.34:443  "
    "tcp    down\n";
const std::string torrentRow =
    "2025-12-19 05:00:00  client  org.torrent.client  block     blocked  93.184.216.34:443  "
    "tcp    up\n";

TEST_F(ActivityCommandsTest, LogPrintsEveryEntryNewestLastInLocalTime) {
  writeLog({mailDirect, safariVpn, torrentBlocked});
  EXPECT_EQ(ctl({"log"}), (CtlResult{0, header + mailRow + safariRow + torrentRow, ""}));
}

// Each entry ends in a newline, the last one too, and no entries give an empty string, which is
// what --json prints when nothing matches.
std::string jsonLines(const std::vector<ActivityLogEntryIPC>& entries) {
  std::string lines;
  for (const auto& record : entries) lines += forkgate::encodeJson(record) + "\n";
  return lines;
}

TEST_F(ActivityCommandsTest, FiltersKeepOnlyTheEntriesAsked) {
  writeLog({mailDirect, safariVpn, torrentBlocked});
  struct FilterCase {
    std::vector<std::string> options;
    std::vector<ActivityLogEntryIPC> kept;
  };
  // The options of one case must all hold, so route vpn with application mail keeps nothing. An
  // application is compared whole, which is why "com.apple.safar" finds nothing, and --route looks
  // at the route taken: "blocked" is no record's decision. The 36500 days reach back about a
  // century, past all three records.
  const FilterCase cases[] = {
      {{"--app", "com.apple.Safari"}, {safariVpn}},
      {{"--app=mail"}, {mailDirect}},
      // Identifiers and names are matched without regard to case.
      {{"--app", "COM.APPLE.SAFARI"}, {safariVpn}},
      {{"--app", "safari"}, {safariVpn}},
      {{"--app", "Mail"}, {mailDirect}},
      {{"--app", "com.apple.safar"}, {}},
      {{"--route", "blocked"}, {torrentBlocked}},
      {{"--route", "vpn", "--app", "mail"}, {}},
      {{"--since", "2025-12-19 04:01"}, {safariVpn, torrentBlocked}},
      {{"--since", "2025-12-19T04:30:00Z"}, {torrentBlocked}},
      // A duration counts back from now: every entry of that day is older than a minute.
      {{"--since", "1m"}, {}},
      {{"--since", "36500d"}, {mailDirect, safariVpn, torrentBlocked}},
  };
  // The cases compare JSON lines, because a table's column widths would change with the entries
  // kept.
  for (const FilterCase& filter : cases) {
    std::vector<std::string> arguments{"log", "--json"};
    arguments.insert(arguments.end(), filter.options.begin(), filter.options.end());
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(ctl(arguments), (CtlResult{0, jsonLines(filter.kept), ""}));
  }
  // Widths are taken from the rows left after filtering: with only the mail row, APP shrinks from
  // six characters to four.
  EXPECT_EQ(ctl({"log", "--route", "direct"}),
            (CtlResult{0,
                       "TIME                 APP   BUNDLE ID       DECISION  ROUTE   DESTINATION   "
                       "     PROTO  VPN\n"
                       "2025-12-19 04:00:05  mail  com.apple.mail  direct    direct  "
                       "93.184.216.34:443  tcp    up\n",
                       ""}));
  // The message differs from the one for a log that is not there, and finding nothing is still
  // exit code 0.
  EXPECT_EQ(ctl({"log", "--since", "1m"}), (CtlResult{0, "No activity-log entries match.\n", ""}));
}

// The extension appends the entries of flows its filter killed at its next write, after entries
// recorded later; the log is read in the order of time, entries of one time in the file's order.
TEST_F(ActivityCommandsTest, LogIsSortedByTimeKeepingTheFileOrderOfEntriesOfOneTime) {
  // Has the same second as the mail record and follows it in the file, so the sort has to be
  // stable to keep it second. The file's times 65, 5, 5, 3600 must come out as 5, 5, 65, 3600.
  const ActivityLogEntryIPC killedEarlier = entry(5, "org.torrent.client", "block", "blocked", 5);
  writeLog({safariVpn, mailDirect, killedEarlier, torrentBlocked});
  const std::string killedRow =
      "2025-12-19 04:00:05  client  org.torrent.client  block     blocked  93.184.216.34:443  "
      "tcp    up\n";
  EXPECT_EQ(ctl({"log"}),
            (CtlResult{0, header + mailRow + killedRow + safariRow + torrentRow, ""}));
  // The order belongs to the log itself, not to the table, so the JSON lines follow it too.
  EXPECT_EQ(ctl({"log", "--json"}),
            (CtlResult{0, jsonLines({mailDirect, killedEarlier, safariVpn, torrentBlocked}), ""}));
}

TEST_F(ActivityCommandsTest, DestinationsShowTheirPortAfterTheAddress) {
  // An IPv6 address is bracketed only when a port follows, since its own colons would run into the
  // port's.
  ActivityLogEntryIPC ipv6 = entry(6, "com.apple.mail", "direct", "direct", 5);
  ipv6.destinationIp = "2001:db8::1";
  ActivityLogEntryIPC noPort = entry(7, "com.apple.mail", "direct", "direct", 6);
  noPort.destinationIp = "2001:db8::2";
  noPort.destinationPort.reset();
  // With neither address nor port the cell is a dash, padded like the others so that PROTO stays
  // aligned.
  ActivityLogEntryIPC nowhere = entry(8, "com.apple.mail", "direct", "direct", 7);
  nowhere.destinationIp.reset();
  nowhere.destinationPort.reset();
  writeLog({mailDirect, ipv6, noPort, nowhere});
  EXPECT_EQ(ctl({"log"}),
            (CtlResult{0,
                       "TIME                 APP   BUNDLE ID       DECISION  ROUTE   DESTINATION   "
                       "     PROTO  VPN\n"
                       "2025-12-19 04:00:05  mail  com.apple.mail  direct    direct  "
                       "93.184.216.34:443  tcp    up\n"
                       "2025-12-19 04:00:05  mail  com.apple.mail  direct    direct  "
                       "[2001:db8::1]:443  tcp    up\n"
                       "2025-12-19 04:00:06  mail  com.apple.mail  direct    direct  "
                       "2001:db8::2        tcp    up\n"
                       "2025-12-19 04:00:07  mail  com.apple.mail  direct    direct  "
                       "-                  tcp    up\n",
                       ""}));
}

TEST_F(ActivityCommandsTest, JsonIsOneEntryPerLineInTheExtensionsOwnForm) {
  writeLog({mailDirect, safariVpn});
  const CtlResult result = ctl({"log", "--json"});
  EXPECT_EQ(result,
            (CtlResult{
                0, forkgate::encodeJson(mailDirect) + "\n" + forkgate::encodeJson(safariVpn) + "\n",
                ""}));
}

TEST_F(ActivityCommandsTest, BadFilesAndFiltersAreErrors) {
  // No log has been written yet: a missing file counts as an empty log, and under --json it prints
  // nothing rather than a sentence.
  EXPECT_EQ(ctl({"log"}), (CtlResult{0, "No activity-log entries.\n", ""}));
  EXPECT_EQ(ctl({"log", "--json"}), (CtlResult{0, "", ""}));
  ASSERT_TRUE(forkgate_test::writeBytes(logPath(), R"({"entries":[{"id":"nope"}]})"));
  const CtlResult malformed = ctl({"log"});
  EXPECT_EQ(malformed.exitCode, 3);
  // A search for the text at position 0 only makes this a prefix check, leaving the parser's own
  // wording open.
  EXPECT_EQ(malformed.err.rfind("forkgatectl: activity log " + logPath() + ": ", 0), 0u)
      << malformed.err;
  // The malformed file is still in place, so exit code 2 here shows that a bad option is reported
  // ahead of a bad file.
  EXPECT_EQ(
      ctl({"log", "--route", "sideways"}),
      (CtlResult{2, "", "forkgatectl: unknown route \"sideways\" (direct, vpn or blocked)\n"}));
  EXPECT_EQ(ctl({"log", "--since", "yesterday"}),
            (CtlResult{2, "",
                       "forkgatectl: --since \"yesterday\" is neither a duration (90s, 15m, 2h, "
                       "7d) nor a time (2026-12-19 04:05[:06], a trailing Z for UTC)\n"}));
  EXPECT_EQ(ctl({"log", "--app"}), (CtlResult{2, "", "forkgatectl: option --app needs a value\n"}));
}

TEST_F(ActivityCommandsTest, FollowPrintsTheEntriesEachNewFileBrings) {
  writeLog({mailDirect});
  CtlProcess follow({"log", "--follow", "--app", "com.apple.Safari"}, environment);
  // The mail record is filtered out, so no row exists to measure when this header is printed. The
  // columns therefore have preset widths, APP ten characters instead of six, and later rows are
  // padded to them.
  const std::string followedHeader =
      "TIME                 APP         BUNDLE ID                 DECISION  ROUTE    DESTINATION   "
      "         PROTO  VPN\n";
  ASSERT_TRUE(follow.waitForOutput(followedHeader)) << follow.soFar().err;
  // The watch is set before the header is printed, so this write is seen.
  writeLog({mailDirect, safariVpn});
  const std::string safariFollowed =
      "2025-12-19 04:01:05  Safari      com.apple.Safari          vpn       vpn      "
      "93.184.216.34:443      tcp    down\n";
  // Waiting here makes sure the second file was read before it is removed below.
  ASSERT_TRUE(follow.waitForOutput(safariFollowed)) << follow.soFar().out;
  // A clear removes the file; the next one holds only new entries, printed in the order of time.
  std::filesystem::remove(logPath());
  const ActivityLogEntryIPC later = entry(4, "com.apple.Safari", "vpn", "vpn", 120);
  const ActivityLogEntryIPC killed = entry(9, "com.apple.Safari", "vpn", "blocked", 100, false);
  // The newer record (120 seconds) stands before the older one (100 seconds), so the output shows
  // the sort within one batch; the torrent record is dropped by --app.
  writeLog({torrentBlocked, later, killed});
  const std::string killedFollowed =
      "2025-12-19 04:01:40  Safari      com.apple.Safari          vpn       blocked  "
      "93.184.216.34:443      tcp    down\n";
  const std::string laterFollowed =
      "2025-12-19 04:02:00  Safari      com.apple.Safari          vpn       vpn      "
      "93.184.216.34:443      tcp    up\n";
  // The later row is printed last, so once it is there the killed row is too.
  ASSERT_TRUE(follow.waitForOutput(laterFollowed)) << follow.soFar().out;
  follow.stop();
  // Comparing the whole output also catches a row printed twice, such as the Safari one after a
  // rewrite.
  EXPECT_EQ(follow.soFar().out, followedHeader + safariFollowed + killedFollowed + laterFollowed);
}

TEST_F(ActivityCommandsTest, FailuresPrintsTheFailureFile) {
  const std::string path = environment["FORKGATE_FAILURES_FILE"];
  EXPECT_EQ(ctl({"failures"}), (CtlResult{0, "No failed direct connections.\n", ""}));
  const std::string reports =
      R"([{"bundleId":"com.apple.mail","host":"imap.example.com","timestamp":"2026-12-19T04:00:05Z"},)"
      R"({"bundleId":"com.example.app","host":"10.0.0.1","timestamp":"2026-12-19T04:10:00Z"}])";
  ASSERT_TRUE(forkgate_test::writeBytes(path, reports));
  EXPECT_EQ(ctl({"failures"}), (CtlResult{0,
                                          "TIME                 APPLICATION      HOST\n"
                                          "2026-12-19 04:00:05  com.apple.mail   imap.example.com\n"
                                          "2026-12-19 04:10:00  com.example.app  10.0.0.1\n",
                                          ""}));
  const CtlResult asJson = ctl({"failures", "--json"});
  EXPECT_EQ(asJson.exitCode, 0);
  // Both sides are parsed, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(asJson.out), nlohmann::json::parse(reports));
  // The identifier is a number where text is required, which makes the whole file an error instead
  // of skipping the element.
  ASSERT_TRUE(forkgate_test::writeBytes(path, R"([{"bundleId": 1}])"));
  EXPECT_EQ(ctl({"failures"}), (CtlResult{3, "",
                                          "forkgatectl: connection-failure file " + path +
                                              ": an element is not an object of texts\n"}));
}

}  // namespace
