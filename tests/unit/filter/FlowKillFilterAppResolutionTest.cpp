/*
 * Checks how the filter provider turns a flow's audit token into an application's bundle id. A
 * process whose own bundle is monitored or blocked resolves to it directly; otherwise a monitored
 * or blocked ancestor is preferred, and the process's own bundle, if it has one, is the fallback.
 * The tests build a process tree and bundles in the simulated system, resolve a flow, and compare
 * both the answer and the log lines. To tell a cached answer from a fresh lookup, they then remove
 * or replace the process and resolve the same token again.
 */
#include <optional>
#include <string>
#include <vector>

#include "FlowKillFilterTestFixture.h"

namespace forkgate::filter_test {
namespace {

// The first two go on the coordinator's monitored and blocked lists and can be found through a
// descendant. The other two are on neither list, so they are expected only as a process's own
// bundle.
const std::string kMonitoredApp = "io.filtertest.browser";
const std::string kBlockedApp = "io.filtertest.game";
const std::string kOtherApp = "io.filtertest.editor";
const std::string kHelperBundle = "io.filtertest.helper";

struct TreeProcess {
  std::int32_t pid;
  std::int32_t ppid;
  // Empty for a process whose path cannot be read, which the filter logs as "<no path>".
  std::optional<std::string> path;
};

struct Bundle {
  std::string directory;
  std::string bundleId;
};

// One process tree with the flow's token and the outcome of resolving it. An empty `token` is a
// flow that carries none, an empty `expected` means unresolved, and `logs` is the complete list of
// filter lines from the first resolution, so an empty list demands silence.
struct ResolutionCase {
  const char* name;
  std::vector<TreeProcess> processes;
  std::vector<Bundle> bundles;
  std::optional<platform::Data> token;
  std::optional<std::string> expected;
  std::vector<LogLine> logs;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failures instead
// of the whole structure.
void PrintTo(const ResolutionCase& c, std::ostream* out) { *out << c.name; }

// A chain of bundle-less helpers 301 -> 302 -> ... -> 300 + depth, whose last member is the
// monitored application: the application is `depth` ancestors above the flow's process 301.
ResolutionCase ancestorAtDepth(const char* name, std::int32_t depth, bool found) {
  ResolutionCase c{name,
                   {},
                   {{bundleDirectoryOf("Browser"), kMonitoredApp}},
                   sim::auditTokenFor(301, kUserId),
                   std::nullopt,
                   {}};
  // With depth 5 this adds helpers 301 to 305, each the child of the next pid, and the application
  // becomes 306. With depth 6 it becomes 307, one level beyond the reach of the search.
  for (std::int32_t pid = 301; pid < 301 + depth; ++pid) {
    c.processes.push_back({pid, pid + 1, "/usr/local/bin/helper" + std::to_string(pid)});
  }
  c.processes.push_back({301 + depth, 1, executableOf("Browser")});
  if (found) {
    c.expected = kMonitoredApp;
    c.logs = {
        debugLine("Resolved %{public}s -> %{public}s via process tree", "pid:301", kMonitoredApp)};
  } else {
    c.logs = {debugLine("pid=%d path=%{public}s bundleId=nil", 301, "/usr/local/bin/helper301")};
  }
  return c;
}

std::vector<ResolutionCase> resolutionCases() {
  const std::vector<Bundle> apps = {{bundleDirectoryOf("Browser"), kMonitoredApp},
                                    {bundleDirectoryOf("Game"), kBlockedApp},
                                    {bundleDirectoryOf("Editor"), kOtherApp},
                                    {"/Library/Helpers/Helper.app", kHelperBundle}};
  const auto token = [](std::int32_t pid) { return sim::auditTokenFor(pid, kUserId); };
  // The token cases surround the accepted size: 31 and 33 bytes fail to parse, and so does a
  // 32-byte token whose pid is negative. An answer found through an ancestor is logged under the
  // process's own bundle id if it has one, otherwise under "pid:" and its number. Pid 1 is not
  // accepted as an ancestor, even though one case gives it the monitored application's executable.
  return {
      {"NoToken", {}, {}, std::nullopt, std::nullopt, {debugLine("No auditToken on flow")}},
      {"ShortToken",
       {},
       {},
       platform::Data(31, 0),
       std::nullopt,
       {debugLine("auditToken parse failed, size=%ld", 31)}},
      {"LongToken",
       {},
       {},
       platform::Data(33, 0),
       std::nullopt,
       {debugLine("auditToken parse failed, size=%ld", 33)}},
      {"PidWithTopBitSet",
       {},
       {},
       sim::auditTokenFor(-5, kUserId),
       std::nullopt,
       {debugLine("auditToken parse failed, size=%ld", 32)}},
      {"OwnMonitoredBundle",
       {{101, 1, executableOf("Browser")}},
       apps,
       token(101),
       kMonitoredApp,
       {}},
      {"OwnBlockedBundle", {{102, 1, executableOf("Game")}}, apps, token(102), kBlockedApp, {}},
      {"OwnUninterestingBundleWithoutInterestingAncestor",
       {{101, 1, executableOf("Browser")}, {103, 101, executableOf("Editor")}},
       {{bundleDirectoryOf("Editor"), kOtherApp}},
       token(103),
       kOtherApp,
       {}},
      {"HelperWithoutBundleOfMonitoredApp",
       {{101, 1, executableOf("Browser")}, {201, 101, "/usr/local/bin/fetch"}},
       apps,
       token(201),
       kMonitoredApp,
       {debugLine("Resolved %{public}s -> %{public}s via process tree", "pid:201", kMonitoredApp)}},
      {"BundledHelperOfBlockedGrandParent",
       {{102, 1, executableOf("Game")},
        {202, 102, "/usr/local/bin/launcher"},
        {203, 202, "/Library/Helpers/Helper.app/Contents/MacOS/Helper"}},
       apps,
       token(203),
       kBlockedApp,
       {debugLine("Resolved %{public}s -> %{public}s via process tree", kHelperBundle,
                  kBlockedApp)}},
      ancestorAtDepth("AncestorFiveLevelsUpIsFound", 5, true),
      ancestorAtDepth("AncestorSixLevelsUpIsNeverFound", 6, false),
      {"ParentIsTheFirstUserProcess",
       {{1, 0, executableOf("Browser")}, {204, 1, "/usr/libexec/agent"}},
       apps,
       token(204),
       std::nullopt,
       {debugLine("pid=%d path=%{public}s bundleId=nil", 204, "/usr/libexec/agent")}},
      {"NoPath",
       {{101, 1, executableOf("Browser")}, {205, 0, std::nullopt}},
       apps,
       token(205),
       std::nullopt,
       {debugLine("pid=%d path=%{public}s bundleId=nil", 205, "<no path>")}},
      {"ExitedProcess",
       {},
       apps,
       token(206),
       std::nullopt,
       {debugLine("pid=%d path=%{public}s bundleId=nil", 206, "<no path>")}},
  };
}

class FilterResolutionTest : public FlowKillFilterTest,
                             public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(FilterResolutionTest, ResolvesTheFlowsApplicationAndCachesOnlyResolvedTokens) {
  const ResolutionCase& c = GetParam();
  for (const TreeProcess& p : c.processes) addProcess(p.pid, p.ppid, p.path);
  for (const Bundle& b : c.bundles) system.bundles().addBundle(b.directory, b.bundleId);
  // Both lists must be set before resolving, since they decide which bundles the search through
  // the ancestors accepts.
  coordinator.updateMonitoredApps({kMonitoredApp});
  coordinator.updateBlockedApps({kBlockedApp});
  // Drops whatever the setup logged, so the comparison below covers the resolution alone.
  system.logSink().clear();

  const sim::SimFilterFlow flow(c.token);
  EXPECT_EQ(provider->resolveAppBundleId(flow), c.expected);
  EXPECT_EQ(takeFilterLog(), c.logs);

  // With the processes gone, only a cached resolution still answers, and silently.
  for (const TreeProcess& p : c.processes) system.processes().removeProcess(p.pid);
  // A new flow object with the same token: the cached answer must depend on the token, not on the
  // flow.
  const auto again = provider->resolveAppBundleId(sim::SimFilterFlow(c.token));
  EXPECT_EQ(again, c.expected);
  // An unresolved token is looked up afresh and may log again, so silence is required only of
  // cached answers.
  if (again) {
    EXPECT_EQ(takeFilterLog(), std::vector<LogLine>{});
  }
}

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, FilterResolutionTest, ::testing::ValuesIn(resolutionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowKillFilterTest, ACachedTokenCostsNoProcessOrBundleLookup) {
  const platform::Data token = addApp(101, "Browser", kMonitoredApp);
  coordinator.updateMonitoredApps({kMonitoredApp});
  ASSERT_EQ(provider->resolveAppBundleId(sim::SimFilterFlow(token)), kMonitoredApp);
  // The process stays alive in this test, so the answer alone could not reveal a second lookup; an
  // unchanged number of opened bundle paths does.
  const std::size_t opened = system.bundles().openedPaths().size();

  EXPECT_EQ(provider->resolveAppBundleId(sim::SimFilterFlow(token)), kMonitoredApp);
  EXPECT_EQ(system.bundles().openedPaths().size(), opened);
}

TEST_F(FlowKillFilterTest, AnUninterestingResolutionStaysCachedAfterItsParentBecomesMonitored) {
  addApp(101, "Browser", kMonitoredApp);
  system.bundles().addBundle("/Library/Helpers/Helper.app", kHelperBundle);
  const platform::Data token =
      addProcess(207, 101, "/Library/Helpers/Helper.app/Contents/MacOS/Helper");
  const sim::SimFilterFlow flow(token);
  // Nothing is monitored yet, so the parent is passed over and the helper's own bundle is cached.
  // Updating the lists later does not discard that entry.
  ASSERT_EQ(provider->resolveAppBundleId(flow), kHelperBundle);

  coordinator.updateMonitoredApps({kMonitoredApp});
  EXPECT_EQ(provider->resolveAppBundleId(flow), kHelperBundle);
}

TEST_F(FlowKillFilterTest, AFailedResolutionIsTriedAgainOnTheNextFlow) {
  addProcess(208, 1, "/usr/local/bin/tool");
  const sim::SimFilterFlow flow(sim::auditTokenFor(208, kUserId));
  ASSERT_EQ(provider->resolveAppBundleId(flow), std::nullopt);

  // Pid 208 now runs an executable inside a bundle while the flow keeps its token; a remembered
  // failure would still answer with nothing.
  addApp(208, "Editor", kOtherApp);
  EXPECT_EQ(provider->resolveAppBundleId(flow), kOtherApp);
}

TEST_F(FlowKillFilterTest, TheCacheIsKeyedByTheWholeTokenNotThePidAlone) {
  const platform::Data first = addApp(101, "Browser", kMonitoredApp);
  ASSERT_EQ(provider->resolveAppBundleId(sim::SimFilterFlow(first)), kMonitoredApp);

  // The same pid, reused by another user's process of another application.
  addApp(101, "Editor", kOtherApp);
  // This token differs from `first` only in its user id, 502 instead of 501, and that is enough to
  // miss the cached entry.
  EXPECT_EQ(provider->resolveAppBundleId(sim::SimFilterFlow(sim::auditTokenFor(101, kUserId + 1))),
            kOtherApp);
  // Pid 101 now runs Editor, so this answer can come only from the entry stored for the first
  // token.
  EXPECT_EQ(provider->resolveAppBundleId(sim::SimFilterFlow(first)), kMonitoredApp);
}

TEST_F(FlowKillFilterTest, TheCacheIsEmptiedWhenItWouldGrowPastAThousandEntries) {
  system.bundles().addBundle(bundleDirectoryOf("Editor"), kOtherApp);
  constexpr std::int32_t firstPid = 1000;
  constexpr std::int32_t limit = 1000;
  const auto tokenOf = [](std::int32_t pid) {
    return sim::SimFilterFlow(sim::auditTokenFor(pid, kUserId));
  };
  const auto isResolved = [&](std::int32_t pid) {
    return provider->resolveAppBundleId(tokenOf(pid)).has_value();
  };
  // The inclusive bound adds 1001 processes, pids 1000 to 2000. The next loop resolves the first
  // 1000 and fills the cache exactly, leaving pid 2000 to push it over.
  for (std::int32_t pid = firstPid; pid <= firstPid + limit; ++pid) {
    addProcess(pid, 1, executableOf("Editor"));
  }
  for (std::int32_t pid = firstPid; pid < firstPid + limit; ++pid) ASSERT_TRUE(isResolved(pid));

  // Processes that are gone answer only from the cache.
  system.processes().removeProcess(firstPid);
  system.processes().removeProcess(firstPid + 1);
  EXPECT_TRUE(isResolved(firstPid)) << "a full cache still holds every entry";

  // The 1001st distinct token: the cache is emptied first and then holds this entry alone.
  ASSERT_TRUE(isResolved(firstPid + limit));
  system.processes().removeProcess(firstPid + limit);
  EXPECT_TRUE(isResolved(firstPid + limit));
  // Pid 1001 was cached and its process is gone, so failing to resolve it proves its entry was
  // dropped.
  EXPECT_FALSE(isResolved(firstPid + 1)) << "the cache was emptied before the new entry";
}

}  // namespace
}  // namespace forkgate::filter_test
