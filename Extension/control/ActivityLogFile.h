#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ActivityLogEntryIPC.h"
#include "platform/Log.h"
#include "platform/Mutex.h"

namespace forkgate {

// The file the host application reads the activity log from, changed one change at a time in
// the order of the changes' numbers. Changes are numbered where their state is taken and may
// reach the file out of that order (each is encoded by its own thread first); one numbered
// before the last one applied is dropped, so that the file never goes back to an older state
// than it held.
class ActivityLogFile {
 public:
  static constexpr const char* path = "/tmp/io.veltrow.Forkgate.activitylog.json";
  static constexpr std::uint32_t permissions = 0644;

  // The file's next state and its place in the order of changes: the entries to write, or no
  // file at all.
  struct Change {
    std::uint64_t sequence = 0;
    std::optional<std::vector<ActivityLogEntryIPC>> entries;
  };

  explicit ActivityLogFile(platform::Logger logger) : logger_(std::move(logger)) {}

  // Encodes the entries outside the lock, then writes them whole and atomically, or removes the
  // file, unless a later change was applied first. A failed write leaves the file as it was and
  // is logged.
  void apply(Change change) EXCLUDES(lock_);

 private:
  const platform::Logger logger_;
  platform::Mutex lock_;
  std::uint64_t appliedSequence_ GUARDED_BY(lock_) = 0;
};

}  // namespace forkgate
