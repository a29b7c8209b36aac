/*
 * Tests the flush that applies proxy settings with an extra sentinel rule and then restores the
 * clean ones. Each settings request waits for an answer from the simulated proxy host, so a test
 * starts a flush, then runs the system to deliver the answers and compares requests and log lines.
 * A refused restore is retried once, and a flush asked for while another is under way is dropped.
 * The last two tests release the provider at different stages to show which pending answers keep
 * it alive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/LogLineHook.h"
#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::NENetworkRuleProtocol;
using platform::NETrafficDirection;
using Settings = std::shared_ptr<platform::NETransparentProxyNetworkSettings>;

// Expected lines are built from these format strings with the arguments kept apart, so a change of
// wording in the provider must be repeated here.
constexpr const char* kSentinelFailed = "Failed to apply sentinel settings: %s";
constexpr const char* kSentinelApplied = "Sentinel applied, removing to restore clean settings...";
constexpr const char* kRestored = "Clean settings restored, NECP policy active";
constexpr const char* kRestoreFailed = "Failed to restore clean settings: %s, retrying...";
constexpr const char* kRestoredOnRetry = "Clean settings restored on retry";
constexpr const char* kRetryFailed = "Retry also failed: %s";

// The system's answers to the flush's settings requests, in order, and what the flush does.
struct FlushCase {
  const char* name;
  // nullopt accepts a request and a string refuses it with that error text. The number of answers
  // is also the number of requests the flush must make.
  std::vector<std::optional<std::string>> answers;
  std::vector<LogLine> lines;

  // Makes GoogleTest print the case name in place of the raw bytes of the struct.
  friend void PrintTo(const FlushCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<FlushCase> flushCases() {
  const LogLine adding = proxyLine(LogLevel::debug, kAddingSentinel);
  const LogLine applied = proxyLine(LogLevel::debug, kSentinelApplied);
  return {
      {"Accepted",
       {std::nullopt, std::nullopt},
       {adding, applied, proxyLine(LogLevel::debug, kRestored)}},
      {"SentinelRefused",
       {"sentinel refused"},
       {adding, proxyLine(LogLevel::error, kSentinelFailed, {text("sentinel refused")})}},
      {"RestoreRefusedRetryAccepted",
       {std::nullopt, "restore refused", std::nullopt},
       {adding, applied, proxyLine(LogLevel::error, kRestoreFailed, {text("restore refused")}),
        proxyLine(LogLevel::debug, kRestoredOnRetry)}},
      {"BothRestoresRefused",
       {std::nullopt, "restore refused", "retry refused"},
       {adding, applied, proxyLine(LogLevel::error, kRestoreFailed, {text("restore refused")}),
        proxyLine(LogLevel::error, kRetryFailed, {text("retry refused")})}},
  };
}

class DeclinedFlowFlushAnswerTest : public ProxyProviderTest,
                                    public testing::WithParamInterface<FlushCase> {
 protected:
  sim::SimProxyHost& host() { return system.extensionHost().proxyHost(); }
  bool isFlushing() {
    return TransparentProxyProviderTestAccess::isFlushingDeclinedFlows(*provider);
  }
};

using DeclinedFlowFlushTest = ProxyProviderTest;

// Tells clean settings by their two rules, TCP then UDP; the sentinel would be a third. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void expectCleanSettings(const Settings& settings) {
  ASSERT_EQ(settings->includedNetworkRules.size(), 2u);
  EXPECT_EQ(settings->includedNetworkRules[0]->protocol, NENetworkRuleProtocol::TCP);
  EXPECT_EQ(settings->includedNetworkRules[1]->protocol, NENetworkRuleProtocol::UDP);
}

TEST_P(DeclinedFlowFlushAnswerTest, AppliesTheSentinelThenCleanSettingsWithOneRetry) {
  const FlushCase& c = GetParam();
  // The answers must be queued before the flush, since its first request goes out during the call.
  host().queueSettingsResults(c.answers);

  provider->flushDeclinedFlows();
  // The flag is already set when the call returns, before any answer has been delivered.
  EXPECT_TRUE(isFlushing());
  system.runUntilIdle();

  EXPECT_EQ(takeLines(), c.lines);
  EXPECT_FALSE(isFlushing());
  const auto& requests = host().requests();
  // A refused sentinel stops after one request, an accepted restore makes two, and both retry
  // cases make three.
  ASSERT_EQ(requests.size(), c.answers.size());
  // The first request carries the sentinel, every later one the clean settings built anew.
  ASSERT_EQ(requests[0]->includedNetworkRules.size(), 3u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    expectCleanSettings(requests[i]);
    // Compares the pointers, not the contents: a retry must send a new settings object and not the
    // one that was refused.
    EXPECT_NE(requests[i], requests[i - 1]);
  }

  // Whatever the outcome, the next flush starts again from the beginning.
  provider->flushDeclinedFlows();
  system.runUntilIdle();
  // The queued answers are used up, so both requests of this flush are accepted. After the refused
  // sentinel that makes 1 + 2 = 3 requests, after a retry 3 + 2 = 5.
  EXPECT_EQ(host().requests().size(), c.answers.size() + 2);
  EXPECT_EQ(host().appliedSettings()->includedNetworkRules.size(), 2u);
  EXPECT_FALSE(isFlushing());
}

INSTANTIATE_TEST_SUITE_P(Answers, DeclinedFlowFlushAnswerTest, testing::ValuesIn(flushCases()),
                         [](const testing::TestParamInfo<FlushCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DeclinedFlowFlushTest, SentinelIsATcpRuleToOneUnusedLoopbackHostAfterTheCleanRules) {
  provider->flushDeclinedFlows();
  const auto& requests = system.extensionHost().proxyHost().requests();
  // The system has not run yet, so only the sentinel request can be there.
  ASSERT_EQ(requests.size(), 1u);
  const Settings& sentinelSettings = requests[0];
  EXPECT_EQ(sentinelSettings->tunnelRemoteAddress, "127.0.0.1");
  EXPECT_TRUE(sentinelSettings->excludedNetworkRules.empty());
  ASSERT_EQ(sentinelSettings->includedNetworkRules.size(), 3u);
  const NENetworkRuleProtocol protocols[] = {NENetworkRuleProtocol::TCP,
                                             NENetworkRuleProtocol::UDP};
  // The clean rules come first and match any remote host: they have no remote network and a prefix
  // of 0.
  for (std::size_t i = 0; i < 2; ++i) {
    const platform::NENetworkRule& rule = *sentinelSettings->includedNetworkRules[i];
    EXPECT_EQ(rule.protocol, protocols[i]);
    EXPECT_EQ(rule.direction, NETrafficDirection::outbound);
    EXPECT_EQ(rule.remoteNetwork, nullptr);
    EXPECT_EQ(rule.remotePrefix, 0u);
  }
  const platform::NENetworkRule& sentinel = *sentinelSettings->includedNetworkRules[2];
  ASSERT_NE(sentinel.remoteNetwork, nullptr);
  EXPECT_EQ(sentinel.remoteNetwork->hostname(), "127.255.255.254");
  EXPECT_EQ(sentinel.remoteNetwork->port(), "0");
  // A prefix of 32 narrows the rule to this one IPv4 address.
  EXPECT_EQ(sentinel.remotePrefix, 32u);
  EXPECT_EQ(sentinel.localNetwork, nullptr);
  EXPECT_EQ(sentinel.localPrefix, 0u);
  EXPECT_EQ(sentinel.protocol, NENetworkRuleProtocol::TCP);
  EXPECT_EQ(sentinel.direction, NETrafficDirection::outbound);
  // The sentinel's answer is still pending; running it lets the flush finish before the fixture is
  // torn down.
  system.runUntilIdle();
}

TEST_F(DeclinedFlowFlushTest, AFlushAskedForDuringAFlushIsDroppedNotQueued) {
  sim::SimProxyHost& host = system.extensionHost().proxyHost();
  provider->flushDeclinedFlows();
  // The first flush is still waiting for the sentinel's answer, so this call may only log that it
  // was skipped.
  provider->flushDeclinedFlows();
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{proxyLine(LogLevel::debug, kAddingSentinel),
                                               proxyLine(LogLevel::debug, kFlushSkipped)}));

  // Still under way while the restore is pending.
  forkgate_test::LogLineHook duringRestore(kSentinelApplied,
                                           [&] { provider->flushDeclinedFlows(); });
  system.runUntilIdle();
  EXPECT_TRUE(duringRestore.fired());
  // The skipped line falls between the other two, which shows that the flush counts as running
  // until the restore has been answered.
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{proxyLine(LogLevel::debug, kSentinelApplied),
                                               proxyLine(LogLevel::debug, kFlushSkipped),
                                               proxyLine(LogLevel::debug, kRestored)}));
  EXPECT_EQ(host.requests().size(), 2u);
  // A flush that had been queued would start now and raise the count above the two requests of the
  // first one.
  system.runUntilIdle();
  EXPECT_EQ(host.requests().size(), 2u);
}

TEST_F(DeclinedFlowFlushTest, AFlushWhoseProviderIsGoneBeforeTheSentinelAnswerEndsSilently) {
  sim::SimProxyHost& host = system.extensionHost().proxyHost();
  provider->flushDeclinedFlows();
  std::weak_ptr<TransparentProxyProvider> released = provider;
  // Attaching another provider makes the host let go of the old one; the fixture's own pointer
  // goes next.
  system.extensionHost().attachProxy(TransparentProxyProvider::create());
  provider.reset();
  // Proves that the pending sentinel answer holds no owning reference. Were it to hold one, the
  // provider would live on and the rest of the test would show nothing.
  ASSERT_TRUE(released.expired());
  // Throws away the lines logged so far, so that the check below sees only what the late answer
  // causes.
  takeLines();

  system.runUntilIdle();
  EXPECT_EQ(takeLines(kProxyCategory), std::vector<LogLine>{});
  // The sentinel was the only request: with the provider gone, no restore follows.
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(DeclinedFlowFlushTest, TheRestoresKeepTheProviderUntilTheyHaveRun) {
  sim::SimProxyHost& host = system.extensionHost().proxyHost();
  // Accepts the sentinel, refuses the first restore and accepts the retry, so the provider has to
  // last through two more answers.
  host.queueSettingsResults({std::nullopt, "restore refused", std::nullopt});
  std::weak_ptr<TransparentProxyProvider> released = provider;
  provider->flushDeclinedFlows();
  // Everyone else lets go of the provider once the sentinel is accepted.
  forkgate_test::LogLineHook releaseOnSentinel(kSentinelApplied, [&] {
    system.extensionHost().attachProxy(TransparentProxyProvider::create());
    provider.reset();
  });
  system.runUntilIdle();

  ASSERT_TRUE(releaseOnSentinel.fired());
  EXPECT_EQ(host.requests().size(), 3u);
  const std::vector<LogLine> lines = takeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), proxyLine(LogLevel::debug, kRestoredOnRetry));
  // Once the retry has been answered, nothing may hold the provider any longer, or it would leak.
  EXPECT_TRUE(released.expired());
}

}  // namespace
}  // namespace forkgate
