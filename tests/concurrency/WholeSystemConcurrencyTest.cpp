// The whole extension on the real threaded platform at once: sixteen threads of new flows to
// both providers (proxy and filter, TCP and UDP, direct sessions that end from the application's
// side, from the remote's or by the extension), outbound data, rule-file reloads through the
// notification and straight in, reload and clear messages, stop/start and sleep/wake cycles.
// Nothing may race (ThreadSanitizer), nothing may hang (a watchdog ends the process), every
// completion handler runs exactly once, and the last stop leaves no session behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/AcceptingProxyHost.h"
#include "concurrency/AuditTokens.h"
#include "concurrency/LinuxSystemWithOverrides.h"
#include "concurrency/RulesFileInTurn.h"
#include "concurrency/SessionLineCounter.h"
#include "concurrency/TestSocketFlow.h"
#include "concurrency/ThreadedNetwork.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "concurrency/Watchdog.h"
#include "core/FlowKillCoordinator.h"
#include "filter/FlowKillFilterProvider.h"
#include "platform/Dispatch.h"
#include "platform/NEFilter.h"
#include "platform/PropertyList.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"

// Its own namespace: the suite compiles in unity batches, and the other lifecycle tests name
// their counts alike.
namespace forkgate::whole_system {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

constexpr int kFlowThreads = 16;
constexpr int kFlowsPerThread = 400;
constexpr int kNotifications = 200;
constexpr int kMessages = 400;
constexpr int kStopStartCycles = 40;
constexpr int kSleepWakeCycles = 60;
// A session whose remote answers with few chunks ends from the remote's side while the
// application still sends, and the other way round.
constexpr int kShortChunks = 2;
constexpr int kLongChunks = 40;
constexpr auto kWatchdogLimit = std::chrono::seconds(180);

// The TCP flows to the proxy, by the number of chunks their application sends and its route:
// direct sessions short and long, sessions that rule changes end, declined and blocked flows.
struct ProxyTcpFlowKind {
  int chunks;
  const char* application;
};
constexpr ProxyTcpFlowKind kProxyTcpFlowKinds[] = {
    {kShortChunks, "com.direct.app"},  {kLongChunks, "com.direct.app"},
    {kLongChunks, "com.moving.app"},   {kShortChunks, "com.vpn.app"},
    {kShortChunks, "com.blocked.app"},
};
constexpr int kProxyTcpKinds = static_cast<int>(std::size(kProxyTcpFlowKinds));
// Then a UDP flow to the proxy, a TCP flow and a QUIC flow to the filter.
constexpr int kFlowKinds = kProxyTcpKinds + 3;

// Above every process id Linux hands out; only the test's process facts know it.
constexpr std::int32_t kBlockedAppPid = 4'194'305;

// com.direct.app is direct in every source; com.moving.app leaves the direct route and comes
// back, so rule changes end its sessions; com.blocked.app is blocked and unblocked.
const std::vector<std::string> kRuleFiles = {
    R"({"rules":{"com.direct.app":"direct","com.moving.app":"direct","com.vpn.app":"vpn"},)"
    R"("blockedApps":["com.blocked.app"]})",
    R"({"rules":{"com.direct.app":"direct","com.moving.app":"vpn","com.vpn.app":"vpn"},)"
    R"("blockedApps":[]})",
};

const std::vector<std::string> kMessagesInTurn = {
    R"({"type":"getStatus"})",
    R"({"type":"reload","rules":{"com.direct.app":"direct","com.moving.app":"direct"}})",
    R"({"type":"getActiveApps"})",
    R"({"type":"clearActivityLog"})",
    R"({"type":"reload"})",
};

// A UDP flow, which the proxy leaves to the system: it is never opened or closed.
class UntouchedUdpFlow : public platform::NEAppProxyUDPFlow {
 public:
  explicit UntouchedUdpFlow(std::string signingIdentifier)
      : metaData_{std::move(signingIdentifier), std::nullopt} {}
  const platform::NEFlowMetaData& metaData() const override { return metaData_; }
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint>, Completion) override {
    touched_.fetch_add(1, std::memory_order_relaxed);
  }
  void closeReadWithError(std::optional<platform::Error>) override {
    touched_.fetch_add(1, std::memory_order_relaxed);
  }
  void closeWriteWithError(std::optional<platform::Error>) override {
    touched_.fetch_add(1, std::memory_order_relaxed);
  }
  bool untouched() const { return touched_.load(std::memory_order_relaxed) == 0; }

