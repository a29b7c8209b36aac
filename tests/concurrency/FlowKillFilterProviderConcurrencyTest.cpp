// One content-filter provider judging flows on eight threads while the coordinator's state is
// replaced beside them: its token cache fills and empties itself under the threads, and every
// verdict is one the states it could have seen allow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/AuditTokens.h"
#include "concurrency/FormatCountingLogSink.h"
#include "concurrency/LinuxSystemWithOverrides.h"
#include "concurrency/TestSocketFlow.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "core/BundleIdSet.h"
#include "core/FlowKillCoordinator.h"
#include "filter/FlowKillFilterProvider.h"
#include "platform/Data.h"
#include "platform/NEFilter.h"
#include "platform/Network.h"
#include "platform/System.h"

namespace forkgate {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

constexpr int kFlowThreads = 8;
// Every thread sends one flow per token.
using forkgate_test::kDistinctTokens;
constexpr int kFlows = kFlowThreads * static_cast<int>(kDistinctTokens);

constexpr std::string_view kTestApp = "com.example.Test";
constexpr std::string_view kOtherApp = "com.example.Other";

constexpr std::string_view kUninitializedDropFormat = "DROP (uninitialized): %{public}s";
constexpr std::string_view kStaleFlowDropFormat = "DROP stale VPN flow: %{public}s offset=%ld";

// TCP, QUIC and a name lookup: the shapes the filter tells apart.
struct FlowShape {
  int socketType;
  const char* host;
  const char* port;
};
constexpr FlowShape kFlowShapes[] = {
    {platform::SOCK_STREAM_TYPE, "192.0.2.10", "443"},
    {platform::SOCK_DGRAM_TYPE, "192.0.2.10", "443"},
    {platform::SOCK_DGRAM_TYPE, "192.0.2.53", "53"},
};

// The verdicts one thread got, by kind; the expected kinds have exactly the shape the filter
// gives them, anything else is counted as other.
struct VerdictTally {
  int monitored = 0;  // new flow: filter the outbound bytes, peeking one at a time
  int allowed = 0;
  int dropped = 0;
  int otherNewFlowVerdicts = 0;
  int dataPassed = 0;  // outbound data: pass the bytes read, peek one more
  int dataDropped = 0;
  int otherDataVerdicts = 0;
  int misresolved = 0;  // flows not attributed to the test application

  void count(const NEFilterNewFlowVerdict& verdict) {
    if (verdict == NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1)) {
      ++monitored;
    } else if (verdict == NEFilterNewFlowVerdict::allowVerdict()) {
      ++allowed;
    } else if (verdict == NEFilterNewFlowVerdict::dropVerdict()) {
      ++dropped;
    } else {
      ++otherNewFlowVerdicts;
    }
  }
  void count(const NEFilterDataVerdict& verdict, std::uint64_t bytesRead) {
    if (verdict == NEFilterDataVerdict::dataVerdict(bytesRead, 1)) {
      ++dataPassed;
    } else if (verdict == NEFilterDataVerdict::dropVerdict()) {
      ++dataDropped;
    } else {
      ++otherDataVerdicts;
    }
  }

  VerdictTally& operator+=(const VerdictTally& other) {
    monitored += other.monitored;
    allowed += other.allowed;
    dropped += other.dropped;
    otherNewFlowVerdicts += other.otherNewFlowVerdicts;
    dataPassed += other.dataPassed;
    dataDropped += other.dataDropped;
    otherDataVerdicts += other.otherDataVerdicts;
    misresolved += other.misresolved;
    return *this;
  }
};

class FlowKillFilterProviderConcurrencyTest : public testing::Test {
 protected:
  FlowKillFilterProviderConcurrencyTest() { coordinator.resetState(); }
  ~FlowKillFilterProviderConcurrencyTest() override { coordinator.resetState(); }

  // Runs the flow threads beside `changeState`, which is called over and over until they are
  // done, and returns what they got. The tokens start at `firstUserId`.
  VerdictTally sendFlowsWhile(const std::function<void()>& changeState, std::uint32_t firstUserId) {
    std::vector<VerdictTally> tallies(kFlowThreads);
    std::atomic<int> flowThreadsDone{0};
    std::vector<std::function<void()>> tasks;
    for (int thread = 0; thread < kFlowThreads; ++thread) {
      tasks.emplace_back([&, thread] {
        tallies[thread] = sendFlows(thread, firstUserId);
        flowThreadsDone.fetch_add(1);
      });
    }
    tasks.emplace_back([&] {
      do {
        changeState();
      } while (flowThreadsDone.load() < kFlowThreads);
    });
    forkgate_test::runTogether(tasks);

    VerdictTally total;
    for (const VerdictTally& tally : tallies) total += tally;
    return total;
  }

