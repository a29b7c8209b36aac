/*
 * Tests how the provider carries a TCP flow directly over a physical interface, or declines it. A
 * flow passes checks of its endpoint, the interface and the port before it becomes a numbered
 * session in the registry, and it leaves the registry when its connection ends. The tests hand
 * over simulated flows, run the simulated system to deliver opens and state changes, and then
 * compare log lines, closes and session counts. Many of them read the session number from the log,
 * so they depend on the order of the lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "direct/ProxySession.h"
#include "platform/Log.h"
#include "platform/Network.h"
#include "proxy/TransparentProxyProvider.h"
#include "sim/SimSystem.h"
#include "support/LogLineHook.h"
#include "unit/direct/DirectSessionFixture.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::NWConnectionStateKind;

constexpr const char* kBundleId = "com.example.app";

// The logged hash is the address of the flow seen as its platform base class. The cast to that
// base must come first, because a base subobject can lie at another address than the whole
// simulated flow.
std::int64_t flowHashOf(const std::shared_ptr<sim::SimTCPFlow>& flow) {
  return static_cast<std::int64_t>(
      reinterpret_cast<std::uintptr_t>(static_cast<platform::NEAppProxyTCPFlow*>(flow.get())));
}

class DirectFlowProxyingTest : public DirectPathTest {
 protected:
  using Access = TransparentProxyProviderTestAccess;

  // Gives the provider an interface to bind to. The tunnel utun3 is passed over, so the default
  // path leads to en0. The system must run for the path to reach the provider, and the lines this
  // logs are dropped so that tests can count their own from zero.
  void withPhysicalInterface(std::vector<std::string> path = {"utun3", "en0"}) {
    system.network().setInitialPath(std::move(path));
    provider->startPathMonitor();
    run();
    takeLines();
  }

  // Sets the fallback by way of the rules file, as a real change would arrive. The value is pasted
  // into the JSON unescaped, so it must hold no quotes or backslashes.
  void setDirectFallback(const std::string& fallback) {
    ASSERT_TRUE(system.files().writeFile(kRulesFilePath,
                                         R"({"rules":{},"directFallback":")" + fallback + R"("})"));
    provider->loadRulesFromSharedFile();
    ASSERT_EQ(provider->routingTable()->directFallback, fallback);
    takeLines();
  }

  // Hands the flow over as the system would, its connection attributed to it.
  [[nodiscard]] bool proxy(const std::shared_ptr<sim::SimTCPFlow>& flow) {
    // Must stay in scope during the call: it ties the new connection to the flow's id, by which
    // connectionForFlow finds it later.
    sim::ScopedFlowContext context(system.dispatcher(), flow->id());
    return provider->proxyTCPFlowDirect(flow, kBundleId);
  }

  // Proxies a flow that should become a session; its sid.
  std::int64_t proxyIntoSession(const std::shared_ptr<sim::SimTCPFlow>& flow) {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(proxy(flow));
    std::vector<LogLine> lines = takeLines();
    EXPECT_FALSE(lines.empty());
    // The number is the first argument of the last line, the one that reports the created session.
    // Without such a line the result is -1 and the failure is left to the caller's checks. The log
    // lines are used up either way.
    if (lines.empty() || lines.back().arguments.empty()) return -1;
    return std::get<std::int64_t>(lines.back().arguments[0]);
  }

  // The total includes the new session, so the first one reports 1.
  static LogLine createdLine(std::int64_t sid, std::int64_t flowHash, std::int64_t total) {
    return proxyLine(LogLevel::debug,
                     "Session created: sid=%ld flowHash=%ld bundleId=%{public}s totalSessions=%ld",
                     {integer(sid), integer(flowHash), text(kBundleId), integer(total)});
  }
  // The remaining count is taken after removal, so the last session to end reports 0.
  static LogLine endedLine(std::int64_t sid, std::int64_t flowHash, std::int64_t remaining) {
    return proxyLine(
        LogLevel::debug,
        "Session ended: sid=%ld flowHash=%ld bundleId=%{public}s remainingSessions=%ld",
        {integer(sid), integer(flowHash), text(kBundleId), integer(remaining)});
  }

  // Belongs to the derived class, so this reference goes away before the base fixture and its
  // simulated system.
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
};

TEST_F(DirectFlowProxyingTest, AFlowWithoutAHostEndpointIsDeclined) {
  withPhysicalInterface();
  auto flow = std::make_shared<sim::SimTCPFlow>(platform::NEFlowMetaData{kBundleId, std::nullopt},
                                                std::make_shared<sim::SimOtherEndpoint>());
  EXPECT_FALSE(proxy(flow));
  EXPECT_EQ(takeLines(),
            std::vector<LogLine>{proxyLine(
                LogLevel::error, "Cannot proxy flow: invalid endpoint, falling back to OS")});
  EXPECT_TRUE(system.network().connections().empty());
}

TEST_F(DirectFlowProxyingTest, WithoutAnInterfaceANonBlockingFallbackDeclinesAndReports) {
  // No path was set and no monitor started, so the provider knows of no interface and has to use
  // the fallback.
  setDirectFallback("vpn");
  auto flow = makeFlow("imap.example.com", "993");
  EXPECT_FALSE(proxy(flow));
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{
                proxyLine(LogLevel::debug,
                          "Direct fallback triggered: behavior=%{public}s bundleId=%{public}s",
                          {text("vpn"), text(kBundleId)}),
                proxyLine(LogLevel::error,
                          "No physical interface, falling back to VPN per fallback setting: "
                          "%{public}s",
                          {text(kBundleId)}),
                proxyLine(LogLevel::error, "Direct connection failed for %s -> %s",
                          {text(kBundleId), text("imap.example.com")})}));
  EXPECT_EQ(system.files().readText(kFailureFile),
            R"([{"bundleId":"com.example.app","host":"imap.example.com",)"
            R"("timestamp":"2026-01-01T00:00:00Z"}])");
  // A declined flow must not have been opened, since it is handed back to the system.
  EXPECT_EQ(flow->record().openCount(), 0);
  EXPECT_EQ(Access::sessions(*provider).count(), 0u);
}

TEST_F(DirectFlowProxyingTest, WithoutAnInterfaceTheBlockFallbackAcceptsAndClosesTheFlow) {
  ASSERT_EQ(provider->routingTable()->directFallback, "block") << "the initial fallback";
  auto flow = makeFlow();
  // Blocking accepts the flow, because declining it would let the system carry it some other way.
  EXPECT_TRUE(proxy(flow));
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{
                proxyLine(LogLevel::debug,
                          "Direct fallback triggered: behavior=%{public}s bundleId=%{public}s",
                          {text("block"), text(kBundleId)}),
                proxyLine(LogLevel::error,
                          "No physical interface, BLOCKING direct flow per fallback setting: "
                          "%{public}s",
                          {text(kBundleId)})}));
  // The flow has to be opened before it can be closed, and the open completes only when the system
  // runs.
  EXPECT_EQ(flow->record().readCloses(), kNotClosed) << "closed once the open completes";
  run();
  EXPECT_EQ(flow->record().openCount(), 1);
  EXPECT_EQ(flow->record().readCloses(), kClosedCleanly);
  EXPECT_EQ(flow->record().writeCloses(), kClosedCleanly);
  EXPECT_TRUE(system.network().connections().empty());
  // Blocking is the chosen outcome, so unlike the VPN fallback it leaves no failure entry.
  EXPECT_FALSE(system.files().exists(kFailureFile));
  EXPECT_EQ(Access::sessions(*provider).count(), 0u);
}

TEST_F(DirectFlowProxyingTest, AnInvalidPortIsDeclinedWithoutUsingASessionNumber) {
  withPhysicalInterface();
  // Takes one session number as a baseline for the count at the end.
  const std::int64_t before = proxyIntoSession(makeFlow());
  // 65536 is one above the largest 16-bit port; the others are a service name, an empty string and
  // a negative number.
  for (const char* port : {"65536", "https", "", "-1"}) {
    EXPECT_FALSE(proxy(makeFlow("93.184.216.34", port)));
    EXPECT_EQ(takeLines().back(),
              proxyLine(LogLevel::error, "Invalid port: %s, falling back to OS", {text(port)}));
  }
  EXPECT_EQ(system.network().connections().size(), 1u);
  // Four flows were refused in between, yet the number rises by just one, so a refused port uses
  // up none.
  EXPECT_EQ(proxyIntoSession(makeFlow()), before + 1);
}

struct HostCase {
  std::string name;
  std::string hostname;
  std::string kind;
};

void PrintTo(const HostCase& c, std::ostream* out) { *out << c.hostname; }

class HostnameKindTest : public DirectFlowProxyingTest,
                         public testing::WithParamInterface<HostCase> {};

TEST_P(HostnameKindTest, TheLogNamesTheKindOfTheHost) {
  withPhysicalInterface();
  ASSERT_TRUE(proxy(makeFlow(GetParam().hostname, "443")));
  const std::vector<LogLine> lines = takeLines();
  // A successful start logs four lines in order: the interface, the binding, the remote endpoint
  // and the created session.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], proxyLine(LogLevel::debug,
                                "remoteEndpoint: %{public}s type=%{public}s interface=%{public}s",
                                {text(GetParam().hostname), text(GetParam().kind), text("en0")}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostnameKindTest,
                         testing::Values(HostCase{"DottedQuad", "93.184.216.34", "IPv4"},
                                         HostCase{"OversizedQuad", "999.1.2.3", "IPv4"},
                                         HostCase{"EmptyPiecesDropped", "1..2.3.4.", "IPv4"},
                                         HostCase{"ThreePieces", "1.2.3", "hostname"},
                                         HostCase{"FivePieces", "1.2.3.4.5", "hostname"},
                                         HostCase{"NotANumber", "1.2.3.x", "hostname"},
                                         HostCase{"Colons", "2606:2800:220:1::248", "IPv6"},
                                         HostCase{"MappedV4", "::ffff:1.2.3.4", "IPv6"},
                                         HostCase{"Name", "example.com", "hostname"}),
                         [](const testing::TestParamInfo<HostCase>& info) {
                           return info.param.name;
                         });

TEST_F(DirectFlowProxyingTest, ASessionBindsToTheInterfaceAndLeavesTheRegistryWhenItEnds) {
  // Two physical interfaces follow the tunnel, and the session must take the first of them, en5.
  withPhysicalInterface({"utun3", "en5", "en0"});
  auto flow = makeFlow("example.com", "8443");
  ASSERT_TRUE(proxy(flow));
  const std::vector<LogLine> lines = takeLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            proxyLine(LogLevel::debug, "Binding to interface: %{public}s", {text("en5")}));
  EXPECT_EQ(lines[1],
            proxyLine(LogLevel::debug,
                      "Direct proxy binding to %{public}s for %{public}s -> %{public}s:%{public}s",
                      {text("en5"), text(kBundleId), text("example.com"), text("8443")}));
  const std::int64_t sid = std::get<std::int64_t>(lines[3].arguments[0]);
  EXPECT_EQ(lines[3], createdLine(sid, flowHashOf(flow), 1));

  std::shared_ptr<sim::SimConnection> connection = system.network().connectionForFlow(flow->id());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->host(), "example.com");
  EXPECT_EQ(connection->port(), 8443);
  EXPECT_EQ(connection->requiredInterface(),
            (platform::NWInterface{"en5", platform::NWInterfaceType::wiredEthernet}));
  run();
  // The connection exists as soon as the flow is accepted, but it starts only after the flow's
  // open has completed.
  EXPECT_EQ(connection->startCount(), 1) << "started once the flow is open";

  // A failed connection ends its session, which then has to take itself out of the registry.
  connection->setState(NWConnectionStateKind::failed, platform::posixError(ECONNREFUSED));
  run();
  EXPECT_EQ(takeLines().back(), endedLine(sid, flowHashOf(flow), 0));
  EXPECT_EQ(Access::sessions(*provider).count(), 0u);
}

TEST_F(DirectFlowProxyingTest, CountsSessionsAsTheyComeAndGo) {
  withPhysicalInterface();
  auto first = makeFlow();
  auto second = makeFlow();
  const std::int64_t firstSid = proxyIntoSession(first);
  ASSERT_TRUE(proxy(second));
  // Numbers are handed out one after the other, so the second session's number follows from the
  // first.
  const std::int64_t secondSid = firstSid + 1;
  EXPECT_EQ(takeLines().back(), createdLine(secondSid, flowHashOf(second), 2));
  run();
  for (const auto& flow : {first, second}) {
    system.network()
        .connectionForFlow(flow->id())
        ->setState(NWConnectionStateKind::failed, platform::posixError(ENETDOWN));
    run();
  }
  const std::vector<LogLine> lines = takeLines();
  // Guards the indexes below. Each failure logs two lines, the second of them the end of the
  // session, hence indexes 1 and 3.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], endedLine(firstSid, flowHashOf(first), 1));
  EXPECT_EQ(lines[3], endedLine(secondSid, flowHashOf(second), 0));
}

TEST_F(DirectFlowProxyingTest, SessionNumbersGoOnAcrossProviders) {
  withPhysicalInterface();
  const std::int64_t sid = proxyIntoSession(makeFlow());
  // The number must not start over with a new provider, so the counter cannot belong to one. The
  // new provider has no interface yet and needs its own path monitor.
  provider = TransparentProxyProvider::create();
  withPhysicalInterface();
  EXPECT_EQ(proxyIntoSession(makeFlow()), sid + 1);
}

TEST_F(DirectFlowProxyingTest, ACompletionAfterTheProviderIsGoneDoesNothing) {
  withPhysicalInterface();
  auto flow = makeFlow();
  const std::int64_t sid = proxyIntoSession(flow);
  run();
  // Moves the session out of the registry into this vector, which keeps it alive after the
  // provider is gone.
  std::vector<SessionRegistry::Entry> kept = Access::sessions(*provider).takeAll();
  provider.reset();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].sessionId, sid);
  // The session still closes its flow, but its completion finds no provider and so logs no end
  // line.
  kept[0].session->cancel();
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
  EXPECT_EQ(flow->record().readCloses(), kClosedCleanly);
}

// A stop or a sweep that runs while a flow is on its way to the registry cannot see its session;
// the session then ends as soon as it registers.
TEST_F(DirectFlowProxyingTest, ASessionThatMissedAStopOrASweepEndsAtOnce) {
  struct Case {
    const char* name;
    bool stop;
    const Closes& closes;
    const char* format;
  };
  const Case cases[] = {
      {"stop", true, kClosedCleanly, "sid=%ld Session registered after a stop, cancelling"},
      {"sweep", false, kClosedWithReset,
       "sid=%ld Session registered after a session sweep, resetting"}};
  // Both cases share one provider. The sweep case would log the stop message if the earlier stop
  // still counted, so it also shows that a stop leaves later flows alone.
  withPhysicalInterface();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flow = makeFlow();
    SessionRegistry& sessions = Access::sessions(*provider);
    {
      // The interface line is logged before the session is registered, so the hook lands in
      // exactly that gap. Both calls come back empty, yet registration must still notice that they
      // ran. The block ends the hook's life before the next pass sets up one with the other
      // action.
      forkgate_test::LogLineHook hook("Binding to interface: %{public}s", [&] {
        if (c.stop) {
          EXPECT_TRUE(sessions.takeAll().empty());
        } else {
          EXPECT_TRUE(
              sessions.takeMatching([](const SessionRegistry::Entry&) { return true; }).empty());
        }
      });
      EXPECT_TRUE(proxy(flow));
    }
    const std::vector<LogLine> lines = takeLines();
    // The four usual lines, then the reason for the early end and the end itself.
    ASSERT_EQ(lines.size(), 6u);
    const std::int64_t sid = std::get<std::int64_t>(lines[3].arguments[0]);
    EXPECT_EQ(lines[4], proxyLine(LogLevel::debug, c.format, {integer(sid)}));
    EXPECT_EQ(lines[5], endedLine(sid, flowHashOf(flow), 0));
    EXPECT_EQ(sessions.count(), 0u);
    run();
    // A stop closes the flow cleanly while a sweep resets it, and both directions must show the
    // same.
    EXPECT_EQ(flow->record().readCloses(), c.closes);
    EXPECT_EQ(flow->record().writeCloses(), c.closes);
    // The connection was created but must never start, because the session ended before the flow's
    // open could complete.
    EXPECT_EQ(system.network().connectionForFlow(flow->id())->startCount(), 0);
  }
}

}  // namespace
}  // namespace forkgate
