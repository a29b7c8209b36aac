#include "forkgate_linux/DBusNotificationCenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "support/LogLineHook.h"
#include "support/PeerUsers.h"
#include "support/Synchronization.h"
#include "support/SystemBus.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::EventCount;
using forkgate_test::SystemBus;
using forkgate_test::TemporaryDirectory;

// On the bus this is the member rulesChanged of the interface io.veltrow.Forkgate, so the dots in
// the name matter.
constexpr const char* kRulesChanged = "io.veltrow.Forkgate.rulesChanged";
using forkgate_test::kHostUid;
using forkgate_test::kOtherUid;

class DBusNotificationCenterTest : public testing::Test {
 protected:
  void SetUp() override { platform::setLogSink(&log); }
  // The sink is a member of the fixture, so it is unregistered before the fixture is destroyed;
  // otherwise a later log line would reach a dead object.
  void TearDown() override { platform::setLogSink(nullptr); }

  bool canRunBus() {
    skipReason = SystemBus::unavailableReason();
    return skipReason.empty();
  }

  // The lines of the notification center, which a working bus leaves without any.
  std::vector<platform::LogRecord> notificationRecords() {
    std::vector<platform::LogRecord> records;
    for (const platform::LogRecord& record : log.records()) {
      if (record.category == "Notifications") records.push_back(record);
    }
    return records;
  }

  std::string skipReason;
  platform::CapturingLogSink log;
  // Declared after the log and so destroyed before it. The centers are locals of the test bodies
  // and are gone before either.
  linuxhost::EventLoop loop;
};

TEST_F(DBusNotificationCenterTest, SignalsOfRootAndTheHostUserReachObserversOnTheDeliveryThread) {
  if (!canRunBus()) GTEST_SKIP() << skipReason;
  const SystemBus bus;
  ASSERT_TRUE(bus.ready()) << "the system bus did not start";
  linuxhost::DBusNotificationCenter center(loop, bus.address());
  EventCount delivered;
  forkgate_test::Journal<std::thread::id> threads;
  const auto observer = center.addObserver(kRulesChanged, [&] {
    threads.add(std::this_thread::get_id());
    delivered.add();
  });
  ASSERT_TRUE(bus.sendAs(0, kRulesChanged));
  ASSERT_TRUE(delivered.waitFor(1));
  ASSERT_TRUE(bus.sendAs(kHostUid, kRulesChanged));
  ASSERT_TRUE(delivered.waitFor(2));

  // A post of our own goes over the bus and comes back like any other.
  center.postNotification(kRulesChanged);
  ASSERT_TRUE(delivered.waitFor(3));

  center.removeObserver(observer);
  ASSERT_TRUE(bus.sendAs(0, kRulesChanged));
  center.postNotification(kRulesChanged);
  center.stop();
  EXPECT_EQ(delivered.count(), 3);
  const std::vector<std::thread::id> seen = threads.entries();
  ASSERT_EQ(seen.size(), 3u);
  for (const std::thread::id thread : seen) {
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(thread, seen[0]);
  }
  // The stock policy took the match and the post: nothing refused, nothing to say.
  EXPECT_TRUE(notificationRecords().empty()) << bus.daemonLog();
}

// The distribution's policy lets every user send any signal: the shipped policy is what keeps
// the others out, and it lets root and the host user send the rules-changed signal alone.
TEST_F(DBusNotificationCenterTest, ShippedPolicyLetsOnlyRootAndTheHostUserSendTheSignal) {
  if (!canRunBus()) GTEST_SKIP() << skipReason;
  struct PolicyCase {
    const char* name;
    bool shippedPolicy;
    int delivered;  // of the five sends below
  };
  for (const PolicyCase& policy :
       {PolicyCase{"stock policy alone", false, 5}, PolicyCase{"shipped policy", true, 2}}) {
    SCOPED_TRACE(policy.name);
    const SystemBus bus(forkgate_test::SystemBusPolicies{.forkgate = policy.shippedPolicy});
    ASSERT_TRUE(bus.ready()) << "the system bus did not start";
    linuxhost::DBusNotificationCenter center(loop, bus.address());
    EventCount rulesChanged;
    EventCount other;
    center.addObserver(kRulesChanged, [&] { rulesChanged.add(); });
    center.addObserver("io.veltrow.Forkgate.other", [&] { other.add(); });

    // Refused by the shipped policy: another user's signal, and anything else of the interface.
    ASSERT_TRUE(bus.sendAs(kOtherUid, kRulesChanged));
    ASSERT_TRUE(bus.sendAs(kHostUid, "io.veltrow.Forkgate.other"));
    ASSERT_TRUE(bus.sendAs(0, "io.veltrow.Forkgate.other"));
    // Let through; their arrival is also the sign that the refused ones had their turn.
    ASSERT_TRUE(bus.sendAs(kHostUid, kRulesChanged));
    ASSERT_TRUE(bus.sendAs(0, kRulesChanged));
    ASSERT_TRUE(rulesChanged.waitFor(policy.shippedPolicy ? 2 : 3));
    if (!policy.shippedPolicy) {
      ASSERT_TRUE(other.waitFor(2));
    }
    center.stop();
    EXPECT_EQ(rulesChanged.count() + other.count(), policy.delivered) << bus.daemonLog();
    EXPECT_EQ(rulesChanged.count(), policy.shippedPolicy ? 2 : 3);
  }
}

