/*
 * Runs an extension host on fake interception parts while four tasks hold and judge 1200 distinct
 * TCP flows and a fifth keeps replacing the proxy's settings. The filter passes all bytes during
 * that race, so every verdict must be watch or pass and nothing may be reset. Only afterwards does
 * the filter turn to dropping, and one more settings update must leave each flow in the queue's
 * destroyed list once. Filter settings go in first, then the proxy's, and both before the first
 * flow is held.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ThreadsStartingTogether.h"
#include "forkgate_linux/LinuxExtensionHost.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "support/AwaitCompletion.h"
#include "support/FakeInterception.h"
#include "support/ProviderSettings.h"
#include "support/TemporaryDirectory.h"

namespace {

using linuxhost::NewFlowVerdict;
using linuxhost::PayloadVerdict;

// Watches every flow; its data verdict is the test's to switch.
class WatchingFilter : public platform::NEFilterDataProvider {
 public:
  platform::NEFilterNewFlowVerdict handleNewFlow(
      const std::shared_ptr<platform::NEFilterFlow>& /*flow*/) override {
    return platform::NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1);
  }
  platform::NEFilterDataVerdict handleOutboundData(
      const std::shared_ptr<platform::NEFilterFlow>& /*flow*/, std::uint64_t /*offset*/,
      const platform::Data& bytes) override {
    if (drops.load()) return platform::NEFilterDataVerdict::dropVerdict();
    // Passes what was just handed over and peeks one byte more, so the flow stays under watch and
    // can be judged again later; three bytes give dataVerdict(3, 1).
    return platform::NEFilterDataVerdict::dataVerdict(bytes.size(), 1);
  }

  // Atomic because the test switches it while handlers may run on other threads; it is read on
  // each call, so a flow that passed earlier can still be dropped.
  std::atomic<bool> drops{false};
};

// Declines every flow, as for applications routed through the VPN.
class DecliningProxy : public platform::NETransparentProxyProvider {};

// Flows held and judged on several threads while flushes run: no flow is lost or reset twice, and
// the flush that finds them all dropped resets each exactly once.
TEST(ExtensionHostConcurrencyTest, HeldFlowsRaceFlushesAndEachIsResetOnce) {
  constexpr int kThreads = 4;
  constexpr int kFlowsPerThread = 300;
  platform::CapturingLogSink quiet;
  platform::setLogSink(&quiet);
  forkgate_test::TemporaryDirectory directory;
  linuxhost::RegistrationSource noRegistration{directory / "missing.json"};
  auto loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::ThreadDispatcher dispatcher{4};
  forkgate_test::FakeInterceptionRules rules;
  forkgate_test::FakeFlowQueue queue;
  forkgate_test::FakeSocketOwners owners;
  // The local port carries the flow number and the last address byte the thread: thread 2, flow 5
  // is port 10005 to 198.51.100.2. No two flows share a tuple, which the check for distinct resets
  // relies on.
  const auto flowOf = [](int thread, int n) {
    return forkgate_test::flowTuple(IPPROTO_TCP, static_cast<std::uint16_t>(10000 + n),
                                    "198.51.100." + std::to_string(thread), 443);
  };
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int n = 0; n < kFlowsPerThread; ++n) {
      owners.own(flowOf(thread, n), linuxhost::SocketOwner{1000 + thread, 501, 7, "/usr/bin/app"});
    }
  }
  linuxhost::LinuxExtensionHostOptions options;
  options.channelPath = directory / "run/provider.sock";
  options.lockPath = directory / "run/extension.lock";
  {
    // The inner scope destroys the host before the log sink is uninstalled below.
    linuxhost::LinuxExtensionHost host(
        dispatcher, noRegistration, loop,
        linuxhost::InterceptionParts{rules, queue, owners,
                                     [](const linuxhost::SocketOwner&) {
                                       return platform::NEFlowMetaData{"app", platform::Data{1}};
                                     }},
        options);
    auto filter = std::make_shared<WatchingFilter>();
    auto proxy = std::make_shared<DecliningProxy>();
    platform::NEProviderClasses classes;
    // The factories hand out the test's own instances, so settings applied and drops switched here
    // reach the very objects the host uses.
    classes.transparentProxyProvider = [&] { return proxy; };
    classes.filterDataProvider = [&] { return filter; };
    host.startSystemExtensionMode(classes);
    ASSERT_EQ(forkgate_test::awaitCompletion(
                  [&](auto done) { filter->applySettings(forkgate_test::filterSettings(), done); }),
              std::nullopt);

    // Flows the proxy never saw are not its declined flows: its settings are in force first.
    ASSERT_EQ(forkgate_test::awaitCompletion([&](auto done) {
                proxy->setTunnelNetworkSettings(forkgate_test::proxySettings(false), done);
              }),
              std::nullopt);

    std::atomic<int> wrongVerdicts{0};
    std::vector<std::function<void()>> tasks;
    for (int thread = 0; thread < kThreads; ++thread) {
      tasks.push_back([&, thread] {
        for (int n = 0; n < kFlowsPerThread; ++n) {
          if (queue.hold(flowOf(thread, n)) != NewFlowVerdict::watch) ++wrongVerdicts;
          if (queue.send(flowOf(thread, n), 0, {1, 2, 3}) != PayloadVerdict::pass) ++wrongVerdicts;
        }
      });
    }
    tasks.push_back([&] {
      // Each round waits for its completion, so updates never overlap. Round 19 passes false, so
      // the update with true after the race is again a change.
      for (int round = 0; round < 20; ++round) {
        (void)forkgate_test::awaitCompletion([&](auto done) {
          proxy->setTunnelNetworkSettings(forkgate_test::proxySettings(round % 2 == 0), done);
        });
      }
    });
    forkgate_test::runTogether(tasks);
    EXPECT_EQ(wrongVerdicts.load(), 0);
    EXPECT_TRUE(queue.destroyed().empty());

    // Must be set before the update: a flush that still read false would pass the flows and reset
    // none.
    filter->drops = true;
    ASSERT_EQ(forkgate_test::awaitCompletion([&](auto done) {
                proxy->setTunnelNetworkSettings(forkgate_test::proxySettings(true), done);
              }),
              std::nullopt);
    const std::vector<linuxhost::FlowTuple> destroyed = queue.destroyed();
    EXPECT_EQ(destroyed.size(), static_cast<std::size_t>(kThreads * kFlowsPerThread));
    // Catches what the size alone would miss: one flow reset twice and another not at all still
    // makes 1200 entries, but only 1199 distinct pairs.
    std::set<std::pair<std::uint16_t, std::uint8_t>> distinct;
    for (const linuxhost::FlowTuple& tuple : destroyed) {
      distinct.emplace(tuple.local.port, tuple.remote.bytes[3]);
    }
    EXPECT_EQ(distinct.size(), destroyed.size());
  }
  platform::setLogSink(nullptr);
}

}  // namespace
