/*
 * Checks which running direct sessions a reload of the rules ends, and when. A test starts
 * sessions with run, rewrites the rules file, calls the handler and then moves the simulated
 * clock, because kills are scheduled at 50 ms steps and not carried out at once. A session leaves
 * the registry when its kill is scheduled, while its flow closes later, so the registry count and
 * the flow's recorded closes are checked separately. The sids that link log lines to sessions are
 * themselves read from the log, which is consumed when taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "direct/SessionRegistry.h"
#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

using platform::LogLevel;

// The delay is logged as text, hence %s, and tests compare it as a string such as "50".
constexpr const char* kEvaluating =
    "Evaluating session sid=%ld flowHash=%ld: bundleId=%{public}s shouldKill=%{bool}d";
constexpr const char* kGracefulKill =
    "Scheduling graceful kill: sid=%ld bundleId=%{public}s delay=%sms";
constexpr const char* kBlockKill = "Scheduling block kill: sid=%ld bundleId=%{public}s delay=%sms";
constexpr const char* kBlockKilled = "Killed %ld proxy sessions for %ld newly-blocked apps";

// One direct session started by the direct path, as a flow routed "direct" gets it.
struct RunningSession {
  // Shared with the provider, so the closes recorded on it can still be read after the session or
  // even the provider is gone.
  std::shared_ptr<sim::SimTCPFlow> flow;
  // Stays 0 until the creation line is found, and run reports a session still at 0 as not created.
  std::int64_t sid = 0;
  std::int64_t flowHash = 0;
  std::string bundleId;

  // The flow's sides closed with a reset, once each: the application sees the kill.
  bool endedByReset() const {
    const auto& reads = flow->record().readCloses();
    const auto& writes = flow->record().writeCloses();
    const platform::Error reset{platform::NEAppProxyErrorDomain,
                                platform::NEAppProxyFlowErrorPeerReset, ""};
    // Exactly one close on each side is required, so a second close makes this false just as a
    // missing one or another error does.
    return reads.size() == 1 && writes.size() == 1 && reads[0] == reset && writes[0] == reset;
  }
  // Not the opposite of endedByReset: a flow closed on one side only, or with another error,
  // satisfies neither.
  bool untouched() const {
    return flow->record().readCloses().empty() && flow->record().writeCloses().empty();
  }
};

class SessionKillsTest : public ProxyProviderTest {
 protected:
  // Gives the direct path a Wi-Fi interface and a network path before any session starts. The
  // monitor must start after both are set, and the idle run lets it take them in.
  void SetUp() override {
    ProxyProviderTest::SetUp();
    system.interfaceAddresses().setInterfaces(
        {{"en0", platform::NWInterfaceType::wifi, {"192.168.1.20"}}});
    system.network().setInitialPath(std::vector<std::string>{"en0"});
    provider->startPathMonitor();
    system.runUntilIdle();
    takeLines();
  }

  SessionRegistry& sessions() { return TransparentProxyProviderTestAccess::sessions(*provider); }

  // Starts a direct session and learns its sid and flow hash from the line logged on creation. It
  // consumes the log twice, so lines that a test still needs must be taken before the call.
  RunningSession& run(const std::string& bundleId) {
    RunningSession running;
    running.bundleId = bundleId;
    running.flow = std::make_shared<sim::SimTCPFlow>(
        platform::NEFlowMetaData{bundleId, std::nullopt},
        platform::NWHostEndpoint::endpointWithHostname("203.0.113.7", "443"));
    takeLines();
    {
      // Runs the call under the flow's id, the same id by which a later test looks up the
      // connection opened here.
      sim::ScopedFlowContext context(system.dispatcher(), running.flow->id());
      EXPECT_TRUE(provider->proxyTCPFlowDirect(running.flow, bundleId));
    }
    for (const LogLine& line : takeLines()) {
      // Must match the provider's format exactly; otherwise the sid stays 0 and the check below
      // fails.
      if (line.format !=
          "Session created: sid=%ld flowHash=%ld bundleId=%{public}s totalSessions=%ld") {
        continue;
      }
      running.sid = std::get<std::int64_t>(line.arguments[0]);
      running.flowHash = std::get<std::int64_t>(line.arguments[1]);
    }
    EXPECT_NE(running.sid, 0) << "no session for " << bundleId;
    // Each session gets its own heap object, so the returned reference stays valid when later
    // calls make the vector grow.
    running_.push_back(std::make_unique<RunningSession>(std::move(running)));
    return *running_.back();
  }

  std::vector<LogLine> takeLinesOf(std::initializer_list<std::string_view> formats) {
    std::vector<LogLine> kept;
    for (LogLine& line : takeLines()) {
      if (std::find(formats.begin(), formats.end(), line.format) != formats.end()) {
        kept.push_back(std::move(line));
      }
    }
    return kept;
  }

  // Counts over the sessions started with run, which lets a test follow staggered kills without
  // knowing which session comes next.
  std::size_t endedByReset() const {
    return static_cast<std::size_t>(std::count_if(running_.begin(), running_.end(),
                                                  [](const auto& r) { return r->endedByReset(); }));
  }

  std::vector<std::unique_ptr<RunningSession>> running_;
};

// The kill lines of one sweep: the sids in scheduling order and their delays.
struct ScheduledKill {
  std::int64_t sid;
  std::string bundleId;
  std::string delay;
};

// Keeps the log order, which is the scheduling order, so the index of an entry tells its place in
// the stagger. The argument types must be integer, text, text; another type makes std::get throw.
std::vector<ScheduledKill> scheduledKills(const std::vector<LogLine>& lines, const char* format) {
  std::vector<ScheduledKill> kills;
  for (const LogLine& line : lines) {
    if (line.format != format) continue;
    kills.push_back({std::get<std::int64_t>(line.arguments[0]),
                     std::get<std::string>(line.arguments[1]),
                     std::get<std::string>(line.arguments[2])});
  }
  return kills;
}

// The rule for com.example.app also covers com.example.app.helper, but not
// com.example.application, which shares only the leading text. An identifier must therefore be
// equal or continue with a dot, and three of the four sessions end.
TEST_F(SessionKillsTest, LeavingDirectEndsTheApplicationsSessionsFiftyMillisecondsApart) {
  startWith(R"({"rules": {"com.example.app": "direct", "com.example.application": "direct"}})");
  RunningSession& first = run("com.example.app");
  RunningSession& helper = run("com.example.app.helper");
  RunningSession& second = run("com.example.app");
  RunningSession& other = run("com.example.application");
  system.runUntilIdle();
  takeLines();
  // Taken before the reload, to show that removing sessions raises the generation.
  const SessionRegistry::Generation before = sessions().generation();

  writeRules(R"({"rules": {"com.example.app": "vpn", "com.example.application": "direct"}})");
  provider->handleRulesChangedNotification();

  // Out of the registry at once, before any of them has ended.
  EXPECT_EQ(sessions().count(), 1u);
  EXPECT_GT(sessions().generation(), before);
  // Even the kill with delay 0 goes through a queue, so nothing has closed when the handler
  // returns.
  EXPECT_EQ(endedByReset(), 0u);
  const std::vector<LogLine> lines = takeLines(kProxyCategory);

  std::vector<LogLine> evaluations;
  for (const LogLine& line : lines) {
    if (line.format == kEvaluating || line.format == kActiveCount) evaluations.push_back(line);
  }
  // One line with the number of active sessions plus one evaluation for each of the four.
  ASSERT_EQ(evaluations.size(), 5u);
  EXPECT_EQ(evaluations[0], proxyLine(LogLevel::debug, kActiveCount, {integer(4)}));
  for (const RunningSession* s : {&first, &helper, &second, &other}) {
    const LogLine expected = proxyLine(LogLevel::debug, kEvaluating,
                                       {integer(s->sid), integer(s->flowHash), text(s->bundleId),
                                        flag(s->bundleId != "com.example.application")});
    // Each evaluation is looked for anywhere in the list, since the order in which the registry is
    // walked is not fixed.
    EXPECT_EQ(std::count(evaluations.begin(), evaluations.end(), expected), 1) << s->sid;
  }

  const std::vector<ScheduledKill> kills = scheduledKills(lines, kGracefulKill);
  ASSERT_EQ(kills.size(), 3u);
  // The delay is the position times 50 ms. Which session gets which place is left open, so the
  // sids are compared as a set further down.
  EXPECT_EQ(kills[0].delay, "0");
  EXPECT_EQ(kills[1].delay, "50");
  EXPECT_EQ(kills[2].delay, "100");
  std::set<std::int64_t> killedSids;
  for (const ScheduledKill& kill : kills) killedSids.insert(kill.sid);
  EXPECT_EQ(killedSids, (std::set<std::int64_t>{first.sid, helper.sid, second.sid}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       proxyLine(LogLevel::info, kGracefullyKilled, {integer(3), integer(1)})),
            1);

  // Each one ends at its own time, on the user-initiated queue.
  system.runUntilIdle();
  EXPECT_EQ(endedByReset(), 1u);
  system.advance(0.049);
  EXPECT_EQ(endedByReset(), 1u);
  system.advance(0.001);
  EXPECT_EQ(endedByReset(), 2u);
  system.advance(0.049);
  EXPECT_EQ(endedByReset(), 2u);
  system.advance(0.001);
  EXPECT_EQ(endedByReset(), 3u);
  EXPECT_TRUE(other.untouched());
}

// Without a rule an application goes the default way; under the default "direct" its first
// rule of another kind takes it off the direct route like a changed "direct" rule would.
TEST_F(SessionKillsTest, ARuleForAnApplicationTheDirectDefaultCarriedEndsItsSessions) {
  for (const char* decision : {"vpn", "block"}) {
    SCOPED_TRACE(decision);
    startWith(R"({"rules": {}, "defaultAction": "direct"})");
    // The application has no rule of its own here and is direct only through the default action.
    RunningSession& running = run("com.example.app");
    system.runUntilIdle();
    takeLines();

    writeRules(std::string(R"({"rules": {"com.example.app": ")") + decision + R"("}})");
    provider->handleRulesChangedNotification();
    // Longer than needed, as the only kill has delay 0.
    system.advance(0.2);

    EXPECT_TRUE(running.endedByReset());
    EXPECT_EQ(sessions().count(), 0u);
    EXPECT_EQ(takeLinesOf({kGracefullyKilled}),
              std::vector<LogLine>{
                  proxyLine(LogLevel::info, kGracefullyKilled, {integer(1), integer(1)})});
  }
}

// The changed rule is counted even though there is nothing to end: the summary reports 0 sessions
// for 1 application, no evaluation is logged, and the line for no changes must not appear.
TEST_F(SessionKillsTest, AChangeWithoutRunningSessionsStillReportsTheKills) {
  startWith(R"({"rules": {"com.example.app": "direct"}})");
  writeRules(R"({"rules": {"com.example.app": "vpn"}})");
  provider->handleRulesChangedNotification();

  EXPECT_EQ(takeLinesOf({kActiveCount, kEvaluating, kGracefulKill, kGracefullyKilled, kNoChanges}),
            (std::vector<LogLine>{
                proxyLine(LogLevel::debug, kActiveCount, {integer(0)}),
                proxyLine(LogLevel::info, kGracefullyKilled, {integer(0), integer(1)}),
            }));
}

// Two opposite changes meet in one reload. com.example.a leaves direct and loses its session;
// com.example.b becomes direct, which ends nothing but needs a flush. The summary must come before
// the flush and count only the first change.
TEST_F(SessionKillsTest, MovingToDirectKeepsTheSessionsAndFlushesAfterTheKills) {
  startWith(R"({"rules": {"com.example.a": "direct", "com.example.b": "vpn"}})");
  RunningSession& a = run("com.example.a");
  system.runUntilIdle();
  takeLines();

  writeRules(R"({"rules": {"com.example.a": "vpn", "com.example.b": "direct"}})");
  provider->handleRulesChangedNotification();

  EXPECT_EQ(takeLinesOf({kGracefullyKilled, kAddingSentinel}),
            (std::vector<LogLine>{
                proxyLine(LogLevel::info, kGracefullyKilled, {integer(1), integer(1)}),
                proxyLine(LogLevel::debug, kAddingSentinel),
            }));
  system.runUntilIdle();
  EXPECT_TRUE(a.endedByReset());
  EXPECT_EQ(system.extensionHost().proxyHost().requests().size(), 2u);
}

// The rules stay the same, so these kills come from the blocked set alone. The helper goes with
// com.example.a, and the summary counts 2 sessions for 1 application, not 2 applications.
TEST_F(SessionKillsTest, BlockingEndsTheSessionsOfTheBlockedApplicationsOnly) {
  startWith(R"({"rules": {"com.example.a": "direct", "com.example.b": "direct"}})");
  RunningSession& a = run("com.example.a");
  RunningSession& aHelper = run("com.example.a.helper");
  RunningSession& b = run("com.example.b");
  system.runUntilIdle();
  takeLines();

  writeRules(R"({"rules": {"com.example.a": "direct", "com.example.b": "direct"},
                 "blockedApps": ["com.example.a"]})");
  provider->handleRulesChangedNotification();
  const std::vector<LogLine> lines = takeLines(kProxyCategory);

  EXPECT_EQ(sessions().count(), 1u);
  const std::vector<ScheduledKill> kills = scheduledKills(lines, kBlockKill);
  ASSERT_EQ(kills.size(), 2u);
  EXPECT_EQ(kills[0].delay, "0");
  EXPECT_EQ(kills[1].delay, "50");
  EXPECT_EQ(std::set<std::int64_t>({kills[0].sid, kills[1].sid}),
            (std::set<std::int64_t>{a.sid, aHelper.sid}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       proxyLine(LogLevel::info, kBlockKilled, {integer(2), integer(1)})),
            1);
  // Reaches both kills, the one at 0 and the one at 50 ms.
  system.advance(0.05);
  EXPECT_TRUE(a.endedByReset());
  EXPECT_TRUE(aHelper.endedByReset());
  EXPECT_TRUE(b.untouched());
}

// Matching goes one way: blocking com.example.b.helper does not touch its parent com.example.b,
// and com.exam is only a piece of text before it. Unlike a rule change, a block without matching
// sessions logs nothing, not even a summary with 0.
TEST_F(SessionKillsTest, BlockingAnApplicationWithoutSessionsLogsNoKill) {
  startWith(R"({"rules": {"com.example.b": "direct"}})");
  RunningSession& b = run("com.example.b");
  system.runUntilIdle();
  takeLines();

  provider->killSessionsForBlockedApps({"com.example.a", "com.example.b.helper", "com.exam"});
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
  EXPECT_EQ(sessions().count(), 1u);
  // Far beyond a first delay, so a kill scheduled without a log line would show as well.
  system.advance(1);
  EXPECT_TRUE(b.untouched());
}

// Both kills are pending when the provider is destroyed. They must not depend on it, or the flows
// would stay open although their sessions have left the registry.
TEST_F(SessionKillsTest, ScheduledKillsRunAfterTheProviderIsGone) {
  startWith(R"({"rules": {"com.example.app": "direct"}})");
  RunningSession& first = run("com.example.app");
  RunningSession& second = run("com.example.app");
  system.runUntilIdle();
  writeRules(R"({"rules": {"com.example.app": "vpn"}})");
  provider->handleRulesChangedNotification();

  std::weak_ptr<TransparentProxyProvider> released = provider;
  system.extensionHost().attachProxy(TransparentProxyProvider::create());
  provider.reset();
  // Without this check the test could pass merely because something still kept the provider alive.
  ASSERT_TRUE(released.expired());

  system.advance(0.05);
  EXPECT_TRUE(first.endedByReset());
  EXPECT_TRUE(second.endedByReset());
}

TEST_F(SessionKillsTest, ASessionThatEndedBeforeItsKillIsNotEndedTwice) {
  startWith(R"({"rules": {"com.example.app": "direct"}})");
  run("com.example.app");
  run("com.example.app");
  system.runUntilIdle();
  writeRules(R"({"rules": {"com.example.app": "vpn"}})");
  provider->handleRulesChangedNotification();
  const std::vector<ScheduledKill> kills = scheduledKills(takeLines(), kGracefulKill);
  ASSERT_EQ(kills.size(), 2u);
  ASSERT_EQ(kills[1].delay, "50");
  // Which of the two sessions was scheduled second is not fixed, so it is found by the sid in the
  // kill line with delay 50.
  const auto later = std::find_if(running_.begin(), running_.end(),
                                  [&](const auto& r) { return r->sid == kills[1].sid; });
  ASSERT_NE(later, running_.end());
  const RunningSession& ending = **later;

  // Its connection fails before its kill is due, and the session ends by itself.
  std::shared_ptr<sim::SimConnection> connection =
      system.network().connectionForFlow(ending.flow->id());
  ASSERT_NE(connection, nullptr);
  connection->setState(platform::NWConnectionStateKind::failed,
                       platform::Error{"NWErrorDomain", 61, "Connection refused"});
  // The clock stands still, so the second session's own kill is still pending while the failure is
  // handled.
  system.runUntilIdle();
  // These are copies, not references; a reference would follow later closes and the comparison at
  // the end could not fail.
  const auto readCloses = ending.flow->record().readCloses();
  const auto writeCloses = ending.flow->record().writeCloses();
  // Ended by itself, with the reset of a failed connection; the kill must add no second close.
  ASSERT_FALSE(readCloses.empty());

  // Passes the 50 ms mark, so the pending kill does run and finds a session that has already
  // ended.
  system.advance(0.2);
  EXPECT_EQ(ending.flow->record().readCloses(), readCloses);
  EXPECT_EQ(ending.flow->record().writeCloses(), writeCloses);
}

}  // namespace
}  // namespace forkgate
