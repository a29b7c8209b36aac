/*
 * Drives the activity log store on simulated time, files and logging, to fix when its JSON file is
 * written and which entries it holds. A record is written at once if a second has passed since the
 * last write; otherwise it joins one delayed write due when that second ends. Tests move time with
 * system.advance and often delete the file first, so that its return proves a new write. The last
 * fixture goes below the store and hands numbered changes straight to ActivityLogFile, out of
 * order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/ActivityLogFile.h"
#include "control/ActivityLogStore.h"
#include "control/IpcMessages.h"
#include "core/FlowKillCoordinator.h"
#include "platform/Log.h"
#include "platform/System.h"
#include "sim/SimSystem.h"
#include "unit/control/RecordTestSupport.h"

namespace forkgate {
namespace {

constexpr const char* kLogPath = "/tmp/io.veltrow.Forkgate.activitylog.json";

// A record told apart from the others by its bundle identifier alone.
ActivityLogEntryIPC entryNamed(const std::string& bundleId) {
  ActivityLogEntryIPC entry;
  entry.id = platform::randomUUID();
  // Taken from the simulated system's clock, which lets a test predict the timestamp.
  entry.timestamp = platform::currentDate();
  entry.bundleId = bundleId;
  entry.appName = ActivityLogEntryIPC::appNameFor(bundleId);
  entry.routingDecision = "vpn";
  entry.actualRoute = "vpn";
  entry.destinationIp = "192.0.2.1";
  entry.destinationPort = 443;
  entry.protocolType = "tcp";
  entry.isVpnConnected = true;
  return entry;
}

std::string nameOf(int index) { return "com.example.app" + std::to_string(index); }

// Both ends are included: namesFrom(2, 501) gives 500 names.
std::vector<std::string> namesFrom(int first, int last) {
  std::vector<std::string> names;
  for (int i = first; i <= last; ++i) names.push_back(nameOf(i));
  return names;
}

class ActivityLogStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The coordinator is one object for the whole process, so blocks queued by an earlier test
    // would otherwise drain into this one's log. It is reset again in TearDown for the tests that
    // follow.
    FlowKillCoordinator::shared().resetState();
    // The store is built as a member before SetUp runs, so this also drops anything logged while
    // it was created.
    system.logSink().clear();
  }
  void TearDown() override { FlowKillCoordinator::shared().resetState(); }

  void recordRange(int first, int last) {
    for (int i = first; i <= last; ++i) store->record(entryNamed(nameOf(i)));
  }

  // The bundle identifiers the file holds, oldest first; none when there is no file or it does
  // not decode.
  std::optional<std::vector<std::string>> fileBundleIds() {
    std::optional<std::string> text = system.files().readText(kLogPath);
    if (!text) return std::nullopt;
    platform::Expected<ActivityLogResponseIPC> document = decodeActivityLogResponseIPC(*text);
    if (!document) {
      // An undecodable file is reported here, since the nullopt returned next looks the same to
      // the caller as a missing file.
      ADD_FAILURE() << document.error().localizedDescription;
      return std::nullopt;
    }
    return bundleIdsOf(document->entries);
  }

  // Takes the file away, so that the next write shows by the file coming back.
  void removeFile() { ASSERT_TRUE(system.files().remove(kLogPath)); }
  bool fileWasWritten() { return system.files().exists(kLogPath); }

  // Declaration order matters for these three: the system must exist before it is installed, and
  // be installed before the store is created. Destruction runs the other way, so the store goes
  // first.
  sim::SimSystem system;
  platform::ScopedSystem installed{system};
  std::shared_ptr<ActivityLogStore> store = ActivityLogStore::create(
      FlowKillCoordinator::shared(),
      platform::Logger("io.veltrow.Forkgate.Extension", "TransparentProxy"));
};

TEST_F(ActivityLogStoreTest, FirstRecordIsWrittenAtOnceAsTheWholeDocument) {
  store->record(entryNamed("com.apple.Safari"));

  std::optional<std::string> text = system.files().readText(kLogPath);
  ASSERT_TRUE(text);
  const std::vector<ActivityLogEntryIPC> inMemory = store->entries();
  ASSERT_EQ(inMemory.size(), 1u);
  EXPECT_EQ(*text, encodeJson(ActivityLogResponseIPC{inMemory}));
  EXPECT_EQ(system.files().permissions(kLogPath), 0644u);
  // Time has not been advanced yet, so a write at once is stamped 0.
  EXPECT_EQ(store->lastWriteTime(), platform::MonotonicTime{0});
  EXPECT_FALSE(store->isWritePending());
  EXPECT_EQ(system.dispatcher().pendingCount(), 0u);
}

TEST_F(ActivityLogStoreTest, TenRecordsWithinATenthOfASecondMakeOneWriteASecondAfterTheFirst) {
  // Starts away from zero, so that the due time checked below, 6.0, can only come from the first
  // write at 5.0 plus one second.
  system.advance(5.0);
  store->record(entryNamed(nameOf(0)));
  removeFile();
  for (int i = 1; i <= 10; ++i) {
    system.advance(0.01);
    store->record(entryNamed(nameOf(i)));
  }
  EXPECT_TRUE(store->isWritePending());
  // Ten records share a single scheduled write; they don't queue one each.
  EXPECT_EQ(system.dispatcher().pendingCount(), 1u);

  // The write is due one second after the first began, not after the last record.
  system.advance(0.899);
  EXPECT_FALSE(fileWasWritten());
  system.advance(0.001);
  EXPECT_EQ(fileBundleIds(), namesFrom(0, 10));
  EXPECT_EQ(store->lastWriteTime(), platform::MonotonicTime{6.0});
  EXPECT_FALSE(store->isWritePending());

  // With nothing new recorded, the delayed write must not repeat.
  removeFile();
  system.advance(10.0);
  EXPECT_FALSE(fileWasWritten());
}

TEST_F(ActivityLogStoreTest, RecordAfterTheIntervalIsWrittenAtOnce) {
  store->record(entryNamed(nameOf(0)));
  // Exactly one second is enough; the limit itself counts as elapsed.
  system.advance(1.0);
  removeFile();
  store->record(entryNamed(nameOf(1)));

  EXPECT_EQ(fileBundleIds(), namesFrom(0, 1));
  EXPECT_FALSE(store->isWritePending());
}

TEST_F(ActivityLogStoreTest, The501stEntryPushesOutTheOldest) {
  recordRange(1, 501);
  // Time stands still during the loop, so the records after the first are still waiting; this
  // writes them without advancing the clock.
  store->performWrite();

  EXPECT_EQ(bundleIdsOf(store->entries()), namesFrom(2, 501));
  EXPECT_EQ(fileBundleIds(), namesFrom(2, 501));
}

TEST_F(ActivityLogStoreTest, DrainOfThirtyFilterRecordsIntoFourHundredNinetyKeepsTheNewest500) {
  recordRange(1, 490);
  // These go to the coordinator's queue, not to the store. The write drains them into the log: 490
  // + 30 = 520 entries, of which the oldest 20 fall out.
  for (int i = 491; i <= 520; ++i) {
    FlowKillCoordinator::shared().recordQuicBlock(entryNamed(nameOf(i)));
  }
  store->performWrite();

  EXPECT_EQ(bundleIdsOf(store->entries()), namesFrom(21, 520));
  EXPECT_EQ(fileBundleIds(), namesFrom(21, 520));
  EXPECT_TRUE(FlowKillCoordinator::shared().drainQuicBlocks().empty());
}

TEST_F(ActivityLogStoreTest, LinkAtThePathIsReplacedAndItsTargetLeftAlone) {
  constexpr const char* kTarget = "/tmp/victim.txt";
  // Given its own text and mode 0600, so that a write or a mode change passing through the link
  // would show on the target.
  ASSERT_TRUE(system.files().writeFile(kTarget, "keep me", 0600));
  ASSERT_TRUE(system.files().symlink(kLogPath, kTarget));

  store->record(entryNamed(nameOf(1)));

  EXPECT_FALSE(system.files().isSymlink(kLogPath));
  EXPECT_EQ(fileBundleIds(), namesFrom(1, 1));
  EXPECT_EQ(system.files().permissions(kLogPath), 0644u);
  EXPECT_EQ(system.files().readText(kTarget), "keep me");
  EXPECT_EQ(system.files().permissions(kTarget), 0600u);
}

TEST_F(ActivityLogStoreTest, FailedWriteLogsKeepsTheLogAndTheNextWriteRetries) {
  store->record(entryNamed(nameOf(1)));
  system.logSink().clear();
  system.files().failWrites(true);
  // A full second since the first write makes the next record try the file at once, and fail.
  system.advance(1.0);
  store->record(entryNamed(nameOf(2)));

  const std::vector<platform::LogRecord> records = system.logSink().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::LogLevel::error);
  EXPECT_EQ(records[0].category, "TransparentProxy");
  EXPECT_EQ(records[0].format, "Failed to write activity log file: %{public}s");
  ASSERT_EQ(records[0].arguments.size(), 1u);
  EXPECT_NE(std::get<std::string>(records[0].arguments[0]), "");
  EXPECT_EQ(bundleIdsOf(store->entries()), namesFrom(1, 2));
  // The failed attempt leaves the earlier document whole, neither emptied nor cut short.
  EXPECT_EQ(fileBundleIds(), namesFrom(1, 1));
  // No retry of its own: the next change brings the next attempt.
  EXPECT_EQ(system.dispatcher().pendingCount(), 0u);

  system.files().failWrites(false);
  system.advance(1.0);
  store->record(entryNamed(nameOf(3)));
  EXPECT_EQ(fileBundleIds(), namesFrom(1, 3));
  EXPECT_TRUE(system.logSink().take().empty());
}

TEST_F(ActivityLogStoreTest, WallClockSetBackAnHourDoesNotHoldWritesOff) {
  store->record(entryNamed(nameOf(1)));
  // Moves the wall clock alone. Had the interval been measured on it, the last write would seem to
  // lie an hour ahead.
  system.clock().adjust(-3600.0);
  system.advance(1.5);
  removeFile();
  store->record(entryNamed(nameOf(2)));
  EXPECT_EQ(fileBundleIds(), namesFrom(1, 2));

  // A burst right after still waits for its second, measured on the monotonic clock.
  removeFile();
  system.advance(0.2);
  // The last write was at 1.5 and this record comes at 1.7, so the write is due at 2.5; the next
  // step stops at 2.499.
  store->record(entryNamed(nameOf(3)));
  system.advance(0.799);
  EXPECT_FALSE(fileWasWritten());
  system.advance(0.001);
  EXPECT_EQ(fileBundleIds(), namesFrom(1, 3));

  // Records keep the wall clock's time, set back as it is.
  const ActivityLogEntryIPC newest = store->entries().back();
  // 1.7 seconds had passed when it was recorded, less the 3600 the clock was set back.
  EXPECT_EQ(newest.timestamp, platform::Date::fromUnixTime(sim::kSimStartUnixTime + 1.7 - 3600.0));
}

TEST_F(ActivityLogStoreTest, DelayedWriteOfAReleasedStoreDoesNothing) {
  store->record(entryNamed(nameOf(1)));
  removeFile();
  system.advance(0.5);
  store->record(entryNamed(nameOf(2)));
  ASSERT_EQ(system.dispatcher().pendingCount(), 1u);

  // The scheduled block is still queued when the store is released. It must neither write the
  // waiting record nor rely on the store being there.
  store.reset();
  system.advance(1.0);
  EXPECT_FALSE(fileWasWritten());
}

TEST_F(ActivityLogStoreTest, NewestBundleIdsAreTheLastEntriesInLogOrder) {
  recordRange(1, 503);

  EXPECT_EQ(store->newestBundleIds(3), namesFrom(501, 503));
  EXPECT_EQ(store->newestBundleIds(0), std::vector<std::string>{});
  // 503 records leave 4 to 503 after trimming, and asking for more than the log holds gives what
  // there is.
  EXPECT_EQ(store->newestBundleIds(600), namesFrom(4, 503));
}

TEST_F(ActivityLogStoreTest, ClearEmptiesTheLogAndRemovesTheFile) {
  // The first record is written at once and the other two leave a delayed write pending, which is
  // what the end of this test relies on.
  recordRange(1, 3);
  ASSERT_TRUE(fileWasWritten());

  store->clear();
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(fileWasWritten());

  // The delayed write of the records before the clear carries the empty log.
  system.advance(1.0);
  // An empty list, not nullopt: the file is back and holds a document without entries.
  EXPECT_EQ(fileBundleIds(), std::vector<std::string>{});
}

// Changes reach the file in whatever order their threads get there; here they arrive in the
// order a slow encoder would make: the older copy after the newer one, a write after the
// removal that came after it.
class ActivityLogFileOrderTest : public ActivityLogStoreTest {
 protected:
  // The sequence number says when the change was made, whatever the order of arrival. A change
  // without entries, as in {3, std::nullopt}, is a removal.
  static ActivityLogFile::Change copyOf(std::uint64_t sequence, int first, int last) {
    std::vector<ActivityLogEntryIPC> entries;
    for (int i = first; i <= last; ++i) entries.push_back(entryNamed(nameOf(i)));
    return {sequence, std::move(entries)};
  }

  // These tests record nothing in the inherited store, so whatever appears at the log path comes
  // from this object.
  ActivityLogFile file{platform::Logger("io.veltrow.Forkgate.Extension", "TransparentProxy")};
};

TEST_F(ActivityLogFileOrderTest, AnOlderCopyArrivingLateIsDropped) {
  file.apply(copyOf(2, 1, 2));
  file.apply(copyOf(1, 1, 1));
  EXPECT_EQ(fileBundleIds(), namesFrom(1, 2));

  // Dropping the late copy must not block later ones: 3 is above the 2 already written.
  file.apply(copyOf(3, 1, 3));
  EXPECT_EQ(fileBundleIds(), namesFrom(1, 3));
}

TEST_F(ActivityLogFileOrderTest, ACopyTakenBeforeARemovalCannotBringTheFileBack) {
  file.apply(copyOf(1, 1, 1));
  // The removal takes its place in the order like a copy does, so copy 2, which arrives after it,
  // counts as outdated.
  file.apply({3, std::nullopt});
  file.apply(copyOf(2, 1, 2));
  EXPECT_FALSE(fileWasWritten());
}

TEST_F(ActivityLogFileOrderTest, AFailedWriteLeavesTheWayOpenForTheCopiesAfterTheLastWritten) {
  file.apply(copyOf(1, 1, 1));
  system.files().failWrites(true);
  file.apply(copyOf(3, 1, 3));
  system.files().failWrites(false);
  // Older than the failed one, newer than what the file holds.
  file.apply(copyOf(2, 1, 2));
  // Had the failed change 3 counted as written, copy 2 would have been dropped and the file left
  // at the single entry of copy 1.
  EXPECT_EQ(fileBundleIds(), namesFrom(1, 2));
}

}  // namespace
}  // namespace forkgate