 private:
  const platform::NEFlowMetaData metaData_;
  std::atomic<int> touched_{0};
};

// The system's side of the filter: every settings request accepted later, on a worker.
class AcceptingFilterHost : public platform::NEFilterProviderHost {
 public:
  void applySettings(std::shared_ptr<platform::NEFilterSettings>,
                     std::function<void(std::optional<platform::Error>)> completion) override {
    platform::DispatchQueue::global().async(
        [completion = std::move(completion)] { completion(std::nullopt); });
  }
};

// What a flow thread saw: the proxy flows with the proxy's answer, and verdicts that are none
// of the filter's.
struct FlowThreadRecord {
  std::vector<std::pair<std::shared_ptr<forkgate_test::ThreadedFlow>, bool>> tcpFlows;
  std::vector<std::shared_ptr<UntouchedUdpFlow>> udpFlows;
  int strangeVerdicts = 0;
};

bool isFilterNewFlowVerdict(const NEFilterNewFlowVerdict& verdict) {
  return verdict == NEFilterNewFlowVerdict::allowVerdict() ||
         verdict == NEFilterNewFlowVerdict::dropVerdict() ||
         verdict == NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1);
}

bool isFilterDataVerdict(const NEFilterDataVerdict& verdict, std::uint64_t bytesRead) {
  return verdict == NEFilterDataVerdict::dataVerdict(bytesRead, 1) ||
         verdict == NEFilterDataVerdict::dropVerdict() ||
         verdict == NEFilterDataVerdict::allowVerdict();
}

class WholeSystemConcurrencyTest : public testing::Test {
 protected:
  WholeSystemConcurrencyTest() {
    installed.emplace(system);
    FlowKillCoordinator::shared().resetState();
    proxy->attachHost(proxyHost);
    filter->attachHost(filterHost);
  }
  ~WholeSystemConcurrencyTest() override { FlowKillCoordinator::shared().resetState(); }

  FlowThreadRecord sendFlows(int thread) {
    FlowThreadRecord record;
    for (int i = 0; i < kFlowsPerThread; ++i) {
      const int kind = (thread + i) % kFlowKinds;
      const auto filterFlow = [&](std::int32_t pid, int socketType, const char* host,
                                  const char* port) {
        auto flow = std::make_shared<forkgate_test::TestSocketFlow>(
            forkgate_test::auditTokenFor(pid, static_cast<std::uint32_t>(thread)), socketType,
            platform::NWHostEndpoint::endpointWithHostname(host, port));
        if (!isFilterNewFlowVerdict(filter->handleNewFlow(flow))) ++record.strangeVerdicts;
        for (std::uint64_t batch = 0; batch < 2; ++batch) {
          if (!isFilterDataVerdict(
                  filter->handleOutboundData(flow, batch * payload.size(), payload),
                  payload.size())) {
            ++record.strangeVerdicts;
          }
        }
      };
      if (kind < kProxyTcpKinds) {
        const ProxyTcpFlowKind& tcp = kProxyTcpFlowKinds[kind];
        auto flow = std::make_shared<forkgate_test::ThreadedFlow>(tcp.chunks, tcp.application);
        record.tcpFlows.emplace_back(flow, proxy->handleNewFlow(flow));
      } else if (kind == kProxyTcpKinds) {
        auto flow = std::make_shared<UntouchedUdpFlow>("com.direct.app");
        if (proxy->handleNewFlow(flow)) ++record.strangeVerdicts;
        record.udpFlows.push_back(std::move(flow));
      } else if (kind == kProxyTcpKinds + 1) {
        filterFlow(ownPid, platform::SOCK_STREAM_TYPE, "192.0.2.10", "443");
      } else {
        filterFlow(kBlockedAppPid, platform::SOCK_DGRAM_TYPE, "192.0.2.10", "443");
      }
    }
    return record;
  }

