#include "services/LogindSleepWatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "support/FakeLogind.h"
#include "support/LogLine.h"
#include "support/PeerUsers.h"
#include "support/Synchronization.h"
#include "support/SystemBus.h"

namespace {

using forkgate_test::EventCount;
using forkgate_test::FakeLogind;
using forkgate_test::LogLine;
using forkgate_test::logLineOf;
using forkgate_test::SystemBus;
using forkgate_test::waitUntil;

constexpr const char* kLogindPresent = "Sleep and wake come from logind (%{public}s)";
constexpr const char* kLogindAbsent =
    "logind is not on the bus %{public}s (%{public}s); until it is, the proxy is not told of "
    "sleep and wake, so after a wake it neither reloads its configuration nor looks for VPN "
    "clients again";
constexpr const char* kLockTaken = "Sleep delay lock taken from logind (%{public}s)";
// What the bus answers when no one owns the name.
constexpr const char* kNoLogindOwner =
    "Could not get owner of name 'org.freedesktop.login1': no such name";
const std::vector<std::string> kInhibitArguments = {
    "sleep", "Forkgate", "The transparent proxy is told before the machine sleeps", "delay"};

// What the watch told, in order, with the `ready` of every sleep kept for the test to call.
class ToldEvents {
 public:
  linuxhost::SleepWakeSource::Handlers handlers() {
    return {
        .sleeping = [this](std::function<void()> ready) { record("sleep", std::move(ready)); },
        .woke = [this] { record("wake", nullptr); },
    };
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool waitFor(int count) { return count_.waitFor(count); }
  std::function<void()> lastReady() {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void record(const std::string& event, std::function<void()> ready) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      threads_.push_back(std::this_thread::get_id());
      if (ready) ready_ = std::move(ready);
    }
    count_.add();
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
  std::function<void()> ready_;
  EventCount count_;
};

class LogindSleepWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = SystemBus::unavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    bus.emplace();
    ASSERT_TRUE(bus->ready()) << "the system bus did not start";
    platform::setLogSink(&log);
  }
  void TearDown() override { platform::setLogSink(nullptr); }

  std::vector<platform::LogRecord> watchRecords() {
    std::vector<platform::LogRecord> records;
    for (const platform::LogRecord& record : log.records()) {
      if (record.category == "SleepWake") records.push_back(record);
    }
    return records;
  }

  std::vector<LogLine> watchLines() {
    std::vector<LogLine> lines;
    for (const platform::LogRecord& record : watchRecords()) lines.push_back(logLineOf(record));
    return lines;
  }

  // Waits, bounded, until the watch has logged `format` `count` times.
  bool waitForLine(const std::string& format, std::size_t count = 1) {
    return waitUntil([&] {
      std::size_t seen = 0;
      for (const std::string& line : watchFormats()) seen += line == format ? 1 : 0;
      return seen >= count;
    });
  }

  // Starts the watch and waits until it holds its lock from `logind`.
  void startWatching(linuxhost::LogindSleepWatch& watch, FakeLogind& logind) {
    watch.start(told.handlers());
    ASSERT_TRUE(waitForLine(kLockTaken));
    EXPECT_EQ(logind.locksHeld(), 1);
  }

  // A logind that comes now is heeded: the watch takes its lock (the `locks`-th it logs) and
  // tells its sleep; then the watch stops.
  void expectALogindThatComesIsHeeded(linuxhost::LogindSleepWatch& watch, std::size_t locks) {
    FakeLogind logind(bus->address(), true);
    ASSERT_TRUE(logind.ready());
    ASSERT_TRUE(waitForLine(kLockTaken, locks));
    EXPECT_EQ(logind.locksHeld(), 1);
    ASSERT_TRUE(logind.sendPrepareForSleep(true));
    ASSERT_TRUE(told.waitFor(1));
    watch.stop();
    EXPECT_EQ(told.events(), std::vector<std::string>{"sleep"});
  }

  std::vector<std::string> watchFormats() {
    std::vector<std::string> formats;
    for (const platform::LogRecord& record : watchRecords()) formats.push_back(record.format);
    return formats;
  }

  platform::CapturingLogSink log;
  linuxhost::EventLoop loop;
  std::optional<SystemBus> bus;
  ToldEvents told;
};

TEST_F(LogindSleepWatchTest, SleepThenWakeAreToldInOrderAndTheLockLastsUntilReady) {
  FakeLogind logind(bus->address(), true);
  ASSERT_TRUE(logind.ready());
  linuxhost::LogindSleepWatch watch(loop, bus->address());
  startWatching(watch, logind);
  ASSERT_EQ(logind.inhibitCalls().size(), 1u);
  EXPECT_EQ(logind.inhibitCalls()[0].arguments, kInhibitArguments);

  ASSERT_TRUE(logind.sendPrepareForSleep(true));
  ASSERT_TRUE(told.waitFor(1));
  EXPECT_EQ(logind.locksHeld(), 1);  // the machine waits for the proxy
  told.lastReady()();
  EXPECT_TRUE(waitUntil([&] { return logind.locksHeld() == 0; }));
  told.lastReady()();  // a second call changes nothing

  ASSERT_TRUE(logind.sendPrepareForSleep(false));
  ASSERT_TRUE(told.waitFor(2));
  // A new lock for the next sleep.
  ASSERT_TRUE(waitUntil([&] { return watchRecords().size() == 3; }));
  EXPECT_EQ(logind.locksHeld(), 1);
  EXPECT_EQ(logind.inhibitCalls().size(), 2u);
  watch.stop();
  EXPECT_EQ(logind.locksHeld(), 0);

  EXPECT_EQ(told.events(), (std::vector<std::string>{"sleep", "wake"}));
  for (const std::thread::id thread : told.threads()) EXPECT_NE(thread, std::this_thread::get_id());
  const std::vector<platform::LogRecord> records = watchRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].subsystem, "io.veltrow.Forkgate.Platform");
  const LogLine lockTaken{
      "SleepWake", platform::LogLevel::debug, kLockTaken, {logind.uniqueName()}};
  EXPECT_EQ(watchLines(),
            (std::vector<LogLine>{
                {"SleepWake", platform::LogLevel::info, kLogindPresent, {logind.uniqueName()}},
                lockTaken,
                lockTaken}));
}

