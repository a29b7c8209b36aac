#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/ActivityLogFile.h"
#include "core/ActivityLogEntryIPC.h"
#include "platform/Date.h"
#include "platform/Log.h"
#include "platform/Mutex.h"

namespace forkgate {

class FlowKillCoordinator;

// The proxy's bounded log of routing decisions and the file the host application reads it from.
//
// Recording appends under the store lock and writes the whole log to the file at most about once
// a second: at once when a second has passed since the last write began, else by one delayed
// write on the main queue that carries every change made meanwhile. Each write also moves the
// filter's kill records out of the coordinator into the log. The spacing is measured on the
// monotonic clock, so a wall clock set back cannot hold writes off; records keep wall-clock
// timestamps.
//
// A write copies the log under the lock and encodes and writes the copy outside it. Every change
// of the file takes a sequence number together with the state it carries, under the store lock;
// the file (ActivityLogFile) then applies changes in that order.
//
// Always created through create(): the delayed write holds the store weakly and does nothing
// once the store is gone.
class ActivityLogStore : public std::enable_shared_from_this<ActivityLogStore> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  static constexpr const char* filePath = ActivityLogFile::path;
  static constexpr std::uint32_t filePermissions = ActivityLogFile::permissions;
  static constexpr std::size_t maxEntries = 500;
  static constexpr double writeInterval = 1.0;

  static std::shared_ptr<ActivityLogStore> create(FlowKillCoordinator& coordinator,
                                                  platform::Logger logger);
  ActivityLogStore(ConstructionKey, FlowKillCoordinator& coordinator, platform::Logger logger);

  // Appends one record, dropping the oldest beyond the cap, and schedules the file write.
  void record(ActivityLogEntryIPC entry) EXCLUDES(lock_);
  // Writes now when a second has passed since the last write began, else makes sure one delayed
  // write is scheduled for the end of that second.
  void scheduleWrite() EXCLUDES(lock_);
  // Collects the filter's records and writes the whole log to the file now.
  void performWrite() EXCLUDES(lock_);

  // Empties the log and removes the file; a write whose copy was taken before cannot bring the
  // file back.
  void clear() EXCLUDES(lock_);

  // The bundle identifiers of the newest `count` entries, oldest of them first.
  std::vector<std::string> newestBundleIds(std::size_t count) const EXCLUDES(lock_);
  // A copy of the log, oldest first, and the number of entries it holds.
  std::vector<ActivityLogEntryIPC> entries() const EXCLUDES(lock_);
  std::size_t count() const EXCLUDES(lock_);
  bool isWritePending() const EXCLUDES(lock_);
  // When the last write began, on the monotonic clock; none before the first.
  std::optional<platform::MonotonicTime> lastWriteTime() const EXCLUDES(lock_);

 private:
  void appendWithinCap(ActivityLogEntryIPC entry) REQUIRES(lock_);
  // Starts a write: notes its start, collects the filter's records and copies the log.
  ActivityLogFile::Change beginWrite(platform::MonotonicTime now) REQUIRES(lock_);
  void scheduleDelayedWrite(double delay) EXCLUDES(lock_);

  FlowKillCoordinator& coordinator_;

  mutable platform::Mutex lock_;
  // A deque: at the cap, appending drops the front and moves no other entry.
  std::deque<ActivityLogEntryIPC> log_ GUARDED_BY(lock_);
  std::optional<platform::MonotonicTime> lastWriteTime_ GUARDED_BY(lock_);
  bool writePending_ GUARDED_BY(lock_) = false;
  std::uint64_t lastFileChangeSequence_ GUARDED_BY(lock_) = 0;

  // Changed after lock_ is released, never under it.
  ActivityLogFile file_;
};

}  // namespace forkgate