  const std::int32_t ownPid = ::getpid();
  const platform::Data payload = platform::Data(512, 0x42);

  forkgate_test::SessionLineCounter sessions;
  forkgate_test::RulesFileInTurn rulesFile{kRuleFiles};
  forkgate_test::ProcessInfoWithOverrides processes{{
      {ownPid, {.executablePath = "/Applications/Vpn.app/Contents/MacOS/Vpn"}},
      {kBlockedAppPid,
       {.parentPid = 1, .executablePath = "/Applications/Blocked.app/Contents/MacOS/Blocked"}},
  }};
  forkgate_test::BundleReaderWithOverrides bundles{{
      {"/Applications/Vpn.app", "com.vpn.app"},
      {"/Applications/Blocked.app", "com.blocked.app"},
  }};
  forkgate_test::ThreadedNetworkStack network{kShortChunks, kLongChunks};
  // Installed until after the system is gone, so that work still queued when the test ends
  // finds it until the dispatcher stops.
  std::optional<platform::ScopedSystem> installed;
  forkgate_test::LinuxSystemWithOverrides system{
      sessions,
      {.files = &rulesFile, .processes = &processes, .bundles = &bundles, .network = &network}};
  const std::shared_ptr<forkgate_test::AcceptingProxyHost> proxyHost =
      std::make_shared<forkgate_test::AcceptingProxyHost>(platform::PlistDictionary{
          {"rules",
           platform::PlistDictionary{{"com.direct.app", "direct"}, {"com.moving.app", "direct"}}},
          {"blockedApps", platform::PlistArray{"com.blocked.app"}},
      });
  const std::shared_ptr<AcceptingFilterHost> filterHost = std::make_shared<AcceptingFilterHost>();
  std::shared_ptr<TransparentProxyProvider> proxy = TransparentProxyProvider::create();
  std::shared_ptr<FlowKillFilterProvider> filter = std::make_shared<FlowKillFilterProvider>();
};

