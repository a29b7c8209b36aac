/*
 * Runs the tool on each scenario that has an expectation file and checks that the expected events
 * appear in its output in order. scenarioFiles() finds the pairs on disk when the tests are
 * registered, so a new pair becomes a test without a change here. The second half tests the
 * matcher itself against three fixed events, since the scenario results are only as good as
 * matchInOrder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.h"
#include "unit/scenario/EventMatcher.h"
#include "unit/scenario/ToolRun.h"

namespace scenario_test {
namespace {

namespace fs = std::filesystem;

// Each tests/scenarios/**/NAME.expected.jsonl lists the events that the scenario NAME.json
// beside it must print, in order. Under tests/scenarios/examples/ the scenario is
// examples/NAME.json, the file a newcomer reads.
struct ScenarioFile {
  fs::path expected;
  fs::path scenario;
  // Serves as both the test's name and the sort key.
  std::string name;
};

void PrintTo(const ScenarioFile& file, std::ostream* out) { *out << file.name; }

constexpr std::string_view kExpectedSuffix = ".expected.jsonl";

std::vector<ScenarioFile> scenarioFiles() {
  const fs::path root = fs::path(FORKGATE_SOURCE_DIR) / "tests" / "scenarios";
  std::vector<ScenarioFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string fileName = entry.path().filename().string();
    // Scenario files lie in the same directories, so everything without the suffix is passed over.
    if (!fileName.ends_with(kExpectedSuffix)) continue;
    const std::string stem = fileName.substr(0, fileName.size() - kExpectedSuffix.size());
    const fs::path directory = entry.path().parent_path();
    // Only the last directory name is compared. For tests/scenarios/examples/a.expected.jsonl the
    // scenario is examples/a.json under the source root; in other directories it is the neighbour
    // a.json.
    const bool example = directory.filename() == "examples";
    ScenarioFile file{entry.path(),
                      example ? fs::path(FORKGATE_SOURCE_DIR) / "examples" / (stem + ".json")
                              : directory / (stem + ".json"),
                      fs::relative(directory, root).string() + "_" + stem};
    // gtest allows only letters, digits and underscores in a name, so a path separator or hyphen
    // becomes an underscore: "vpn/x" with the stem "a-b" ends as "vpn_x_a_b". Two files must not
    // reduce to the same name, because gtest rejects duplicates.
    std::replace_if(
        file.name.begin(), file.name.end(), [](char c) { return !std::isalnum(c); }, '_');
    files.push_back(std::move(file));
  }
  // Directory iteration has no defined order; sorting keeps the order of the tests the same on
  // every machine.
  std::sort(files.begin(), files.end(),
            [](const ScenarioFile& a, const ScenarioFile& b) { return a.name < b.name; });
  return files;
}

class ScenarioFilesTest : public ::testing::TestWithParam<ScenarioFile> {};

TEST_P(ScenarioFilesTest, PrintsTheExpectedEventsInOrder) {
  const ScenarioFile& file = GetParam();
  // An expectation file without its scenario fails here with the path that was looked for.
  ASSERT_TRUE(fs::exists(file.scenario)) << file.scenario;
  std::string parseError;
  // A bad line yields an empty list plus an error text, so the error is checked before emptiness
  // to report the real cause.
  const std::vector<Expectation> expectations =
      parseExpectations(forkgate_test::readBytes(file.expected.string()), parseError);
  ASSERT_TRUE(parseError.empty()) << file.expected << ": " << parseError;
  // An empty list would match any output, and the test would pass without checking anything.
  ASSERT_FALSE(expectations.empty()) << file.expected << " expects nothing";

  const ToolRun run = runTool({file.scenario.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");

  // Every line is one JSON object with the time and the event's name.
  std::vector<nlohmann::json> events;
  // A view into run.out, shortened line by line, so run has to outlive the loop.
  std::string_view rest = run.out;
  while (!rest.empty()) {
    // Besides checking the output's form, this keeps end + 1 below in range.
    const std::size_t end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "the output does not end with a newline";
    // With exceptions turned off, malformed text gives a discarded value, which is_object()
    // rejects in the next check.
    nlohmann::json event = nlohmann::json::parse(rest.substr(0, end), nullptr, false);
    // contains() has to come before the brackets, because operator[] on a mutable JSON object
    // inserts a missing key.
    ASSERT_TRUE(event.is_object() && event.contains("t") && event["t"].is_number() &&
                event.contains("event") && event["event"].is_string())
        << rest.substr(0, end);
    events.push_back(std::move(event));
    rest.remove_prefix(end + 1);
  }
  // The report is compared with an empty string instead of tested for emptiness, so a failure
  // prints which expectation was not met.
  EXPECT_EQ(matchInOrder(expectations, events), "") << file.scenario;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioFilesTest, ::testing::ValuesIn(scenarioFiles()),
                         [](const ::testing::TestParamInfo<ScenarioFile>& info) {
                           return info.param.name;
                         });

struct MatchCase {
  const char* name;
  std::vector<const char*> expected;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.name; }

class EventMatcherTest : public ::testing::TestWithParam<MatchCase> {};

// The events every case is matched against.
const std::vector<nlohmann::json>& sampleEvents() {
  // Parsed once, on the first call, and shared by the cases, which only read it.
  static const std::vector<nlohmann::json> events = {
      nlohmann::json::parse(R"({"t":0,"event":"proxyFlowAnswer","flow":"f1","handled":true})"),
      nlohmann::json::parse(R"({"t":0,"event":"log","level":"info","args":["a",1]})"),
      nlohmann::json::parse(
          R"({"t":1,"event":"state","coordinator":{"blocked":["x"],"pending":0},"proxy":null})"),
  };
  return events;
}

TEST_P(EventMatcherTest, MatchesSubsetsInOrder) {
  const MatchCase& c = GetParam();
  std::vector<Expectation> expectations;
  // The 1 is a placeholder line number that appears only in the failure report, which this test
  // does not read.
  for (const char* line : c.expected) expectations.push_back({1, nlohmann::json::parse(line)});
  EXPECT_EQ(matchInOrder(expectations, sampleEvents()).empty(), c.matches);
}

// Each search resumes after the last match. In "OneEventMatchesOnce" event 0 meets the first
// expectation and no later event is a proxyFlowAnswer, so the second fails. "OutOfOrder" finds the
// state at index 2 and has nothing left for the log. Objects match by subset but arrays do not, so
// ["a"] fails against ["a",1].
INSTANTIATE_TEST_SUITE_P(
    Cases, EventMatcherTest,
    ::testing::Values(
        MatchCase{"SubsetInOrder",
                  {R"({"event":"proxyFlowAnswer","handled":true})", R"({"event":"state"})"},
                  true},
        MatchCase{"NestedObjectSubset", {R"({"coordinator":{"blocked":["x"]}})"}, true},
        MatchCase{"OutOfOrder", {R"({"event":"state"})", R"({"event":"log"})"}, false},
        MatchCase{"WrongValue", {R"({"flow":"f1","handled":false})"}, false},
        MatchCase{"ArrayMustBeEqual", {R"({"args":["a"]})"}, false},
        MatchCase{"MissingKey", {R"({"event":"log","format":"x"})"}, false},
        MatchCase{"NullIsAValue", {R"({"proxy":null})"}, true},
        MatchCase{"OneEventMatchesOnce",
                  {R"({"event":"proxyFlowAnswer"})", R"({"event":"proxyFlowAnswer"})"},
                  false}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace scenario_test
