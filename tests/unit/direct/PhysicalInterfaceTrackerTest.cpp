/*
 * Checks how the physical network interface is chosen from path updates: the first Wi-Fi or wired
 * one in the path's own order, or none. The tests hand a path to the simulated network, run the
 * queued work, then read the chosen interface and the log. An update takes effect only once that
 * work has run, and several tests use the gap to replace the monitor or drop its owner while an
 * update is still queued. The last test takes the same route through the proxy provider.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "direct/PhysicalInterfaceTracker.h"
#include "platform/Log.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"
#include "sim/SimSystem.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::NWInterfaceType;

class PhysicalInterfaceTrackerTest : public testing::Test {
 protected:
  // The tests give paths as bare names; this table ties each name to its type. Only en0 and en5
  // can be chosen.
  void SetUp() override {
    system.interfaceAddresses().setInterfaces({{"en0", NWInterfaceType::wifi, {}},
                                               {"en5", NWInterfaceType::wiredEthernet, {}},
                                               {"utun3", NWInterfaceType::other, {}},
                                               {"pdp_ip0", NWInterfaceType::cellular, {}},
                                               {"lo0", NWInterfaceType::loopback, {}}});
  }

  std::vector<LogLine> takeLines() {
    std::vector<LogLine> lines;
    // Records of every category are kept, so a stray line from elsewhere also fails a comparison.
    for (const platform::LogRecord& record : system.logSink().take()) {
      lines.push_back({record.category, record.level, record.format, record.arguments});
    }
    return lines;
  }

  static LogLine detected(const std::string& name, const std::string& type) {
    return proxyLine(LogLevel::info, "Physical interface detected: %{public}s (%{public}s)",
                     {text(name), text(type)});
  }
  static LogLine noneFound() { return proxyLine(LogLevel::error, "No physical interface found"); }

  std::string currentName() const {
    // The local pointer keeps the interface alive while its name is read. The text for null is the
    // one that the path cases use for no choice.
    std::shared_ptr<const platform::NWInterface> interface = tracker->physicalInterface();
    return interface ? interface->name : "<none>";
  }

  sim::SimSystem system;
  platform::ScopedSystem installed{system};
  // Declared after the system, so it is created once the simulation is installed and destroyed
  // before the simulation goes away.
  std::shared_ptr<PhysicalInterfaceTracker> tracker = PhysicalInterfaceTracker::create(
      platform::Logger("io.veltrow.Forkgate.Extension", "TransparentProxy"));
};

// The type matters only when an interface is chosen; the cases without one leave it empty.
struct PathCase {
  std::string name;
  std::vector<std::string> interfaces;
  std::string chosen;  // "<none>" when nothing qualifies
  std::string type;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class PathChoiceTest : public PhysicalInterfaceTrackerTest,
                       public testing::WithParamInterface<PathCase> {};

TEST_P(PathChoiceTest, KeepsTheFirstWifiOrWiredInterfaceInPathOrder) {
  const PathCase& c = GetParam();
  tracker->startMonitoring();
  system.network().reportPath(c.interfaces);
  system.runUntilIdle();
  EXPECT_EQ(currentName(), c.chosen);
  // One update gives exactly one line, either the interface with its type or the error that none
  // was found.
  const LogLine expected = c.chosen == "<none>" ? noneFound() : detected(c.chosen, c.type);
  EXPECT_EQ(takeLines(), std::vector<LogLine>{expected});
}

// Neither type has precedence: the first two cases hold the same interfaces in opposite order and
// expect different answers. In the tunnel case utun3 and pdp_ip0 are passed over, and en5 wins
// because it stands before en0.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathChoiceTest,
    testing::Values(
        PathCase{"WifiBeforeWired", {"en0", "en5"}, "en0", "wifi"},
        PathCase{"WiredBeforeWifi", {"en5", "en0"}, "en5", "wiredEthernet"},
        PathCase{
            "TunnelFirstIsSkipped", {"utun3", "pdp_ip0", "en5", "en0"}, "en5", "wiredEthernet"},
        PathCase{"OnlyTunnelCellularAndLoopback", {"utun3", "pdp_ip0", "lo0"}, "<none>", ""},
        PathCase{"NoInterfacesAtAll", {}, "<none>", ""}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST_F(PhysicalInterfaceTrackerTest, EveryUpdateLogsAndALostInterfaceEmptiesTheField) {
  tracker->startMonitoring();
  system.network().reportPath({"en0"});
  system.runUntilIdle();
  // The same path again is logged again; updates are not compared with the one before.
  system.network().reportPath({"en0"});
  system.runUntilIdle();
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{detected("en0", "wifi"), detected("en0", "wifi")}));
  // A path with nothing but a tunnel clears en0, so a lost interface is not remembered.
  system.network().reportPath({"utun3"});
  system.runUntilIdle();
  EXPECT_EQ(currentName(), "<none>");
  EXPECT_EQ(takeLines(), std::vector<LogLine>{noneFound()});
}

TEST_F(PhysicalInterfaceTrackerTest, StartsOnTheUtilityQueueWithTheCurrentPath) {
  // The initial path reaches a new monitor as its first update, which is queued and not run inside
  // startMonitoring.
  system.network().setInitialPath(std::vector<std::string>{"en5"});
  tracker->startMonitoring();
  EXPECT_EQ(currentName(), "<none>") << "nothing is known before the first update runs";
  std::vector<std::shared_ptr<sim::SimPathMonitor>> monitors = system.network().liveMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_TRUE(monitors[0]->isStarted());
  system.runUntilIdle();
  EXPECT_EQ(currentName(), "en5");
}

TEST_F(PhysicalInterfaceTrackerTest, TenStartsLeaveOneLiveMonitorEachReplacedOneCancelledFirst) {
  system.network().setInitialPath(std::vector<std::string>{"en0"});
  for (int start = 0; start < 10; ++start) {
    // This copy keeps the replaced monitor alive, so that its cancelled state can be read after it
    // has left the live list. It is empty on the first round.
    std::vector<std::shared_ptr<sim::SimPathMonitor>> before = system.network().liveMonitors();
    tracker->startMonitoring();
    for (const std::shared_ptr<sim::SimPathMonitor>& replaced : before) {
      EXPECT_TRUE(replaced->isCancelled()) << "start " << start;
    }
  }
  system.runUntilIdle();
  EXPECT_EQ(system.network().createdMonitorCount(), 10u);
  ASSERT_EQ(system.network().liveMonitors().size(), 1u);
  EXPECT_FALSE(system.network().liveMonitors()[0]->isCancelled());
  // Ten monitors were created with the same initial path, yet just the last one's report is
  // logged.
  EXPECT_EQ(takeLines(), std::vector<LogLine>{detected("en0", "wifi")});
}

TEST_F(PhysicalInterfaceTrackerTest, AnUpdateOfAReplacedMonitorChangesNothing) {
  // With this setting a cancelled monitor still delivers what it had queued, so the tracker itself
  // has to tell that en5 comes from a replaced monitor. Otherwise en5 would show up in the log
  // next to en0.
  system.network().setDeliversQueuedReportsAfterCancel(true);
  tracker->startMonitoring();
  std::vector<std::shared_ptr<sim::SimPathMonitor>> first = system.network().liveMonitors();
  system.network().reportPath({"en5"});  // queued for the first monitor, not yet run
  system.network().setInitialPath(std::vector<std::string>{"en0"});
  tracker->startMonitoring();
  system.runUntilIdle();
  EXPECT_EQ(currentName(), "en0");
  EXPECT_EQ(takeLines(), std::vector<LogLine>{detected("en0", "wifi")});
}

TEST_F(PhysicalInterfaceTrackerTest, StopCancelsTheMonitorAndKeepsTheLastInterface) {
  tracker->startMonitoring();
  system.network().reportPath({"en0"});
  system.runUntilIdle();
  // Fetched before the stop, because a cancelled monitor no longer counts as live.
  std::vector<std::shared_ptr<sim::SimPathMonitor>> monitors = system.network().liveMonitors();
  tracker->stopMonitoring();
  EXPECT_FALSE(tracker->isMonitoring());
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_TRUE(monitors[0]->isCancelled());
  // Stopping differs from a path without a usable interface: the last choice stays readable.
  EXPECT_EQ(currentName(), "en0");
}

TEST_F(PhysicalInterfaceTrackerTest, AnUpdateAfterTheOwnerIsGoneDoesNothing) {
  tracker->startMonitoring();
  // Holding the monitor keeps the source of the queued update alive after its tracker is
  // destroyed.
  std::vector<std::shared_ptr<sim::SimPathMonitor>> monitors = system.network().liveMonitors();
  system.network().reportPath({"en0"});
  tracker.reset();
  // Clears whatever was logged up to here, so the comparison below covers the late update alone.
  takeLines();
  system.runUntilIdle();
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
}

TEST_F(PhysicalInterfaceTrackerTest, TheProviderStartsItsMonitorThroughTheTracker) {
  // The fixture's own tracker is never started here, so the line and the interface come from the
  // provider.
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
  system.network().setInitialPath(std::vector<std::string>{"en5", "en0"});
  provider->startPathMonitor();
  system.runUntilIdle();
  ASSERT_NE(provider->physicalInterface(), nullptr);
  EXPECT_EQ(*provider->physicalInterface(),
            (platform::NWInterface{"en5", NWInterfaceType::wiredEthernet}));
  EXPECT_EQ(takeLines(), std::vector<LogLine>{detected("en5", "wiredEthernet")});
  // The monitor is still running at this point. A handler with a strong reference would keep the
  // provider from expiring.
  std::weak_ptr<TransparentProxyProvider> released = provider;
  provider.reset();
  EXPECT_TRUE(released.expired()) << "the monitor's handler does not keep the provider alive";
}

}  // namespace
}  // namespace forkgate