TEST_F(WholeSystemConcurrencyTest, EverythingAtOnceRacesNothingAndEndsEverySessionOnce) {
  forkgate_test::Watchdog watchdog(kWatchdogLimit);
  forkgate_test::CompletionCounts filterStarts(1);
  forkgate_test::CompletionCounts filterStops(1);
  // Start 0 before the threads, then one more after each stop; one stop more at the end.
  forkgate_test::CompletionCounts starts(kStopStartCycles + 1);
  forkgate_test::CompletionCounts stops(kStopStartCycles + 1);
  forkgate_test::CompletionCounts sleeps(kSleepWakeCycles);
  forkgate_test::CompletionCounts messages(kMessages);
  const auto startProxy = [&](int call) {
    proxy->startProxy(std::nullopt,
                      [done = starts.handlerFor(call)](std::optional<platform::Error>) { done(); });
  };
  filter->startFilter(
      [done = filterStarts.handlerFor(0)](std::optional<platform::Error>) { done(); });
  startProxy(0);

  std::vector<FlowThreadRecord> records(kFlowThreads);
  std::vector<std::function<void()>> tasks;
  for (int thread = 0; thread < kFlowThreads; ++thread) {
    tasks.emplace_back(
        [&, thread] { records[static_cast<std::size_t>(thread)] = sendFlows(thread); });
  }
  tasks.emplace_back([&] {
    for (int i = 0; i < kNotifications; ++i) {
      // Through the center while registered, and straight in as a late delivery would.
      if (i % 2 == 0) {
        system.notifications().postNotification(TransparentProxyProvider::rulesChangedNotification);
      } else {
        proxy->handleRulesChangedNotification();
      }
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kMessages; ++i) {
      proxy->handleAppMessage(
          platform::dataFromString(
              kMessagesInTurn[static_cast<std::size_t>(i) % kMessagesInTurn.size()]),
          [done = messages.handlerFor(i)](std::optional<platform::Data>) { done(); });
    }
  });
  tasks.emplace_back([&] {
    for (int cycle = 0; cycle < kStopStartCycles; ++cycle) {
      proxy->stopProxy(cycle, stops.handlerFor(cycle));
      startProxy(cycle + 1);
    }
  });
  tasks.emplace_back([&] {
    for (int cycle = 0; cycle < kSleepWakeCycles; ++cycle) {
      proxy->sleep(sleeps.handlerFor(cycle));
      proxy->wake();
    }
  });
  forkgate_test::runTogether(tasks);

  ASSERT_TRUE(starts.waitForAll());
  ASSERT_TRUE(messages.waitForAll());
  ASSERT_TRUE(sleeps.waitForAll());
  proxy->stopProxy(kStopStartCycles, stops.handlerFor(kStopStartCycles));
  ASSERT_TRUE(stops.waitForAll());
  filter->stopFilter(platform::NEProviderStopReason{0}, filterStops.handlerFor(0));
  ASSERT_TRUE(filterStarts.waitForAll());
  ASSERT_TRUE(filterStops.waitForAll());

  // Every session that began has ended, once, and the registry is empty.
  const auto totals = [this] {
    std::pair<int, int> createdAndEnded{0, 0};
    for (std::size_t sid = 0; sid < forkgate_test::kMaximumSid; ++sid) {
      createdAndEnded.first += sessions.created(static_cast<std::int64_t>(sid));
      createdAndEnded.second += sessions.ended(static_cast<std::int64_t>(sid));
    }
    return createdAndEnded;
  };
  ASSERT_TRUE(forkgate_test::waitUntil([&] {
    const auto [created, ended] = totals();
    return created == ended;
  }));
  EXPECT_GT(totals().first, 0);
  EXPECT_EQ(sessions.outOfRange(), 0);
  for (std::size_t sid = 0; sid < forkgate_test::kMaximumSid; ++sid) {
    const auto number = static_cast<std::int64_t>(sid);
    if (sessions.created(number) == 0 && sessions.ended(number) == 0) continue;
    EXPECT_EQ(sessions.created(number), 1) << "sid " << sid;
    EXPECT_EQ(sessions.ended(number), 1) << "sid " << sid;
  }
  EXPECT_EQ(proxy->activeSessionCount(), 0u);

  // A flow the proxy took was closed once on each side; one it declined was never touched.
  const auto closedAsAnswered = [](const auto& taken) {
    const int expected = taken.second ? 1 : 0;
    return taken.first->readCloses() == expected && taken.first->writeCloses() == expected;
  };
  ASSERT_TRUE(forkgate_test::waitUntil([&] {
    for (const FlowThreadRecord& record : records) {
      for (const auto& taken : record.tcpFlows) {
        if (!closedAsAnswered(taken)) return false;
      }
    }
    return true;
  }));
  int takenFlows = 0;
  for (const FlowThreadRecord& record : records) {
    EXPECT_EQ(record.strangeVerdicts, 0);
    for (const auto& taken : record.tcpFlows) takenFlows += taken.second ? 1 : 0;
    for (const auto& flow : record.udpFlows) EXPECT_TRUE(flow->untouched());
  }
  EXPECT_GT(takenFlows, 0);

  EXPECT_EQ(filterStarts.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(filterStops.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(starts.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(stops.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(sleeps.callsNotCompletedOnce(), std::vector<int>{});
  EXPECT_EQ(messages.callsNotCompletedOnce(), std::vector<int>{});
}

}  // namespace
}  // namespace forkgate::whole_system
