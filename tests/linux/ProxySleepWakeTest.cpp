// The real proxy in the Linux extension host, told of the machine's sleep and wake by a logind of
// the test's own on the test's system bus. Everything else the proxy reaches stays in the
// test's directory or in this process: its files, its notifications, the registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/LinuxSystemWithOverrides.h"
#include "core/FlowKillCoordinator.h"
#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/InProcessNotificationCenter.h"
#include "forkgate_linux/LinuxExtensionHost.h"
#include "forkgate_linux/LinuxFileSystem.h"
#include "forkgate_linux/RegisteredVpnPreferences.h"
#include "forkgate_linux/Registration.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "proxy/TransparentProxyProvider.h"
#include "services/LogindSleepWatch.h"
#include "support/FakeInterception.h"
#include "support/FakeLogind.h"
#include "support/Synchronization.h"
#include "support/SystemBus.h"
#include "support/TemporaryDirectory.h"

namespace forkgate {
namespace {

using forkgate_test::EventCount;
using forkgate_test::waitUntil;

// The bus, logind and the installed system sit in optionals since they are made in SetUp, once it
// is known that a bus can run here; the other members are built with the fixture. Member order
// matters: the preferences take the dispatcher and the registration, and the system takes the log,
// the files, the preferences and the notifications, so each is declared before what uses it and
// destroyed after it.
class ProxySleepWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = forkgate_test::SystemBus::unavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    bus.emplace();
    ASSERT_TRUE(bus->ready()) << "the system bus did not start";
    // Needs the bus's address, so it can only follow a bus that is ready.
    logind.emplace(bus->address(), true);
    ASSERT_TRUE(logind->ready());
    installed.emplace(system);
    // The coordinator's state is shared across the process, so it is cleared before the test and
    // again in TearDown, to keep other tests' state out and this test's from staying behind.
    FlowKillCoordinator::shared().resetState();
  }
  void TearDown() override { FlowKillCoordinator::shared().resetState(); }

  // Waits, bounded, until a line of that format was logged.
  bool waitForLine(const std::string& format) {
    // Each poll goes through the records from the start, so a line logged before the wait began
    // counts too. Formats are compared unexpanded, with their placeholders, whatever the arguments
    // were.
    return waitUntil([&] {
      for (const platform::LogRecord& record : log.records()) {
        if (record.format == format) return true;
      }
      return false;
    });
  }

  // The proxy's own lines, in order.
  std::vector<std::string> proxyLines() {
    std::vector<std::string> lines;
    for (const platform::LogRecord& record : log.records()) {
      if (record.category == "TransparentProxy") lines.push_back(record.format);
    }
    return lines;
  }

  forkgate_test::TemporaryDirectory directory;
  platform::CapturingLogSink log;
  std::optional<forkgate_test::SystemBus> bus;
  std::optional<forkgate_test::FakeLogind> logind;
  linuxhost::LinuxFileSystem files{linuxhost::LinuxFileSystemOptions{
      .groupContainersBase = directory / "containers",
      .sharedFilesDirectory = [this] { return std::optional<std::string>(directory / "shared"); },
  }};
  linuxhost::InProcessNotificationCenter notifications;
  linuxhost::RegistrationSource registration{directory / "registration.json"};
  linuxhost::ThreadDispatcher dispatcher{2};
  linuxhost::RegisteredVpnPreferences vpnPreferences{dispatcher, registration};
  forkgate_test::LinuxSystemWithOverrides system{
      log, {.files = &files, .vpnPreferences = &vpnPreferences, .notifications = &notifications}};
  std::optional<platform::ScopedSystem> installed;
  std::shared_ptr<linuxhost::EventLoop> loop = std::make_shared<linuxhost::EventLoop>();
  forkgate_test::FakeInterceptionRules rules;
  forkgate_test::FakeFlowQueue queue;
  forkgate_test::FakeSocketOwners owners;
};

TEST_F(ProxySleepWakeTest, LogindsSleepAndWakeReachTheProxyInOrder) {
  rules.refuseWith(std::nullopt);
  linuxhost::LinuxExtensionHostOptions options;
  options.channelPath = directory / "run/provider.sock";
  options.lockPath = directory / "run/extension.lock";
  // The watch gets the loop the host runs with and the address of the test's bus, so sleep signals
  // come from the test's logind and not the machine's.
  options.sleepWake = std::make_shared<linuxhost::LogindSleepWatch>(*loop, bus->address());
  linuxhost::LinuxExtensionHost host(
      dispatcher, registration, loop,
      linuxhost::InterceptionParts{
          rules, queue, owners,
          [](const linuxhost::SocketOwner&) { return platform::NEFlowMetaData{}; }},
      options);
  // The main loop needs a thread of its own, as this one blocks in the waits below.
  std::thread mainLoop([&] { dispatcher.runMainLoop(); });

  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [] { return TransparentProxyProvider::create(); };
  host.startSystemExtensionMode(classes);
  // Sleep is announced only once the lock is held: before that locksHeld() would be 0 already and
  // the wait for 0 below would prove nothing.
  ASSERT_TRUE(waitForLine("Sleep delay lock taken from logind (%{public}s)"));
  ASSERT_TRUE(logind->sendPrepareForSleep(true));
  // The proxy's sleep completion lets the machine go.
  ASSERT_TRUE(waitUntil([&] { return logind->locksHeld() == 0; }));
  ASSERT_TRUE(logind->sendPrepareForSleep(false));
  ASSERT_TRUE(waitForLine("System waking..."));
  ASSERT_TRUE(waitUntil([&] { return logind->locksHeld() == 1; }));  // for the next sleep

  EventCount stopped;
  host.stop([&] { stopped.add(); });
  // The stop reports through its callback, so the main loop keeps running until that has come.
  // Only then are loop and thread ended and the lines read.
  ASSERT_TRUE(stopped.waitFor(1));
  dispatcher.stopMainLoop();
  mainLoop.join();

  const std::vector<std::string> lines = proxyLines();
  std::vector<std::string> sleepAndWake;
  for (const std::string& line : lines) {
    if (line == "System sleeping..." || line == "System waking...") sleepAndWake.push_back(line);
  }
  EXPECT_EQ(sleepAndWake, (std::vector<std::string>{"System sleeping...", "System waking..."}));
  // Both after the start's last line and before the stop's first.
  const auto at = [&](const std::string& line) {
    // The index of the line's first occurrence, or lines.size() if it is absent; a start line
    // never logged thus fails the first comparison below.
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("Transparent proxy started with %ld rules"), at("System sleeping..."));
  EXPECT_LT(at("System waking..."), at("[STOP] stopProxy() entered, reason: %ld"));
  EXPECT_EQ(logind->locksHeld(), 0);  // the stop lets the last lock go
}

}  // namespace
}  // namespace forkgate
