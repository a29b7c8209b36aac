// The control paths of the proxy (the rules-change handler, start, stop, wake and the reload
// message) run one at a time: each of the others waits while a rules change is under way, and
// what that change gave the filter never outlives a stop or a wake that came after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "concurrency/AcceptingProxyHost.h"
#include "concurrency/LinuxSystemWithOverrides.h"
#include "concurrency/RulesFileInTurn.h"
#include "core/FlowKillCoordinator.h"
#include "platform/Dispatch.h"
#include "platform/NETransparentProxyProvider.h"
#include "platform/PropertyList.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"
#include "support/Synchronization.h"

namespace forkgate {
namespace {

// Logged by the rules-change handler once it has loaded the file and before it gives the filter
// the new sets: the test holds it there.
constexpr std::string_view kHandlerPausesAt = "Rules identical after reload: %{bool}d";

constexpr const char* kRulesFile =
    R"({"rules":{"com.file.app":"vpn"},"blockedApps":["com.file.blocked"]})";

// How long another control path is given to overtake the paused handler. Only a path that does
// not wait gets anywhere in that time; a passing run waits it out once per test.
constexpr auto kOvertakingTime = std::chrono::milliseconds(200);

// Drops every record, noting its format; holds the thread that logs the paused format, once,
// until the test lets it go.
class PausingLogSink : public platform::LogSink {
 public:
  explicit PausingLogSink(std::string_view pauseAt) : pauseAt_(pauseAt) {}

  bool isEnabled(platform::LogLevel) const override { return true; }
  void write(const platform::LogRecord& record) override {
    formats_.add(record.format);
    if (record.format != pauseAt_ || paused_.exchange(true)) return;
    reached_.open();
    resume_.wait();
  }

  bool waitUntilPaused() { return reached_.wait(); }
  void resume() { resume_.open(); }
  bool logged(std::string_view format) {
    for (const std::string& seen : formats_.entries()) {
      if (seen == format) return true;
    }
    return false;
  }

 private:
  const std::string pauseAt_;
  std::atomic<bool> paused_{false};
  forkgate_test::Gate reached_;
  forkgate_test::Gate resume_;
  forkgate_test::Journal<std::string> formats_;
};

class ProxyControlPathTest : public testing::Test {
 protected:
  ProxyControlPathTest() {
    installed.emplace(system);
    FlowKillCoordinator::shared().resetState();
    provider->attachHost(
        std::make_shared<forkgate_test::AcceptingProxyHost>(platform::PlistDictionary{
            {"rules", platform::PlistDictionary{{"com.config.app", "vpn"}}},
            {"blockedApps", platform::PlistArray{"com.config.blocked"}},
        }));
  }
  ~ProxyControlPathTest() override { FlowKillCoordinator::shared().resetState(); }

  // Runs `path` on a thread of its own while a rules change is held after its load, and answers
  // whether `progressLine` was logged before the change was let go.
  bool overtakesARulesChange(const std::function<void()>& path, std::string_view progressLine) {
    std::jthread handler([this] { provider->handleRulesChangedNotification(); });
    EXPECT_TRUE(sink.waitUntilPaused());
    forkgate_test::Gate pathDone;
    std::jthread other([&] {
      path();
      pathDone.open();
    });
    const auto deadline = std::chrono::steady_clock::now() + kOvertakingTime;
    while (!sink.logged(progressLine) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool overtook = sink.logged(progressLine);
    sink.resume();
    handler.join();
    EXPECT_TRUE(pathDone.wait());
    return overtook;
  }

  PausingLogSink sink{kHandlerPausesAt};
  forkgate_test::RulesFileInTurn files{{kRulesFile}};
  // Installed until after the system is gone: work that the test left running on the
  // dispatcher (a VPN-client discovery, a path update) finds it until the dispatcher stops.
  std::optional<platform::ScopedSystem> installed;
  forkgate_test::LinuxSystemWithOverrides system{sink, {.files = &files}};
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
};

TEST_F(ProxyControlPathTest, StopWaitsAndTheFilterStaysFailOpen) {
  std::atomic<int> stopped{0};
  EXPECT_FALSE(overtakesARulesChange([&] { provider->stopProxy(0, [&] { ++stopped; }); },
                                     "[STOP] Collected %ld sessions to cancel"));

  EXPECT_EQ(stopped.load(), 1);
  // The change's sets reached the filter before the stop reset it, not after.
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  EXPECT_FALSE(coordinator.hasReceivedState());
  EXPECT_FALSE(coordinator.shouldBlockFlow("com.file.blocked"));
  EXPECT_FALSE(coordinator.shouldMonitorFlow("com.file.app"));
}

TEST_F(ProxyControlPathTest, WakeWaitsAndTheFilterGetsTheTableInForce) {
  EXPECT_FALSE(overtakesARulesChange([&] { provider->wake(); }, "System waking..."));

  // The wake's configuration came last, so its blocked set is the table's and the filter's.
  EXPECT_EQ(provider->routingTable()->blockedApps, BundleIdSet{"com.config.blocked"});
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  EXPECT_TRUE(coordinator.shouldBlockFlow("com.config.blocked"));
  EXPECT_FALSE(coordinator.shouldBlockFlow("com.file.blocked"));
}

TEST_F(ProxyControlPathTest, ASecondRulesChangeWaits) {
  // The first change started from an empty table; only a second one lists old rules, and it
  // must not do so before the first has given the filter its sets.
  constexpr std::string_view kOldRule = "Old rule: %{public}s -> %{public}s";
  EXPECT_FALSE(
      overtakesARulesChange([&] { provider->handleRulesChangedNotification(); }, kOldRule));
  EXPECT_TRUE(sink.logged(kOldRule));
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  EXPECT_TRUE(coordinator.shouldMonitorFlow("com.file.app"));
  EXPECT_TRUE(coordinator.shouldBlockFlow("com.file.blocked"));
}

TEST_F(ProxyControlPathTest, StartWaits) {
  forkgate_test::EventCount started;
  EXPECT_FALSE(overtakesARulesChange(
      [&] {
        provider->startProxy(std::nullopt, [&](std::optional<platform::Error>) { started.add(); });
      },
      "startProxy() called (invocation #%ld)"));
  EXPECT_TRUE(started.waitFor(1));
  EXPECT_TRUE(FlowKillCoordinator::shared().shouldMonitorFlow("com.file.app"));
}

TEST_F(ProxyControlPathTest, ReloadMessageWaits) {
  std::atomic<int> answers{0};
  EXPECT_FALSE(overtakesARulesChange(
      [&] {
        provider->handleAppMessage(
            platform::dataFromString(R"({"type":"reload","rules":{"com.reloaded.app":"direct"}})"),
            [&](std::optional<platform::Data>) { ++answers; });
      },
      "Reloaded rules via IPC: %{public}ld -> %{public}ld, default: %{public}s"));

  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(provider->routingTable()->routingRules, (RoutingRules{{"com.reloaded.app", "direct"}}));
}

}  // namespace
}  // namespace forkgate
