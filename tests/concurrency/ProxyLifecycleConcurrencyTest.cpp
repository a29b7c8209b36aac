// The proxy driven from every side at once on real threads: rule-change notifications, host
// application messages, new flows, stop/start and sleep/wake cycles. Nothing may race, nothing
// may hang, and every completion handler runs exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "concurrency/AcceptingProxyHost.h"
#include "concurrency/FormatCountingLogSink.h"
#include "concurrency/LinuxSystemWithOverrides.h"
#include "concurrency/RulesFileInTurn.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "concurrency/Watchdog.h"
#include "core/FlowKillCoordinator.h"
#include "platform/PropertyList.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"
#include "support/Synchronization.h"

namespace forkgate {
namespace {

constexpr int kNotifications = 150;
constexpr int kMessages = 300;
constexpr int kStopStartCycles = 40;
constexpr int kSleepWakeCycles = 60;
constexpr int kNewFlows = 300;
// Far beyond what the whole test needs even under ThreadSanitizer: reaching it means a deadlock.
constexpr auto kWatchdogLimit = std::chrono::seconds(120);

constexpr std::string_view kStartCalled = "startProxy() called (invocation #%ld)";
constexpr std::string_view kStopEntered = "[STOP] stopProxy() entered, reason: %ld";
constexpr std::string_view kMessageReceived = "Received app message: %{public}ld bytes";
constexpr std::string_view kWaking = "System waking...";

// Two rule files that differ in every way the handler reacts to: a direct route gained and
// lost, an application blocked and unblocked.
const std::vector<std::string> kRuleFiles = {
    R"({"rules":{"com.a.app":"direct","com.b.app":"vpn"},"blockedApps":["com.x.app"]})",
    R"({"rules":{"com.a.app":"vpn","com.b.app":"direct","com.c.app":"block"},"blockedApps":[]})",
};

const std::vector<std::string> kMessagesInTurn = {
    R"({"type":"getStatus"})",
    R"({"type":"reload","rules":{"com.r.app":"direct"},"defaultAction":"block"})",
    R"({"type":"getActiveApps"})",
    R"({"type":"clearActivityLog"})",
    R"({"type":"reload"})",
    "not a message",
};

// A flow of an application that the rules in turn route through the VPN or block, never
// "direct", so no flow leaves the machine. The proxy either declines it or opens and closes it
// itself; the open's completion runs at once, as a flow the system has already set up does.
class AdmittedFlow : public platform::NEAppProxyTCPFlow {
 public:
  explicit AdmittedFlow(std::string signingIdentifier)
      : metaData_{std::move(signingIdentifier), {}} {}
  const platform::NEFlowMetaData& metaData() const override { return metaData_; }
  std::shared_ptr<platform::NWEndpoint> remoteEndpoint() const override { return remote_; }
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint>,
                             Completion completion) override {
    opens_.fetch_add(1, std::memory_order_relaxed);
    completion(std::nullopt);
  }
  void readData(ReadCompletion) override { ADD_FAILURE() << "a declined or closed flow is read"; }
  void write(platform::Data, Completion) override {
    ADD_FAILURE() << "a declined or closed flow is written";
  }
  void closeReadWithError(std::optional<platform::Error>) override {
    readCloses_.fetch_add(1, std::memory_order_relaxed);
  }
  void closeWriteWithError(std::optional<platform::Error>) override {
    writeCloses_.fetch_add(1, std::memory_order_relaxed);
  }

  // Taken over (answered true): opened once and closed once on each side; declined: untouched.
  bool wasHandledAsAnswered(bool answer) const {
    const int expected = answer ? 1 : 0;
    return opens_.load() == expected && readCloses_.load() == expected &&
           writeCloses_.load() == expected;
  }

 private:
  const platform::NEFlowMetaData metaData_;
  const std::shared_ptr<platform::NWEndpoint> remote_ =
      platform::NWHostEndpoint::endpointWithHostname("127.0.0.1", "9");
  std::atomic<int> opens_{0};
  std::atomic<int> readCloses_{0};
  std::atomic<int> writeCloses_{0};
};

class ProxyLifecycleConcurrencyTest : public testing::Test {
 protected:
  ProxyLifecycleConcurrencyTest() {
    installed.emplace(system);
    FlowKillCoordinator::shared().resetState();
    provider->attachHost(host);
  }
  ~ProxyLifecycleConcurrencyTest() override { FlowKillCoordinator::shared().resetState(); }

