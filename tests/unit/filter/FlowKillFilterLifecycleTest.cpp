/*
 * Checks what the filter provider does when it is started and stopped. Starting logs a line, asks
 * the system to apply settings without rules, and reports the outcome through a completion;
 * stopping logs the reason and completes before it returns. The simulated system answers only when
 * its queue is run, which lets the tests look at the state between request and answer.
 */
#include <optional>
#include <string>
#include <vector>

#include "FlowKillFilterTestFixture.h"

namespace forkgate::filter_test {
namespace {

using platform::Error;
using platform::NEFilterAction;

// `applyError` and `expectedError` are separate because a detached provider reports an error
// although the system never answered.
struct StartCase {
  const char* name;
  bool attached;
  std::optional<std::string> applyError;  // what the system answers the settings with
  std::optional<std::string> expectedError;
  LogLine outcomeLine;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class FilterStartTest : public FlowKillFilterTest,
                        public ::testing::WithParamInterface<StartCase> {};

TEST_P(FilterStartTest, AppliesEmptyFilterDataSettingsAndCompletesOnlyFromTheApplyCallback) {
  const StartCase& c = GetParam();
  if (c.attached) {
    system.extensionHost().attachFilter(provider);
    system.extensionHost().filterHost().setApplySettingsError(c.applyError);
  }

  int completions = 0;
  std::optional<Error> answer;
  provider->startFilter([&](std::optional<Error> error) {
    ++completions;
    answer = std::move(error);
  });
  std::vector<LogLine> expected = {infoLine("Filter provider started")};
  // A detached provider has no answer to wait for: it has already completed inside startFilter, so
  // its start and failure lines are compared together below.
  if (c.attached) {
    // The system answers on its queue; nothing may complete before it does.
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(takeFilterLog(), expected);
    expected.clear();
    system.runUntilIdle();
  }
  expected.push_back(c.outcomeLine);

  EXPECT_EQ(takeFilterLog(), expected);
  EXPECT_EQ(completions, 1);
  // This has to stop the test on a mismatch, because the block below dereferences `expectedError`
  // whenever there is an answer.
  ASSERT_EQ(answer.has_value(), c.expectedError.has_value());
  if (answer) {
    EXPECT_EQ(answer->localizedDescription, *c.expectedError);
    // The domain tells a refusal by the system from a failure to reach it.
    EXPECT_EQ(answer->domain,
              c.attached ? platform::NEFilterErrorDomain : platform::NEVPNErrorDomain);
  }
  if (c.attached) {
    const auto& requests = system.extensionHost().filterHost().requests();
    // Exactly one request must exist before its first element is read.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]->rules.empty());
    EXPECT_EQ(requests[0]->defaultAction, NEFilterAction::filterData);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FilterStartTest,
    ::testing::Values(StartCase{"applied", true, std::nullopt, std::nullopt,
                                infoLine("Filter settings applied (default: filterData)")},
                      StartCase{"refused", true, "The filter configuration is invalid.",
                                "The filter configuration is invalid.",
                                errorLine("Failed to apply filter settings: %s",
                                          "The filter configuration is invalid.")},
                      StartCase{"detached", false, std::nullopt,
                                "The provider is not attached to the system.",
                                errorLine("Failed to apply filter settings: %s",
                                          "The provider is not attached to the system.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowKillFilterTest, StartCompletesOnceEvenWhenTheProviderIsGoneBeforeTheSystemAnswers) {
  system.extensionHost().attachFilter(provider);
  int completions = 0;
  provider->startFilter([&](std::optional<Error> error) {
    ++completions;
    EXPECT_FALSE(error.has_value());
  });
  // The host's reference and the fixture's are both given up while the answer is still queued, so
  // the callback has to work without the provider. The completion still reports success, but the
  // line about applied settings is not logged.
  system.extensionHost().attachFilter(nullptr);
  provider.reset();
  system.runUntilIdle();

  EXPECT_EQ(completions, 1);
  EXPECT_EQ(takeFilterLog(), std::vector<LogLine>{infoLine("Filter provider started")});
}

TEST_F(FlowKillFilterTest, StopLogsTheReasonAndCompletesAtOnce) {
  // Reasons are logged as plain numbers, negative ones included. Taking the log in each round
  // empties it, so exactly one line is expected per stop.
  for (platform::NEProviderStopReason reason : {0L, 1L, 12L, -3L}) {
    int completions = 0;
    provider->stopFilter(reason, [&] { ++completions; });
    EXPECT_EQ(completions, 1) << reason;
    EXPECT_EQ(takeFilterLog(),
              std::vector<LogLine>{infoLine("Filter provider stopped, reason: %ld", reason)});
  }
}

TEST_F(FlowKillFilterTest, StopKeepsTheProcessCacheAndTheCoordinatorState) {
  const std::string browser = "io.filtertest.browser";
  const platform::Data token = addApp(101, "Browser", browser);
  coordinator.updateMonitoredApps({browser});
  coordinator.updateVpnState(true, "allow");
  sim::SimFilterFlow flow(token);
  ASSERT_EQ(provider->resolveAppBundleId(flow), browser);

  provider->stopFilter(0, [] {});
  // With the process gone, the resolution below can succeed only from an entry that outlived the
  // stop.
  system.processes().removeProcess(101);

  EXPECT_EQ(provider->resolveAppBundleId(flow), browser);
  EXPECT_TRUE(coordinator.hasReceivedState());
  EXPECT_TRUE(coordinator.shouldMonitorFlow(browser));
}

}  // namespace
}  // namespace forkgate::filter_test