  // One flow per token, each thread starting at a token of its own, so the threads meet on the
  // same tokens from different sides of the cache.
  VerdictTally sendFlows(int thread, std::uint32_t firstUserId) {
    VerdictTally tally;
    const std::uint32_t start = static_cast<std::uint32_t>(thread) * kDistinctTokens / kFlowThreads;
    for (std::uint32_t n = 0; n < kDistinctTokens; ++n) {
      const FlowShape& shape = kFlowShapes[n % std::size(kFlowShapes)];
      const auto flow = std::make_shared<forkgate_test::TestSocketFlow>(
          forkgate_test::auditTokenFor(ownPid, firstUserId + (start + n) % kDistinctTokens),
          shape.socketType, platform::NWHostEndpoint::endpointWithHostname(shape.host, shape.port));
      tally.count(provider->handleNewFlow(flow));
      tally.count(provider->handleOutboundData(flow, n * payload.size(), payload), payload.size());
      if (provider->resolveAppBundleId(*flow) != kTestApp) ++tally.misresolved;
    }
    return tally;
  }

  const std::int32_t ownPid = getpid();
  const platform::Data payload = platform::Data(512, 0x42);

  forkgate_test::FormatCountingLogSink sink{kUninitializedDropFormat, kStaleFlowDropFormat};
  // This process's executable lies in the test application's bundle.
  forkgate_test::ProcessInfoWithOverrides processes{
      {{ownPid, {.executablePath = "/Applications/Test.app/Contents/MacOS/Test"}}}};
  forkgate_test::BundleReaderWithOverrides bundles{
      {{"/Applications/Test.app", std::string(kTestApp)}}};
  forkgate_test::LinuxSystemWithOverrides system{sink,
                                                 {.processes = &processes, .bundles = &bundles}};
  platform::ScopedSystem installed{system};
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  std::shared_ptr<FlowKillFilterProvider> provider = std::make_shared<FlowKillFilterProvider>();
};

// The state goes round: the application monitored, another one blocked, the VPN down with the
// fallback "block" (while only the other application is monitored), back up, and reset. The
// test application is never blocked, and never monitored while the VPN is down under "block",
// so the only drops are of a monitored flow before any state arrived and of a flow no longer
// monitored; outbound bytes are never simply allowed.
TEST_F(FlowKillFilterProviderConcurrencyTest, VerdictsStayLegalWhileTheStateGoesRound) {
  const VerdictTally total = sendFlowsWhile(
      [&] {
        coordinator.updateMonitoredApps({std::string(kTestApp)});
        coordinator.updateVpnState(true, "block");
        coordinator.updateBlockedApps({std::string(kOtherApp)});
        coordinator.updateMonitoredApps({std::string(kOtherApp)});
        coordinator.updateVpnState(false, "block");
        coordinator.updateVpnState(true, "allow");
        coordinator.updateBlockedApps({});
        coordinator.resetState();
      },
      0);

  EXPECT_EQ(total.misresolved, 0);
  EXPECT_EQ(total.otherNewFlowVerdicts, 0);
  EXPECT_EQ(total.otherDataVerdicts, 0);
  // Every drop for the one reason this state sequence allows, and said so in its line.
  EXPECT_EQ(total.dropped, sink.count(kUninitializedDropFormat));
  EXPECT_EQ(total.dataDropped, sink.count(kStaleFlowDropFormat));
}

// The state is published again and again in forms that all mean the same for the test
// application, monitored with the VPN up and not blocked: every flow is watched and every batch
// of bytes passes, however the replacements interleave with the flows.
TEST_F(FlowKillFilterProviderConcurrencyTest, MonitoredAppKeepsItsVerdictsWhileStatesAreReplaced) {
  coordinator.updateMonitoredApps({std::string(kTestApp)});
  coordinator.updateVpnState(true, "allow");
  bool withOtherApp = false;
  const VerdictTally total = sendFlowsWhile(
      [&] {
        withOtherApp = !withOtherApp;
        coordinator.updateMonitoredApps(
            withOtherApp ? BundleIdSet{std::string(kTestApp), std::string(kOtherApp)}
                         : BundleIdSet{std::string(kTestApp)});
        coordinator.updateBlockedApps(withOtherApp ? BundleIdSet{std::string(kOtherApp)}
                                                   : BundleIdSet{});
        coordinator.updateVpnState(true, withOtherApp ? "block" : "allow");
      },
      kDistinctTokens);

  EXPECT_EQ(total.misresolved, 0);
  EXPECT_EQ(total.monitored, kFlows);
  EXPECT_EQ(total.dataPassed, kFlows);
  EXPECT_EQ(sink.count(kUninitializedDropFormat), 0);
  EXPECT_EQ(sink.count(kStaleFlowDropFormat), 0);
}

}  // namespace
}  // namespace forkgate
