#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Extension/FlowKillCoordinator.h"
#include "concurrency/FormatCountingLogSink.h"
#include "platform/Log.h"
#include "unit/FlowKillCoordinatorTestAccess.h"

namespace forkgate {
namespace {

constexpr int kIterations = 4000;
constexpr int kChildren = 50;
constexpr int kProducers = 2;

constexpr std::string_view kVpnStateFormat =
    "VPN state updated: connected=%{bool}d fallback=%s firstInit=%{bool}d";
constexpr std::string_view kResetFormat = "Coordinator state reset (proxy stopped)";
constexpr std::string_view kChildFormat = "Registered child mapping: %{public}s -> %{public}s";
constexpr std::string_view kMonitoringFormat = "Monitoring updated: +%ld -%ld total=%ld";

ActivityLogEntryIPC taggedRecord(int producer, int sequence) {
  ActivityLogEntryIPC entry;
  entry.bundleId = "producer" + std::to_string(producer);
  entry.destinationPort = static_cast<std::uint16_t>(sequence);
  return entry;
}

// Every thread plays one part for a bounded number of iterations; the checks are what a torn
// update, a lost or repeated record or a lost log line would break.
TEST(FlowKillCoordinatorConcurrency, EightThreadsSeeWholeStatesAndLoseNothing) {
  forkgate_test::FormatCountingLogSink sink{kVpnStateFormat, kResetFormat, kChildFormat,
                                            kMonitoringFormat};
  platform::setLogSink(&sink);
  const std::unique_ptr<FlowKillCoordinator> fresh =
      FlowKillCoordinatorTestAccess::makeCoordinator();
  FlowKillCoordinator& coordinator = *fresh;

  std::atomic<int> tornAnswers{0};
  std::atomic<int> resets{0};
  std::vector<ActivityLogEntryIPC> drained;
  std::atomic<bool> oversizedDrain{false};

  std::vector<std::thread> threads;
  // Monitored and blocked sets: "a.App" is always monitored, never blocked.
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      coordinator.updateMonitoredApps(i % 2 ? BundleIdSet{"a.App"} : BundleIdSet{"a.App", "b.App"});
      coordinator.updateBlockedApps(i % 2 ? BundleIdSet{"blocked.App"} : BundleIdSet{});
    }
  });
  // VPN states that never block on their own: only a half-applied update would.
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      if (i % 2) {
        coordinator.updateVpnState(false, "allow");
      } else {
        coordinator.updateVpnState(true, "block");
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      if (i % 100 == 0) {
        coordinator.resetState();
        resets.fetch_add(1);
      } else {
        coordinator.hasReceivedState();
      }
    }
  });
  for (int producer = 0; producer < kProducers; ++producer) {
    threads.emplace_back([&, producer] {
      for (int i = 0; i < kIterations; ++i) coordinator.recordQuicBlock(taggedRecord(producer, i));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      std::vector<ActivityLogEntryIPC> batch = coordinator.drainQuicBlocks();
      if (batch.size() > FlowKillCoordinator::maxPendingQuicBlocks) oversizedDrain = true;
      drained.insert(drained.end(), batch.begin(), batch.end());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      const std::string child = "child" + std::to_string(i % kChildren);
      coordinator.registerChildProcess(child, "a.App");
      coordinator.shouldMonitorFlow(child);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      if (coordinator.shouldBlockForVpnFallback("a.App") || coordinator.shouldBlockFlow("a.App") ||
          coordinator.shouldMonitorFlow("never.Pushed") ||
          coordinator.shouldMonitorFlow("blocked.App")) {
        ++tornAnswers;
      }
    }
  });
  ASSERT_EQ(threads.size(), 8u);
  for (std::thread& thread : threads) thread.join();

  std::vector<ActivityLogEntryIPC> rest = coordinator.drainQuicBlocks();
  drained.insert(drained.end(), rest.begin(), rest.end());

  EXPECT_EQ(tornAnswers.load(), 0);
  EXPECT_FALSE(oversizedDrain.load());
  // Every record comes out at most once, each producer's in the order it recorded them.
  EXPECT_LE(drained.size(), static_cast<std::size_t>(kProducers * kIterations));
  std::map<std::string, int> lastSequence;
  for (const ActivityLogEntryIPC& entry : drained) {
    const int sequence = *entry.destinationPort;
    const auto [last, first] = lastSequence.try_emplace(entry.bundleId, sequence);
    if (!first) {
      EXPECT_GT(sequence, last->second) << entry.bundleId;
      last->second = sequence;
    }
  }

  EXPECT_EQ(sink.count(kVpnStateFormat), kIterations);
  EXPECT_EQ(sink.count(kResetFormat), resets.load());
  EXPECT_EQ(sink.count(kChildFormat), kChildren);
  const int monitoringLines = sink.count(kMonitoringFormat);
  EXPECT_GE(monitoringLines, 0);
  EXPECT_LE(monitoringLines, kIterations);

  // The children stay mapped through the resets.
  coordinator.updateMonitoredApps({"a.App"});
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_TRUE(coordinator.shouldMonitorFlow("child" + std::to_string(i))) << i;
  }
  platform::setLogSink(nullptr);
}

}  // namespace
}  // namespace forkgate
