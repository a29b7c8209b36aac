// The activity log recorded and written from several flow threads at once: every write encodes
// its copy outside the store lock, so copies race to the file, and the file must never go back
// to an older copy than one it already held.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/FormatCountingLogSink.h"
#include "concurrency/LinuxSystemWithOverrides.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "control/ActivityLogStore.h"
#include "control/IpcMessages.h"
#include "core/FlowKillCoordinator.h"
#include "platform/Files.h"
#include "platform/Mutex.h"
#include "platform/System.h"

namespace forkgate {
namespace {

constexpr int kThreads = 4;
// Fewer records than the cap in all, so the log only grows and every copy extends the last.
constexpr int kRecordsPerThread = 40;

// Keeps every document written to the activity-log file, in the order the writes happened.
class RecordingFileSystem : public platform::FileSystem {
 public:
  platform::Expected<platform::FileContents> readFileNoFollow(const std::string&) override {
    return platform::Error{platform::NSPOSIXErrorDomain, 2, "not kept"};
  }
  platform::Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes,
                                               std::uint32_t) override {
    platform::MutexLock guard(lock_);
    if (path == ActivityLogStore::filePath) documents_.emplace_back(bytes);
    return {};
  }
  platform::Expected<void> writeFileInPlace(const std::string&, std::string_view) override {
    return {};
  }
  platform::Expected<void> removeItem(const std::string&) override { return {}; }
  std::optional<std::string> containerPath(const std::string&) override { return std::nullopt; }
  std::uint32_t hostApplicationUserId() override { return 0; }

  std::vector<std::string> documents() const {
    platform::MutexLock guard(lock_);
    return documents_;
  }

 private:
  mutable platform::Mutex lock_;
  std::vector<std::string> documents_ GUARDED_BY(lock_);
};

std::vector<std::string> bundleIdsOf(const std::string& document) {
  platform::Expected<ActivityLogResponseIPC> decoded = decodeActivityLogResponseIPC(document);
  EXPECT_TRUE(decoded);
  std::vector<std::string> bundleIds;
  if (!decoded) return bundleIds;
  for (const ActivityLogEntryIPC& entry : decoded->entries) bundleIds.push_back(entry.bundleId);
  return bundleIds;
}

ActivityLogEntryIPC entryNamed(std::string bundleId) {
  ActivityLogEntryIPC entry;
  entry.id = platform::randomUUID();
  entry.timestamp = platform::currentDate();
  entry.appName = ActivityLogEntryIPC::appNameFor(bundleId);
  entry.bundleId = std::move(bundleId);
  entry.routingDecision = "vpn";
  return entry;
}

TEST(ActivityLogStoreConcurrencyTest, FileNeverGoesBackToAnOlderCopy) {
  forkgate_test::FormatCountingLogSink sink{};
  RecordingFileSystem files;
  forkgate_test::LinuxSystemWithOverrides system{sink, {.files = &files}};
  platform::ScopedSystem installed{system};
  std::shared_ptr<ActivityLogStore> store = ActivityLogStore::create(
      FlowKillCoordinator::shared(),
      platform::Logger("io.veltrow.Forkgate.Extension", "TransparentProxy"));

  std::vector<std::function<void()>> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.push_back([&store, thread] {
      for (int i = 0; i < kRecordsPerThread; ++i) {
        store->record(
            entryNamed("com.example.t" + std::to_string(thread) + "." + std::to_string(i)));
        store->performWrite();
      }
    });
  }
  forkgate_test::runTogether(threads);

  const std::vector<std::string> documents = files.documents();
  ASSERT_FALSE(documents.empty());
  std::vector<std::string> previous;
  for (std::size_t index = 0; index < documents.size(); ++index) {
    SCOPED_TRACE("write " + std::to_string(index));
    std::vector<std::string> current = bundleIdsOf(documents[index]);
    // Each copy holds all that the one written before it held, in the same order.
    ASSERT_GE(current.size(), previous.size());
    ASSERT_TRUE(std::equal(previous.begin(), previous.end(), current.begin()));
    previous = std::move(current);
  }
  EXPECT_EQ(previous, [&] {
    std::vector<std::string> all;
    for (const ActivityLogEntryIPC& entry : store->entries()) all.push_back(entry.bundleId);
    return all;
  }());
  EXPECT_EQ(previous.size(), static_cast<std::size_t>(kThreads * kRecordsPerThread));
}

}  // namespace
}  // namespace forkgate