  forkgate_test::FormatCountingLogSink sink{kStartCalled, kStopEntered, kMessageReceived, kWaking};
  forkgate_test::RulesFileInTurn rulesFile{kRuleFiles};
  // Installed until after the system is gone, so that work still queued when a test ends finds
  // it until the dispatcher stops.
  std::optional<platform::ScopedSystem> installed;
  forkgate_test::LinuxSystemWithOverrides system{sink, {.files = &rulesFile}};
  const std::shared_ptr<forkgate_test::AcceptingProxyHost> host =
      std::make_shared<forkgate_test::AcceptingProxyHost>(platform::PlistDictionary{
          {"rules", platform::PlistDictionary{{"com.a.app", "direct"}, {"com.d.app", "vpn"}}},
          {"blockedApps", platform::PlistArray{"com.y.app"}},
      });
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
};

TEST_F(ProxyLifecycleConcurrencyTest, EveryControlPathAtOnceCompletesEachHandlerOnce) {
  forkgate_test::Watchdog watchdog(kWatchdogLimit);
  // Start 0 before the threads, then one more after each stop; one stop more at the end.
  forkgate_test::CompletionCounts starts(kStopStartCycles + 1);
  forkgate_test::CompletionCounts stops(kStopStartCycles + 1);
  forkgate_test::CompletionCounts sleeps(kSleepWakeCycles);
  forkgate_test::CompletionCounts messages(kMessages);
  const auto startCall = [&](int call) {
    provider->startProxy(
        std::nullopt, [done = starts.handlerFor(call)](std::optional<platform::Error>) { done(); });
  };
  startCall(0);
  // Applications with a "vpn" or "block" rule in one file or the other, blocked ones, and one
  // that follows the default ("vpn" or "block", never "direct").
  const std::vector<std::string> flowApplications = {"com.c.app", "com.x.app", "com.y.app",
                                                     "com.d.app", "com.unknown.app"};
  std::vector<std::shared_ptr<AdmittedFlow>> flows;
  for (int i = 0; i < kNewFlows; ++i) {
    flows.push_back(std::make_shared<AdmittedFlow>(
        flowApplications[static_cast<std::size_t>(i) % flowApplications.size()]));
  }
  std::vector<int> flowsHandledWrongly;

  forkgate_test::runTogether({
      [&] {
        for (int i = 0; i < kNotifications; ++i) {
          // Through the center while registered, and straight in as a late delivery would.
          if (i % 2 == 0) {
            system.notifications().postNotification(
                TransparentProxyProvider::rulesChangedNotification);
          } else {
            provider->handleRulesChangedNotification();
          }
        }
      },
      [&] {
        for (int i = 0; i < kMessages; ++i) {
          const std::string& message =
              kMessagesInTurn[static_cast<std::size_t>(i) % kMessagesInTurn.size()];
          provider->handleAppMessage(
              platform::dataFromString(message),
              [done = messages.handlerFor(i)](std::optional<platform::Data>) { done(); });
        }
      },
      [&] {
        for (int cycle = 0; cycle < kStopStartCycles; ++cycle) {
          provider->stopProxy(cycle, stops.handlerFor(cycle));
          startCall(cycle + 1);
        }
      },
      [&] {
        for (int i = 0; i < kNewFlows; ++i) {
          const bool answer = provider->handleNewFlow(flows[static_cast<std::size_t>(i)]);
          if (!flows[static_cast<std::size_t>(i)]->wasHandledAsAnswered(answer)) {
            flowsHandledWrongly.push_back(i);
          }
        }
      },
      [&] {
        for (int cycle = 0; cycle < kSleepWakeCycles; ++cycle) {
          provider->sleep(sleeps.handlerFor(cycle));
          provider->wake();
        }
      },
  });
  ASSERT_TRUE(starts.waitForAll());
  provider->stopProxy(kStopStartCycles, stops.handlerFor(kStopStartCycles));

  EXPECT_EQ(starts.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(stops.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(sleeps.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(messages.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(flowsHandledWrongly, std::vector<int>{});
  EXPECT_EQ(sink.count(kStartCalled), kStopStartCycles + 1);
  EXPECT_EQ(sink.count(kStopEntered), kStopStartCycles + 1);
  EXPECT_EQ(sink.count(kMessageReceived), kMessages);
  EXPECT_EQ(sink.count(kWaking), kSleepWakeCycles);
  EXPECT_GE(host->requests(), kStopStartCycles + 1);

  // The last stop left the filter fail-open, whatever ran beside it.
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  EXPECT_FALSE(coordinator.hasReceivedState());
  EXPECT_FALSE(coordinator.shouldBlockFlow("com.x.app"));
  EXPECT_FALSE(coordinator.shouldBlockFlow("com.y.app"));
  EXPECT_FALSE(coordinator.shouldMonitorFlow("com.b.app"));
}

}  // namespace
}  // namespace forkgate
