/*
 * Runs the system made by makeHostSystem through the platform's own entry points, to show that
 * clock, UUIDs, process lookups, bundles, queues and notifications reach real implementations. The
 * fixture installs the system for the length of each test, and the free functions in `platform`
 * are then called as other code would call them.
 */
#include "forkgate_linux/LinuxSystem.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "forkgate_linux/HostSystem.h"
#include "platform/System.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::EventCount;

// A double near 1.7e9 seconds moves in steps of about 0.24 microseconds, so two close readings can
// come out equal.
double realtimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The host system, installed for the test through the one place that chooses it.
class LinuxSystemTest : public ::testing::Test {
 protected:
  // Declared before `installed`, which refers to it: members are destroyed in reverse order, so
  // the system outlives its installation.
  std::unique_ptr<platform::System> system = linuxhost::makeHostSystem();
  platform::ScopedSystem installed{*system};
};

TEST_F(LinuxSystemTest, HostSystemIsTheLinuxOne) {
  EXPECT_NE(dynamic_cast<linuxhost::LinuxSystem*>(system.get()), nullptr);
}

TEST_F(LinuxSystemTest, WallClockIsTheRealtimeClock) {
  const double before = realtimeNow();
  const double now = platform::currentDate().timeIntervalSince1970();
  const double after = realtimeNow();
  // Equality is allowed because neighbouring readings may round to the same double.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST_F(LinuxSystemTest, UuidsAreRandomVersionFour) {
  const platform::UUID first = platform::randomUUID();
  const platform::UUID second = platform::randomUUID();
  EXPECT_NE(first, second);
  for (const platform::UUID& uuid : {first, second}) {
    EXPECT_EQ(uuid.bytes[6] >> 4, 0x4) << uuid.uuidString();
    // The top two bits are the variant, binary 10, so byte 8 lies between 0x80 and 0xBF.
    EXPECT_EQ(uuid.bytes[8] >> 6, 0x2) << uuid.uuidString();
    // Eight digits, a hyphen, four digits and a hyphen take up indexes 0 to 13, so index 14 shows
    // the high half of byte 6.
    EXPECT_EQ(uuid.uuidString()[14], '4');
  }
}

TEST_F(LinuxSystemTest, ProcessAndBundleLookupsReachTheRealOnes) {
  std::array<char, 1024> path{};
  ASSERT_GT(platform::proc_pidpath(::getpid(), path.data(), path.size()), 0);
  EXPECT_TRUE(std::string(path.data()).ends_with("/forkgate_linux_tests"));

  std::array<unsigned char, platform::PROC_PIDTBSDINFO_SIZE> record{};
  ASSERT_EQ(platform::proc_pidinfo(::getpid(), platform::PROC_PIDTBSDINFO, 0, record.data(),
                                   platform::PROC_PIDTBSDINFO_SIZE),
            platform::PROC_PIDTBSDINFO_SIZE);
  std::uint32_t parent = 0;
  std::memcpy(&parent, record.data() + platform::PROC_BSDINFO_PPID_OFFSET, sizeof parent);
  EXPECT_EQ(parent, static_cast<std::uint32_t>(::getppid()));

  const forkgate_test::TemporaryDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  EXPECT_FALSE(platform::NSBundle::bundleWithPath(directory / "Missing.app").has_value());
  const std::optional<platform::NSBundle> plain =
      platform::NSBundle::bundleWithPath(directory.path());
  ASSERT_TRUE(plain.has_value());
  // A directory that exists is a bundle even without an identifier, while the missing path above
  // gives none.
  EXPECT_EQ(plain->bundleIdentifier(), std::nullopt);
}

TEST_F(LinuxSystemTest, QueuesAndNotificationsRunOnThreadsOfTheirOwn) {
  EventCount ran;
  std::thread::id queueThread;
  std::thread::id notificationThread;
  platform::DispatchQueue::global(platform::DispatchQoS::utility).async([&] {
    queueThread = std::this_thread::get_id();
    ran.add();
  });
  // Registered before the post below, so that the post has an observer to reach.
  const auto observer =
      platform::darwinNotifyCenter().addObserver("io.veltrow.Forkgate.rulesChanged", [&] {
        notificationThread = std::this_thread::get_id();
        ran.add();
      });
  platform::darwinNotifyCenter().postNotification("io.veltrow.Forkgate.rulesChanged");
  // Both callbacks store their thread id before they count. Without this wait the first two
  // comparisons below could pass with nothing run, as a default id differs from that of any
  // running thread.
  ASSERT_TRUE(ran.waitFor(2));
  platform::darwinNotifyCenter().removeObserver(observer);
  EXPECT_NE(queueThread, std::this_thread::get_id());
  EXPECT_NE(notificationThread, std::this_thread::get_id());
  EXPECT_NE(queueThread, notificationThread);
}

}  // namespace