// Another client may send the signal to everyone or to the watch alone; neither counts, and the
// owner's own signal after them is the first one told.
TEST_F(LogindSleepWatchTest, SignalsOfAPeerThatDoesNotOwnLogindsNameAreIgnored) {
  FakeLogind logind(bus->address(), true);
  FakeLogind impostor(bus->address(), false);
  ASSERT_TRUE(logind.ready());
  ASSERT_TRUE(impostor.ready());
  linuxhost::LogindSleepWatch watch(loop, bus->address());
  startWatching(watch, logind);
  const std::string watcher = logind.inhibitCalls().at(0).caller;

  ASSERT_TRUE(impostor.sendPrepareForSleep(true));
  ASSERT_TRUE(impostor.sendPrepareForSleep(true, watcher));
  ASSERT_TRUE(impostor.sendPrepareForSleep(false, watcher));
  ASSERT_TRUE(logind.sendPrepareForSleep(true, watcher));
  ASSERT_TRUE(told.waitFor(1));
  watch.stop();
  EXPECT_EQ(told.events(), std::vector<std::string>{"sleep"});
  EXPECT_TRUE(impostor.inhibitCalls().empty());
}

// Without logind one line says so; a logind that comes later is heeded from then on.
TEST_F(LogindSleepWatchTest, WithoutLogindOneLineSaysSoAndALaterLogindIsHeeded) {
  linuxhost::LogindSleepWatch watch(loop, bus->address());
  watch.start(told.handlers());
  ASSERT_TRUE(waitForLine(kLogindAbsent));
  EXPECT_EQ(watchLines(), (std::vector<LogLine>{{"SleepWake",
                                                 platform::LogLevel::info,
                                                 kLogindAbsent,
                                                 {bus->address(), std::string(kNoLogindOwner)}}}));

  expectALogindThatComesIsHeeded(watch, 1);
  EXPECT_EQ(watchFormats(), (std::vector<std::string>{kLogindAbsent, kLogindPresent, kLockTaken}));
}

// logind's policy lets root alone own its name: another user's claim is refused, and changes
// nothing the watch sees; root's logind is heeded.
TEST_F(LogindSleepWatchTest, AnotherUserCannotTakeLogindsName) {
  linuxhost::LogindSleepWatch watch(loop, bus->address());
  watch.start(told.handlers());
  ASSERT_TRUE(waitForLine(kLogindAbsent));
  EXPECT_FALSE(bus->dbusSendAs(
      forkgate_test::kOtherUid,
      {"--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
       "org.freedesktop.DBus.RequestName", "string:org.freedesktop.login1", "uint32:0"}));
  expectALogindThatComesIsHeeded(watch, 1);
  EXPECT_EQ(watchFormats(), (std::vector<std::string>{kLogindAbsent, kLogindPresent, kLockTaken}));
}

// Without a bus one line says so; the bus is sought until it comes, and watched then.
TEST_F(LogindSleepWatchTest, WithoutABusOneLineSaysSoAndALaterBusIsWatched) {
  bus->halt();
  linuxhost::LogindSleepWatch watch(loop, bus->address());
  watch.start(told.handlers());
  ASSERT_TRUE(waitUntil([&] { return !watchRecords().empty(); }));
  EXPECT_EQ(watchLines(),
            (std::vector<LogLine>{
                {"SleepWake",
                 platform::LogLevel::error,
                 "System bus %{public}s not reachable (%{public}s); sleep and wake are not "
                 "delivered to the proxy",
                 {bus->address(), platform::posixError(ENOENT).localizedDescription}}}));

  ASSERT_TRUE(bus->restart()) << "the system bus did not start";
  ASSERT_TRUE(waitForLine(kLogindAbsent));
  expectALogindThatComesIsHeeded(watch, 1);
  EXPECT_EQ(watchFormats().size(), 4u);  // unreachable, no logind, logind, lock: no more tries said
}

// After the bus restarted, the watch is back on the new one: logind's new owner, a new lock, and
// its signals told.
TEST_F(LogindSleepWatchTest, ARestartedBusIsWatchedAgain) {
  std::optional<FakeLogind> logind;
  logind.emplace(bus->address(), true);
  ASSERT_TRUE(logind->ready());
  linuxhost::LogindSleepWatch watch(loop, bus->address());
  startWatching(watch, *logind);

  // The new bus has no logind until the watch has looked for it there.
  ASSERT_TRUE(bus->restart()) << "the system bus did not start again";
  logind.reset();
  ASSERT_TRUE(waitForLine(kLogindAbsent));
  expectALogindThatComesIsHeeded(watch, 2);

  EXPECT_EQ(watchFormats(),
            (std::vector<std::string>{
                kLogindPresent, kLockTaken,
                "Lost the system bus %{public}s (%{public}s); sleep and wake are not delivered to "
                "the proxy until it is back",
                "System bus %{public}s is back; sleep and wake are watched again", kLogindAbsent,
                kLogindPresent, kLockTaken}));
}

}  // namespace
