/*
 * Checks what a report of a failed direct connection leaves behind: an error line in the log and
 * an entry at the end of a JSON array in the shared container. The tests move the simulated clock
 * by hand, report failures, then compare the log lines and the decoded file. Reading the log
 * drains it, so a comparison covers the records since the previous one. A parameterized group puts
 * an unusable file in place first and expects a fresh list plus a second line giving the reason.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "direct/DirectFailureReporter.h"
#include "platform/Log.h"
#include "sim/SimSystem.h"
#include "unit/direct/DirectSessionFixture.h"

namespace forkgate {
namespace {

using platform::LogLevel;

nlohmann::json report(const std::string& bundleId, const std::string& host,
                      const std::string& timestamp) {
  return {{"bundleId", bundleId}, {"host", host}, {"timestamp", timestamp}};
}

class DirectFailureReporterTest : public DirectPathTest {
 protected:
  // The file's reports, decoded; null when there is no file or it is not JSON.
  nlohmann::json fileReports() {
    // With its last argument false the parser does not throw on bad text, so a broken file does
    // not abort the test with an exception.
    std::optional<std::string> text = system.files().readText(kFailureFile);
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }

  static LogLine reportedLine(const std::string& bundleId, const std::string& host) {
    return proxyLine(LogLevel::error, "Direct connection failed for %s -> %s",
                     {text(bundleId), text(host)});
  }
  static LogLine newFileLine(const std::string& why) {
    return proxyLine(LogLevel::error, "Starting a new connection failures file: %{public}s",
                     {text(why)});
  }

  // Members of the base fixture are built first, so the simulated system is installed and the
  // logger exists when the reporter is constructed.
  DirectFailureReporter reporter{logger};
};

TEST_F(DirectFailureReporterTest, TheFirstReportCreatesAFileOfOneReport) {
  // 3725.7 seconds after midnight is 01:02:05.7, and the expected timestamp ends in :05, so the
  // fraction is cut off, not rounded up.
  system.advance(3725.7);
  reporter.notifyDirectConnectionFailed("com.example.app", "imap.example.com");
  EXPECT_EQ(takeLines(), std::vector<LogLine>{reportedLine("com.example.app", "imap.example.com")});
  EXPECT_EQ(fileReports(), nlohmann::json::array({report("com.example.app", "imap.example.com",
                                                         "2026-01-01T01:02:05Z")}));
  EXPECT_EQ(system.files().permissions(kFailureFile), 0644u);
}

TEST_F(DirectFailureReporterTest, OneReportPerApplicationEveryThirtySeconds) {
  // The calls for com.a come at 0, 10, 29.9 and 30 seconds; the first and last are reported, so
  // the cooldown is over at exactly 30. The muted call at 10 does not restart it, or the one at 30
  // would be muted too. The other application has its own cooldown, and a new host does not lift
  // the first one's.
  reporter.notifyDirectConnectionFailed("com.a", "one.example");
  system.advance(10);
  reporter.notifyDirectConnectionFailed("com.a", "two.example");
  reporter.notifyDirectConnectionFailed("com.b", "two.example");
  system.advance(19.9);
  reporter.notifyDirectConnectionFailed("com.a", "three.example");
  system.advance(0.1);
  reporter.notifyDirectConnectionFailed("com.a", "four.example");
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{reportedLine("com.a", "one.example"),
                                               reportedLine("com.b", "two.example"),
                                               reportedLine("com.a", "four.example")}));
  EXPECT_EQ(fileReports(),
            nlohmann::json::array({report("com.a", "one.example", "2026-01-01T00:00:00Z"),
                                   report("com.b", "two.example", "2026-01-01T00:00:10Z"),
                                   report("com.a", "four.example", "2026-01-01T00:00:30Z")}));
}

TEST_F(DirectFailureReporterTest, TheCooldownFollowsTheMonotonicClockNotTheWallClock) {
  reporter.notifyDirectConnectionFailed("com.a", "one.example");
  system.advance(10);
  // The wall clock now reads 3610 seconds after the first report, but just 10 have passed on the
  // monotonic clock, so the second call stays muted.
  system.clock().adjust(+3600);  // set forward: still within the cooldown
  reporter.notifyDirectConnectionFailed("com.a", "two.example");
  system.advance(20);
  // The monotonic clock stands at 30 seconds and the wall clock at 30 + 3600 - 7200 = -3570, which
  // gives the timestamp 23:00:30 of the day before.
  system.clock().adjust(-7200);  // set back an hour from the start: not muted for an hour
  reporter.notifyDirectConnectionFailed("com.a", "three.example");
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{reportedLine("com.a", "one.example"),
                                               reportedLine("com.a", "three.example")}));
  EXPECT_EQ(fileReports().back(), report("com.a", "three.example", "2025-12-31T23:00:30Z"));
}

TEST_F(DirectFailureReporterTest, KeepsTheNewestFortyNineReportsAsReadThenTheNewOne) {
  nlohmann::json old = nlohmann::json::array();
  // The old entries have no host or timestamp and carry an extra text, so the comparison also
  // shows that they are copied over and not rebuilt from known keys.
  for (int i = 0; i < 60; ++i) {
    old.push_back({{"bundleId", "com.old" + std::to_string(i)}, {"note", "kept as read"}});
  }
  ASSERT_TRUE(system.files().writeFile(kFailureFile, old.dump()));
  reporter.notifyDirectConnectionFailed("com.new", "host.example");
  // Of the entries 0 to 59 the first 11 are dropped, which keeps 11 to 59, 49 in number; the new
  // report makes 50.
  nlohmann::json expected(old.begin() + 11, old.end());
  expected.push_back(report("com.new", "host.example", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(fileReports(), expected);
  EXPECT_EQ(takeLines(), std::vector<LogLine>{reportedLine("com.new", "host.example")});
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct UnusableFile {
  std::string name;
  std::string contents;
  std::string why;
};

// GoogleTest finds this by argument type and prints the name in place of the contents, which for
// one case run past a mebibyte.
void PrintTo(const UnusableFile& c, std::ostream* out) { *out << c.name; }

class UnusableFileTest : public DirectFailureReporterTest,
                         public testing::WithParamInterface<UnusableFile> {};

TEST_P(UnusableFileTest, StartsANewListAndSaysWhy) {
  ASSERT_TRUE(system.files().writeFile(kFailureFile, GetParam().contents));
  reporter.notifyDirectConnectionFailed("com.a", "host.example");
  // The failure's own line comes first, and the reason for starting a new file follows it.
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{reportedLine("com.a", "host.example"),
                                               newFileLine(GetParam().why)}));
  EXPECT_EQ(fileReports(),
            nlohmann::json::array({report("com.a", "host.example", "2026-01-01T00:00:00Z")}));
}

// In the case of the later bad element, the good entry before it is given up as well. The
// oversized text is valid JSON, 22 bytes over 1 MiB, so its size alone gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFileTest,
    testing::Values(
        UnusableFile{"NotJson", "not json", "dataCorrupted: The given data was not valid JSON."},
        UnusableFile{"NotUtf8", "[\"\xff\"]", "dataCorrupted: The given data was not valid JSON."},
        UnusableFile{"AnObject", R"({"bundleId":"com.a"})", "not a JSON array"},
        UnusableFile{"NumbersInTheArray", "[1,2]", "an element is not an object of texts"},
        UnusableFile{"ANumberValue", R"([{"bundleId":"com.a","count":3}])",
                     "an element is not an object of texts"},
        UnusableFile{"ALaterBadElement", R"([{"bundleId":"com.a"},"x"])",
                     "an element is not an object of texts"},
        UnusableFile{"LargerThanOneMebibyte",
                     "[" + std::string(1024 * 1024, ' ') + R"({"bundleId":"com.a"}])",
                     "the file is larger than 1 MiB"}),
    [](const testing::TestParamInfo<UnusableFile>& info) { return info.param.name; });

TEST_F(DirectFailureReporterTest, AnEmptyArrayIsCarriedOverWithoutComplaint) {
  ASSERT_TRUE(system.files().writeFile(kFailureFile, "[]"));
  reporter.notifyDirectConnectionFailed("com.a", "host.example");
  // An empty array is a valid list, so no line about a new file appears.
  EXPECT_EQ(takeLines(), std::vector<LogLine>{reportedLine("com.a", "host.example")});
  EXPECT_EQ(fileReports().size(), 1u);
}

TEST_F(DirectFailureReporterTest, ALinkAtThePathIsNeitherReadNorWrittenThrough) {
  const std::string target = "/tmp/elsewhere.json";
  ASSERT_TRUE(system.files().writeFile(target, R"([{"bundleId":"com.secret"}])"));
  ASSERT_TRUE(system.files().symlink(kFailureFile, target));
  reporter.notifyDirectConnectionFailed("com.a", "host.example");
  // The refused read is logged with the system's text for ELOOP. The link and its target both stay
  // as they were, and no further line tells that the report was not stored.
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{reportedLine("com.a", "host.example"),
                                  newFileLine(platform::posixError(ELOOP).localizedDescription)}));
  EXPECT_EQ(system.files().readText(target), R"([{"bundleId":"com.secret"}])");
  EXPECT_TRUE(system.files().isSymlink(kFailureFile));
}

TEST_F(DirectFailureReporterTest, ADirectoryAtThePathIsNotRead) {
  ASSERT_TRUE(system.files().makeDirectory(kFailureFile));
  reporter.notifyDirectConnectionFailed("com.a", "host.example");
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{reportedLine("com.a", "host.example"),
                                               newFileLine("not a regular file")}));
}

// The log line does not depend on the container. The second call, 5 seconds later, is muted
// although the first stored nothing.
TEST_F(DirectFailureReporterTest, WithoutAContainerOnlyTheLineIsWrittenAndTheCooldownHolds) {
  system.files().setGroupContainerExists(false);
  reporter.notifyDirectConnectionFailed("com.a", "host.example");
  system.advance(5);
  reporter.notifyDirectConnectionFailed("com.a", "host.example");
  EXPECT_EQ(takeLines(), std::vector<LogLine>{reportedLine("com.a", "host.example")});
  EXPECT_FALSE(system.files().exists(kFailureFile));
  EXPECT_EQ(reporter.sharedContainer(), std::nullopt);
}

TEST_F(DirectFailureReporterTest, TheContainerIsLookedUpOnceAndKept) {
  EXPECT_EQ(reporter.sharedContainer(),
            "/var/root/Library/Group Containers/group.io.veltrow.Forkgate");
  // Taking the container away after the first lookup shows that the second answer comes from the
  // kept value and not from a new lookup.
  system.files().setGroupContainerExists(false);
  EXPECT_EQ(reporter.sharedContainer(),
            "/var/root/Library/Group Containers/group.io.veltrow.Forkgate");
}

TEST_F(DirectFailureReporterTest, AFailedWriteIsSilentAndStillStartsTheCooldown) {
  system.files().failWrites(true);
  reporter.notifyDirectConnectionFailed("com.a", "host.example");
  system.files().failWrites(false);
  // Writing works again by now, so the file is still absent only because the second call falls
  // within the cooldown that the failed write started.
  system.advance(1);
  reporter.notifyDirectConnectionFailed("com.a", "host.example");
  EXPECT_EQ(takeLines(), std::vector<LogLine>{reportedLine("com.a", "host.example")});
  EXPECT_FALSE(system.files().exists(kFailureFile));
  EXPECT_EQ(reporter.reportedApplicationCount(), 1u);
}

}  // namespace
}  // namespace forkgate
