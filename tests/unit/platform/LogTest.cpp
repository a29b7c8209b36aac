/*
 * Checks how a log format with privacy markers becomes text, and how a record travels from a
 * Logger through the process-wide sink to a capturing sink or to stderr. The rendering tests call
 * the render functions directly and need no sink. The sink tests first install a local sink with
 * setLogSink, then log, then compare what arrived. The stderr tests also give their sink a clock
 * that stands still, so that whole lines, time included, can be compared.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/Log.h"

namespace platform {
namespace {

// Returns the same date on each call, which makes the time at the start of a stderr line
// predictable.
class FixedClock : public WallClock {
 public:
  explicit FixedClock(Date date) : date_(date) {}
  Date now() override { return date_; }

 private:
  Date date_;
};

// Restores the process-wide sink, so no test leaves its own behind.
class LogTest : public testing::Test {
 protected:
  // The sinks are locals of the test bodies and are gone by now, so the installed pointer has to
  // be cleared before anything logs again.
  void TearDown() override { setLogSink(nullptr); }
};

TEST_F(LogTest, RendersEachConversionAsTheLogShowsIt) {
  struct Case {
    const char* format;
    std::vector<LogValue> arguments;
    const char* message;
  };
  // An unmarked string is hidden while an unmarked number is shown, so only strings need the
  // public marker here. Width and alignment follow printf: 42 in %5d gets three spaces in front, 1
  // in %-3d gets two behind. The smallest 64-bit value is listed because its magnitude does not
  // fit in the same signed type, so code that negates before printing would fail on it.
  const Case cases[] = {
      {"%{public}s", {std::string("Safari")}, "Safari"},
      {"%s", {std::string("Safari")}, "<private>"},
      {"%{private}s", {std::string("Safari")}, "<private>"},
      {"%{public}s", {std::string()}, ""},
      {"%{bool}d", {true}, "true"},
      {"%{bool}d", {false}, "false"},
      {"%ld", {std::int64_t{-42}}, "-42"},
      {"%ld", {std::int64_t{INT64_MIN}}, "-9223372036854775808"},
      {"%d", {std::int64_t{7}}, "7"},
      {"%{public}ld", {std::int64_t{1234567890123}}, "1234567890123"},
      {"%5d|%-3d|", {std::int64_t{42}, std::int64_t{1}}, "   42|1  |"},
      {"%x %X", {std::int64_t{255}, std::int64_t{255}}, "ff FF"},
      {"%.0f", {1.6}, "2"},
      {"%.0f", {0.4}, "0"},
      {"%.3f", {2.0}, "2.000"},
      {"100%%", {}, "100%"},
      {"%%d %%s", {}, "%d %s"},
      {"no conversions", {}, "no conversions"},
      {"+%ld -%ld total=%ld", {std::int64_t{2}, std::int64_t{1}, std::int64_t{3}}, "+2 -1 total=3"},
      {"%{public}s -> %s (%{bool}d) %d%%",
       {std::string("a"), std::string("b"), true, std::int64_t{50}},
       "a -> <private> (true) 50%"},
  };
  for (const Case& c : cases) {
    // The format is streamed into the failure text because the loop would otherwise not tell which
    // row failed.
    EXPECT_EQ(renderLogMessage(c.format, c.arguments), c.message) << c.format;
  }
}

TEST_F(LogTest, ShowsPrivateStringsMarkedOnlyWhenAskedTo) {
  const std::vector<LogValue> arguments = {std::string("a"), std::string("b"), std::string(),
                                           std::int64_t{50}};
  const char* format = "%{public}s -> %s, %{private}s, %ld";
  EXPECT_EQ(renderLogMessage(format, arguments), "a -> <private>, <private>, 50");
  // Marked mode changes only the two private strings. The empty one becomes <private:>, which
  // still differs from the plain <private> of the default mode, and the public string and the
  // number stay as they were.
  EXPECT_EQ(renderLogMessage(format, arguments, PrivateStrings::shownMarked),
            "a -> <private:b>, <private:>, 50");
}

TEST_F(LogTest, RendersEachArgumentAsTheMessageShowsIt) {
  struct Case {
    const char* format;
    std::vector<LogValue> arguments;
    std::vector<std::string> rendered;
  };
  // The result has one text per conversion that found an argument, with its padding kept, so 50 in
  // %5d yields three spaces and 50. A %% takes no argument and adds no entry. 2.25 is exact in
  // binary and lies midway between 2.2 and 2.3, so rounding to the even digit gives 2.2.
  const Case cases[] = {
      {"%{public}s -> %s (%{bool}d) %5d%%",
       {std::string("a"), std::string("b"), true, std::int64_t{50}},
       {"a", "<private>", "true", "   50"}},
      {"100%% of %.1f", {2.25}, {"2.2"}},
      {"no conversions", {}, {}},
      // A conversion without its argument is text, as in the message.
      {"%{public}s and %d", {std::string("only")}, {"only"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderLogArguments(c.format, c.arguments), c.rendered) << c.format;
  }
}

TEST_F(LogTest, CapturingSinkKeepsEveryPartOfTheRecord) {
  CapturingLogSink sink;
  // The sink must be installed before the first log call, since the logger is given no sink of its
  // own and reaches this one through the process-wide setting.
  setLogSink(&sink);
  const Logger logger("io.example.Subsystem", "Category");
  const std::string host = "example.com";
  // The calls pass an int, a long, a bool, a double and string types. The expected records below
  // show the integers stored as std::int64_t and the text as std::string.
  logger.debug("debug %d", 1);
  logger.info("Connected to %s port %{public}ld", host, 443L);
  logger.error("flag=%{bool}d ratio=%.0f name=%{public}s", false, 0.75, "const text");

  const std::vector<LogRecord> records = sink.records();
  // The loop below indexes expected[] by the number of records, so a wrong count has to end the
  // test here before it can read past the three rows.
  ASSERT_EQ(records.size(), 3u);
  struct Expected {
    LogLevel level;
    const char* format;
    std::vector<LogValue> arguments;
    const char* message;
  };
  // The arguments keep their real values even where the message hides them: the host is stored in
  // full beside a message that says <private>. The ratio 0.75 is stored unrounded, although %.0f
  // shows it as 1.
  const Expected expected[] = {
      {LogLevel::debug, "debug %d", {std::int64_t{1}}, "debug 1"},
      {LogLevel::info,
       "Connected to %s port %{public}ld",
       {std::string("example.com"), std::int64_t{443}},
       "Connected to <private> port 443"},
      {LogLevel::error,
       "flag=%{bool}d ratio=%.0f name=%{public}s",
       {false, 0.75, std::string("const text")},
       "flag=false ratio=1 name=const text"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].level) << i;
    EXPECT_EQ(records[i].subsystem, "io.example.Subsystem") << i;
    EXPECT_EQ(records[i].category, "Category") << i;
    EXPECT_EQ(records[i].format, expected[i].format) << i;
    EXPECT_EQ(records[i].arguments, expected[i].arguments) << i;
    EXPECT_EQ(records[i].message, expected[i].message) << i;
  }
}

TEST_F(LogTest, CapturingSinkTakeForgetsAndRecordsKeeps) {
  CapturingLogSink sink;
  setLogSink(&sink);
  const Logger logger("s", "c");
  logger.info("one");
  // Reading with records() leaves the record in place, which is why take() on the next line still
  // finds one. take() hands the records over and empties the sink.
  EXPECT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.take().size(), 1u);
  EXPECT_TRUE(sink.records().empty());
  logger.info("two");
  // clear() drops the second record without returning it, so the take() that follows comes back
  // empty.
  sink.clear();
  EXPECT_TRUE(sink.take().empty());
}

TEST_F(LogTest, LevelNames) {
  // The names are compared as C strings, by their characters and not by pointer.
  EXPECT_STREQ(logLevelName(LogLevel::debug), "debug");
  EXPECT_STREQ(logLevelName(LogLevel::info), "info");
  EXPECT_STREQ(logLevelName(LogLevel::error), "error");
}

TEST_F(LogTest, StderrSinkWritesTimeLevelSubsystemCategoryAndMessage) {
  // A quarter second is exact in binary, so the milliseconds print as 250 with no rounding doubt.
  FixedClock clock(Date::fromUnixTime(1700000000.25));
  // Without a level argument the sink starts at info, so the debug call below leaves no line in
  // the expected output.
  StderrLogSink sink(clock);
  setLogSink(&sink);
  const Logger logger("io.example.Subsystem", "Category");
  // Capturing has to start before the first log call. GetCapturedStderr ends it and returns the
  // text, so the two calls come in pairs.
  testing::internal::CaptureStderr();
  logger.info("Routed %{public}s via %s", "app", "secret");
  logger.debug("not shown below info");
  logger.error("failed: %ld", 5L);
  // The level is padded to five characters, which puts two spaces after info and one after error,
  // so the brackets line up.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "2023-11-14 22:13:20.250 info  [io.example.Subsystem:Category] Routed app via "
            "<private>\n"
            "2023-11-14 22:13:20.250 error [io.example.Subsystem:Category] failed: 5\n");
}

TEST_F(LogTest, StderrSinkShowsDebugLinesWhenAskedTo) {
  FixedClock clock(Date::fromUnixTime(0));
  // Passing debug as the lowest level lets through the line that the default setting drops.
  StderrLogSink sink(clock, LogLevel::debug);
  setLogSink(&sink);
  testing::internal::CaptureStderr();
  Logger("s", "c").debug("detail %{bool}d", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "1970-01-01 00:00:00.000 debug [s:c] detail true\n");
}

// What a client sent, quoted in a line, cannot end that line or reach the terminal raw.
TEST_F(LogTest, StderrSinkEscapesControlCharactersOfTheMessage) {
  FixedClock clock(Date::fromUnixTime(0));
  StderrLogSink sink(clock);
  setLogSink(&sink);
  const Logger logger("s", "c");
  struct Case {
    std::string text;
    std::string shown;
  };
  // Control bytes come out as visible escapes, and a backslash is doubled so that a typed \n
  // differs from an escaped line break. The bytes c2 9b encode a control character from the C1
  // range and are escaped; c2 a0, just past that range, and the accented letter stay as they are.
  // That literal is split after \x9b because the digits 31 would otherwise be read as part of the
  // hex escape.
  const Case cases[] = {
      {"x\n1970-01-01 00:00:00.000 info  [s:c] forged",
       "x\\n1970-01-01 00:00:00.000 info  [s:c] forged"},
      {"\r\t\x1b[2J\x7f\x01", "\\r\\t\\x1b[2J\\x7f\\x01"},
      {"C1 \xc2\x9b"
       "31m, not C1 \xc2\xa0 \xc3\xa9",
       "C1 \\xc2\\x9b31m, not C1 \xc2\xa0 \xc3\xa9"},
      {"a\\nb", "a\\\\nb"},
  };
  for (const Case& c : cases) {
    // Each row has its own capture, so its expected text is exactly one line, ended by the sink's
    // own line break.
    testing::internal::CaptureStderr();
    logger.error("Raw message prefix: %{public}s", c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "1970-01-01 00:00:00.000 error [s:c] Raw message prefix: " + c.shown + "\n")
        << c.text;
  }
}

}  // namespace
}  // namespace platform