TEST_F(DBusNotificationCenterTest, ARestartedBusIsSubscribedAgainWithoutARegistration) {
  if (!canRunBus()) GTEST_SKIP() << skipReason;
  SystemBus bus;
  ASSERT_TRUE(bus.ready()) << "the system bus did not start";
  linuxhost::DBusNotificationCenter center(loop, bus.address());
  EventCount delivered;
  center.addObserver(kRulesChanged, [&] { delivered.add(); });
  ASSERT_TRUE(bus.sendAs(0, kRulesChanged));
  ASSERT_TRUE(delivered.waitFor(1));

  EventCount back;
  const forkgate_test::LogLineHook onBack(
      "System bus %{public}s is back; its matches are added again", [&] { back.add(); });
  ASSERT_TRUE(bus.restart()) << "the system bus did not start again";
  ASSERT_TRUE(back.waitFor(1));
  // The match goes out right after the return is logged. A post of our own leaves on the same
  // connection after it, so the bus has taken the match once the post comes back; then a
  // signal from another client is delivered too.
  center.postNotification(kRulesChanged);
  ASSERT_TRUE(delivered.waitFor(2));
  ASSERT_TRUE(bus.sendAs(0, kRulesChanged));
  ASSERT_TRUE(delivered.waitFor(3));
  center.stop();
  EXPECT_EQ(delivered.count(), 3);

  const std::vector<platform::LogRecord> busLines = notificationRecords();
  ASSERT_EQ(busLines.size(), 2u);  // the loss and the return, once each
  EXPECT_EQ(busLines[0].level, platform::LogLevel::error);
  EXPECT_EQ(busLines[0].format,
            "Lost the system bus %{public}s (%{public}s); notifications reach observers in this "
            "process only until it is back");
  ASSERT_EQ(busLines[0].arguments.size(), 2u);
  EXPECT_EQ(busLines[0].arguments[0], platform::LogValue(bus.address()));
  EXPECT_EQ(busLines[1].level, platform::LogLevel::info);
  EXPECT_EQ(busLines[1].format, "System bus %{public}s is back; its matches are added again");
  EXPECT_EQ(busLines[1].arguments, std::vector<platform::LogValue>{bus.address()});
}

TEST_F(DBusNotificationCenterTest, WithoutABusPostsReachThisProcessAndTheLogSaysSo) {
  const TemporaryDirectory directory;
  // The directory is new and holds no such socket, so connecting fails with ENOENT, the error
  // whose text the log record must carry.
  const std::string address = "unix:path=" + (directory / "no-bus-here");
  linuxhost::DBusNotificationCenter center(loop, address);
  EventCount delivered;
  center.addObserver(kRulesChanged, [&] { delivered.add(); });
  center.postNotification(kRulesChanged);
  center.postNotification(kRulesChanged);
  ASSERT_TRUE(delivered.waitFor(2));
  center.stop();

  const std::vector<platform::LogRecord> records = log.records();
  ASSERT_EQ(records.size(), 1u);  // said once, not at every post
  EXPECT_EQ(records[0].level, platform::LogLevel::error);
  EXPECT_EQ(records[0].subsystem, "io.veltrow.Forkgate.Platform");
  EXPECT_EQ(records[0].category, "Notifications");
  EXPECT_EQ(records[0].format,
            "System bus %{public}s not reachable (%{public}s); notifications reach observers in "
            "this process only");
  EXPECT_EQ(records[0].arguments, (std::vector<platform::LogValue>{
                                      address, platform::posixError(ENOENT).localizedDescription}));
}

TEST_F(DBusNotificationCenterTest, NameWithoutADBusFormStaysInThisProcess) {
  const TemporaryDirectory directory;
  linuxhost::DBusNotificationCenter center(loop, "unix:path=" + (directory / "none"));
  EventCount delivered;
  center.addObserver("nodots", [&] { delivered.add(); });
  center.postNotification("nodots");
  ASSERT_TRUE(delivered.waitFor(1));
  center.stop();
  const std::vector<platform::LogRecord> records = log.records();
  // One line comes from addObserver and one from postNotification: this message is repeated at
  // each use, unlike the one for an unreachable bus. The missing bus adds no line of its own.
  ASSERT_EQ(records.size(), 2u);
  for (const platform::LogRecord& record : records) {
    EXPECT_EQ(record.format,
              "Notification name %{public}s has no D-Bus interface and member; it reaches "
              "observers in this process only");
    EXPECT_EQ(record.arguments, std::vector<platform::LogValue>{std::string("nodots")});
  }
}

// On the distribution's bus, whose policy refuses most method calls (a Ping of the bus among
// them), the send confirms with a call it allows.
TEST_F(DBusNotificationCenterTest, SendingASignalReachesObserversOrSaysWhyItCannot) {
  if (!canRunBus()) GTEST_SKIP() << skipReason;
  const SystemBus bus;
  ASSERT_TRUE(bus.ready()) << "the system bus did not start";
  linuxhost::DBusNotificationCenter center(loop, bus.address());
  EventCount delivered;
  center.addObserver(kRulesChanged, [&] { delivered.add(); });
  const platform::Expected<void> sent =
      linuxhost::sendNotificationSignal(bus.address(), kRulesChanged);
  ASSERT_TRUE(sent) << sent.error().localizedDescription << "\n" << bus.daemonLog();
  ASSERT_TRUE(delivered.waitFor(1));

  const TemporaryDirectory directory;
  const platform::Expected<void> noBus =
      linuxhost::sendNotificationSignal("unix:path=" + (directory / "none"), kRulesChanged);
  ASSERT_FALSE(noBus);
  EXPECT_EQ(noBus.error(), platform::posixError(ENOENT));
  const platform::Expected<void> noForm =
      linuxhost::sendNotificationSignal(bus.address(), "nodots");
  ASSERT_FALSE(noForm);
  EXPECT_EQ(noForm.error(), platform::posixError(EINVAL));
  center.stop();
  EXPECT_EQ(delivered.count(), 1);
}

}  // namespace
