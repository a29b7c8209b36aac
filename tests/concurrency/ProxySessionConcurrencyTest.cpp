// Direct sessions on real dispatch threads: a thousand flows proxied at once, their relays
// completing on worker threads while eight threads cancel and reset them and a stop empties the
// registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/LinuxSystemWithOverrides.h"
#include "concurrency/SessionLineCounter.h"
#include "concurrency/ThreadedNetwork.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "direct/ProxySession.h"
#include "direct/SessionRegistry.h"
#include "platform/Dispatch.h"
#include "platform/Network.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"
#include "support/Synchronization.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

constexpr int kSessions = 1000;
constexpr int kCancellingThreads = 8;
// Half the sessions are short and mostly finish by themselves; the others are still relaying
// when they are cancelled.
constexpr int kShortChunks = 2;
constexpr int kLongChunks = 100;

// A provider on threaded flows and connections whose path has its Wi-Fi interface.
class ProxySessionConcurrencyTest : public testing::Test {
 protected:
  void SetUp() override {
    provider->startPathMonitor();
    ASSERT_TRUE(forkgate_test::waitUntil([&] { return provider->physicalInterface() != nullptr; }));
  }

  SessionRegistry& registry() { return TransparentProxyProviderTestAccess::sessions(*provider); }
  // The sessions still registered, seen without taking them out.
  std::vector<std::shared_ptr<ProxySession>> registeredSessions() {
    std::vector<std::shared_ptr<ProxySession>> sessions;
    (void)registry().takeMatching([&sessions](const SessionRegistry::Entry& entry) {
      sessions.push_back(entry.session);
      return false;
    });
    return sessions;
  }

  forkgate_test::SessionLineCounter lines;
  forkgate_test::ThreadedNetworkStack network{kShortChunks, kLongChunks};
  forkgate_test::LinuxSystemWithOverrides system{lines, {.network = &network}};
  platform::ScopedSystem installed{system};
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
};

TEST_F(ProxySessionConcurrencyTest, EverySessionEndsOnceWhateverEndsItAndTheRegistryEmpties) {
  std::vector<std::shared_ptr<forkgate_test::ThreadedFlow>> flows;
  for (int i = 0; i < kSessions; ++i) {
    flows.push_back(
        std::make_shared<forkgate_test::ThreadedFlow>(i % 2 == 0 ? kShortChunks : kLongChunks));
  }

  // The flows arrive on eight threads at once; their relays start while others still arrive.
  std::vector<std::function<void()>> arrivals;
  std::atomic<int> taken{0};
  for (int t = 0; t < kCancellingThreads; ++t) {
    arrivals.push_back([&, t] {
      for (int i = t; i < kSessions; i += kCancellingThreads) {
        if (provider->proxyTCPFlowDirect(flows[i], "com.example.app")) {
          taken.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  forkgate_test::runTogether(arrivals);
  ASSERT_EQ(taken.load(), kSessions);

  std::vector<std::shared_ptr<ProxySession>> running = registeredSessions();

  // Eight threads end them, half with cancel() and half with cancelGracefully(), each in its own
  // order, while the relays go on and a stop empties the registry and cancels what it took.
  std::vector<std::function<void()>> enders;
  for (int t = 0; t < kCancellingThreads; ++t) {
    enders.push_back([&running, t] {
      std::vector<std::shared_ptr<ProxySession>> order = running;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (const std::shared_ptr<ProxySession>& session : order) {
        if (t % 2 == 0) {
          session->cancel();
        } else {
          session->cancelGracefully();
        }
      }
    });
  }
  enders.push_back([this] {
    for (const SessionRegistry::Entry& entry : registry().takeAll()) entry.session->cancel();
  });
  forkgate_test::runTogether(enders);
  running.clear();

  ASSERT_TRUE(lines.endedTotal().waitFor(kSessions));
  ASSERT_EQ(lines.outOfRange(), 0);
  int sessionsSeen = 0;
  for (std::size_t sid = 0; sid < forkgate_test::kMaximumSid; ++sid) {
    if (lines.created(static_cast<std::int64_t>(sid)) == 0) continue;
    ++sessionsSeen;
    EXPECT_EQ(lines.created(static_cast<std::int64_t>(sid)), 1) << "sid " << sid;
    EXPECT_EQ(lines.ended(static_cast<std::int64_t>(sid)), 1) << "sid " << sid;
  }
  EXPECT_EQ(sessionsSeen, kSessions);
  EXPECT_EQ(registry().count(), 0u);
  for (const std::shared_ptr<forkgate_test::ThreadedFlow>& flow : flows) {
    EXPECT_EQ(flow->readCloses(), 1);
    EXPECT_EQ(flow->writeCloses(), 1);
  }
}

// Two enders released together on each of many sessions, one with cancel() and one with
// cancelGracefully(): the test and the set of the ended state are one step, so of every pair
// exactly one runs the ending sequence. The two threads meet at a spinning barrier before each
// session, which releases them within a few nanoseconds of each other, close enough for a check
// followed by a separate set to let both through on some of the sessions.
TEST_F(ProxySessionConcurrencyTest, TwoEndersReleasedTogetherEndEachSessionOnce) {
  constexpr int kRacedSessions = 20000;
  std::vector<std::shared_ptr<forkgate_test::NeverOpeningFlow>> flows;
  for (int i = 0; i < kRacedSessions; ++i) {
    flows.push_back(std::make_shared<forkgate_test::NeverOpeningFlow>());
    ASSERT_TRUE(provider->proxyTCPFlowDirect(flows.back(), "com.example.app"));
  }
  std::vector<std::shared_ptr<ProxySession>> sessions = registeredSessions();
  ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kRacedSessions));

  std::atomic<int> arrivals{0};
  auto ender = [&sessions, &arrivals](void (ProxySession::*end)()) {
    return [&sessions, &arrivals, end] {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        const int released = 2 * static_cast<int>(i + 1);
        arrivals.fetch_add(1, std::memory_order_acq_rel);
        // The waiter yields: on a machine with fewer cores than enders, a bare spin holds the
        // core the other ender needs for the rest of its time slice, at every one of the steps.
        while (arrivals.load(std::memory_order_acquire) < released) std::this_thread::yield();
        ((*sessions[i]).*end)();
      }
    };
  };
  forkgate_test::runTogether(
      {ender(&ProxySession::cancel), ender(&ProxySession::cancelGracefully)});
  sessions.clear();

  ASSERT_TRUE(lines.endedTotal().waitFor(kRacedSessions));
  ASSERT_EQ(lines.outOfRange(), 0);
  int endedTwice = 0;
  for (std::size_t sid = 0; sid < forkgate_test::kMaximumSid; ++sid) {
    if (lines.created(static_cast<std::int64_t>(sid)) == 0) continue;
    if (lines.ended(static_cast<std::int64_t>(sid)) != 1) ++endedTwice;
  }
  EXPECT_EQ(endedTwice, 0);
  int connectionsCancelledTwice = 0;
  for (const std::shared_ptr<forkgate_test::ThreadedConnection>& connection :
       network.connections()) {
    if (connection->cancels() != 1) ++connectionsCancelledTwice;
  }
  EXPECT_EQ(connectionsCancelledTwice, 0);
  EXPECT_EQ(registry().count(), 0u);
  for (const std::shared_ptr<forkgate_test::NeverOpeningFlow>& flow : flows) {
    EXPECT_EQ(flow->readCloses(), 1);
    EXPECT_EQ(flow->writeCloses(), 1);
  }
}

}  // namespace
}  // namespace forkgate
