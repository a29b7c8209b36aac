#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/FormatCountingLogSink.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "core/FlowKillCoordinator.h"
#include "platform/Log.h"
#include "unit/core/FlowKillCoordinatorTestAccess.h"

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

class FlowKillCoordinatorConcurrency : public testing::Test {
 protected:
  void SetUp() override { platform::setLogSink(&sink); }
  void TearDown() override { platform::setLogSink(nullptr); }

  forkgate_test::FormatCountingLogSink sink{kVpnStateFormat, kResetFormat, kChildFormat,
                                            kMonitoringFormat};
};

// Every thread plays one part for a bounded number of iterations; the checks are what a torn
// update, a lost or repeated record or a lost log line would break.
TEST_F(FlowKillCoordinatorConcurrency, EightThreadsSeeWholeStatesAndLoseNothing) {
  const std::unique_ptr<FlowKillCoordinator> fresh =
      FlowKillCoordinatorTestAccess::makeCoordinator();
  FlowKillCoordinator& coordinator = *fresh;

  std::atomic<int> tornAnswers{0};
  std::atomic<int> resets{0};
  std::vector<ActivityLogEntryIPC> drained;
  std::atomic<bool> oversizedDrain{false};

  std::vector<std::function<void()>> tasks;
  // Monitored and blocked sets: "a.App" is always monitored, never blocked.
  tasks.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      coordinator.updateMonitoredApps(i % 2 ? BundleIdSet{"a.App"} : BundleIdSet{"a.App", "b.App"});
      coordinator.updateBlockedApps(i % 2 ? BundleIdSet{"blocked.App"} : BundleIdSet{});
    }
  });
  // VPN states that never block on their own: only a half-applied update would.
  tasks.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      if (i % 2) {
        coordinator.updateVpnState(false, "allow");
      } else {
        coordinator.updateVpnState(true, "block");
      }
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      if (i % 100 == 0) {
        coordinator.resetState();
        resets.fetch_add(1);
      } else {
        static_cast<void>(coordinator.hasReceivedState());
      }
    }
  });
  for (int producer = 0; producer < kProducers; ++producer) {
    tasks.emplace_back([&, producer] {
      for (int i = 0; i < kIterations; ++i) coordinator.recordQuicBlock(taggedRecord(producer, i));
    });
  }
  tasks.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      std::vector<ActivityLogEntryIPC> batch = coordinator.drainQuicBlocks();
      if (batch.size() > FlowKillCoordinator::maxPendingQuicBlocks) oversizedDrain = true;
      drained.insert(drained.end(), batch.begin(), batch.end());
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      const std::string child = "child" + std::to_string(i % kChildren);
      coordinator.registerChildProcess(child, "a.App");
      static_cast<void>(coordinator.shouldMonitorFlow(child));
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      if (coordinator.shouldBlockForVpnFallback("a.App") || coordinator.shouldBlockFlow("a.App") ||
          coordinator.shouldMonitorFlow("never.Pushed") ||
          coordinator.shouldMonitorFlow("blocked.App")) {
        ++tornAnswers;
      }
    }
  });
  forkgate_test::runTogether(tasks);

  std::vector<ActivityLogEntryIPC> rest = coordinator.drainQuicBlocks();
  drained.insert(drained.end(), rest.begin(), rest.end());

  EXPECT_EQ(tornAnswers.load(), 0);
  EXPECT_FALSE(oversizedDrain.load());
  // Resets drop what is pending, so here a record comes out at most once (the exact count is the
  // next test's), each producer's in the order it recorded them.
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
  // Each update differs from the set before it, whether that is the other update's or a reset's
  // empty one, so every update logs.
  EXPECT_EQ(sink.count(kMonitoringFormat), kIterations);

  // The children stay mapped through the resets.
  coordinator.updateMonitoredApps({"a.App"});
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_TRUE(coordinator.shouldMonitorFlow("child" + std::to_string(i))) << i;
  }
}

// Without resets and with no more records than the coordinator keeps, nothing may be dropped:
// producers and a drainer racing each other must bring out every record exactly once.
TEST_F(FlowKillCoordinatorConcurrency, RecordsRacingTheirDrainsComeOutExactlyOnce) {
  const std::unique_ptr<FlowKillCoordinator> fresh =
      FlowKillCoordinatorTestAccess::makeCoordinator();
  FlowKillCoordinator& coordinator = *fresh;
  constexpr int kRecordsEach =
      static_cast<int>(FlowKillCoordinator::maxPendingQuicBlocks) / kProducers;

  std::vector<ActivityLogEntryIPC> drained;
  std::vector<std::function<void()>> tasks;
  for (int producer = 0; producer < kProducers; ++producer) {
    tasks.emplace_back([&, producer] {
      for (int i = 0; i < kRecordsEach; ++i) coordinator.recordQuicBlock(taggedRecord(producer, i));
    });
  }
  tasks.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) {
      std::vector<ActivityLogEntryIPC> batch = coordinator.drainQuicBlocks();
      drained.insert(drained.end(), batch.begin(), batch.end());
    }
  });
  forkgate_test::runTogether(tasks);
  std::vector<ActivityLogEntryIPC> rest = coordinator.drainQuicBlocks();
  drained.insert(drained.end(), rest.begin(), rest.end());

  std::map<std::string, std::vector<int>> sequences;
  for (const ActivityLogEntryIPC& entry : drained) {
    sequences[entry.bundleId].push_back(*entry.destinationPort);
  }
  std::vector<int> everyRecord(kRecordsEach);
  for (int i = 0; i < kRecordsEach; ++i) everyRecord[i] = i;
  ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kProducers));
  for (const auto& [producer, sequence] : sequences) EXPECT_EQ(sequence, everyRecord) << producer;
}

}  // namespace
}  // namespace forkgate
