/*
 * Keeps a capped log in memory and turns its states into numbered changes of a file. record()
 * appends and leaves it to scheduleWrite() to write now, arm one delayed write or rely on the one
 * already armed. Both immediate and delayed writes take their copy and number in beginWrite()
 * under one hold of the lock, and the file is changed after the lock is released, so other threads
 * can go on recording meanwhile.
 */
#include "control/ActivityLogStore.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/FlowKillCoordinator.h"
#include "platform/Dispatch.h"
#include "platform/System.h"

namespace forkgate {

std::shared_ptr<ActivityLogStore> ActivityLogStore::create(FlowKillCoordinator& coordinator,
                                                           platform::Logger logger) {
  return std::make_shared<ActivityLogStore>(ConstructionKey{}, coordinator, std::move(logger));
}

ActivityLogStore::ActivityLogStore(ConstructionKey, FlowKillCoordinator& coordinator,
                                   platform::Logger logger)
    : coordinator_(coordinator), file_(std::move(logger)) {}

void ActivityLogStore::record(ActivityLogEntryIPC entry) {
  {
    platform::MutexLock guard(lock_);
    appendWithinCap(std::move(entry));
  }
  scheduleWrite();
}

void ActivityLogStore::scheduleWrite() {
  std::optional<ActivityLogFile::Change> writeNow;
  std::optional<double> delay;
  {
    platform::MutexLock guard(lock_);
    const platform::MonotonicTime now = platform::monotonicNow();
    // Before the first write a full interval counts as elapsed, so the first record reaches the
    // file at once.
    const double elapsed = lastWriteTime_ ? now.secondsSince(*lastWriteTime_) : writeInterval;
    if (elapsed >= writeInterval) {
      // Deciding and starting under one hold of the lock: a racing caller sees this write as
      // begun and waits for the next second instead of writing as well.
      writeNow = beginWrite(now);
    } else if (!writePending_) {
      writePending_ = true;
      // A write begun 0.3 seconds ago gives a delay of 0.7. Calls that come while it is pending
      // add nothing, as the delayed write copies the log when it runs.
      delay = writeInterval - elapsed;
    }
  }
  if (writeNow) file_.apply(std::move(*writeNow));
  if (delay) scheduleDelayedWrite(*delay);
}

void ActivityLogStore::performWrite() {
  ActivityLogFile::Change change;
  {
    platform::MutexLock guard(lock_);
    change = beginWrite(platform::monotonicNow());
  }
  file_.apply(std::move(change));
}

void ActivityLogStore::clear() {
  ActivityLogFile::Change removal;
  {
    platform::MutexLock guard(lock_);
    log_.clear();
    // The number is taken in the same hold that empties the log. If a write copied the log as
    // change 7, this is change 8, and the file drops 7 should it arrive later.
    removal.sequence = ++lastFileChangeSequence_;
  }
  file_.apply(std::move(removal));
}

std::vector<std::string> ActivityLogStore::newestBundleIds(std::size_t count) const {
  platform::MutexLock guard(lock_);
  std::vector<std::string> bundleIds;
  bundleIds.reserve(std::min(count, log_.size()));
  // The smaller of the two counts keeps the iterator inside the log: asking for 100 of 30 entries
  // starts at the first.
  for (auto entry = log_.end() - static_cast<std::ptrdiff_t>(std::min(count, log_.size()));
       entry != log_.end(); ++entry) {
    bundleIds.push_back(entry->bundleId);
  }
  return bundleIds;
}

std::vector<ActivityLogEntryIPC> ActivityLogStore::entries() const {
  platform::MutexLock guard(lock_);
  return {log_.begin(), log_.end()};
}

std::size_t ActivityLogStore::count() const {
  platform::MutexLock guard(lock_);
  return log_.size();
}

bool ActivityLogStore::isWritePending() const {
  platform::MutexLock guard(lock_);
  return writePending_;
}

std::optional<platform::MonotonicTime> ActivityLogStore::lastWriteTime() const {
  platform::MutexLock guard(lock_);
  return lastWriteTime_;
}

void ActivityLogStore::appendWithinCap(ActivityLogEntryIPC entry) {
  if (log_.size() >= maxEntries) log_.pop_front();
  log_.push_back(std::move(entry));
}

ActivityLogFile::Change ActivityLogStore::beginWrite(platform::MonotonicTime now) {
  // Noted before any encoding or writing, so the interval runs from start to start however long a
  // write takes.
  lastWriteTime_ = now;
  // The coordinator's lock is taken inside the store's; the coordinator never calls back.
  for (ActivityLogEntryIPC& killed : coordinator_.drainQuicBlocks()) {
    appendWithinCap(std::move(killed));
  }
  return ActivityLogFile::Change{++lastFileChangeSequence_,
                                 std::vector<ActivityLogEntryIPC>(log_.begin(), log_.end())};
}

void ActivityLogStore::scheduleDelayedWrite(double delay) {
  platform::DispatchQueue::main().asyncAfter(delay, [weakSelf = weak_from_this()] {
    std::shared_ptr<ActivityLogStore> self = weakSelf.lock();
    if (!self) return;
    {
      platform::MutexLock guard(self->lock_);
      // Cleared before the copy is taken: a record that arrives after the copy can then arm the
      // next delayed write instead of waiting for a later record to do so.
      self->writePending_ = false;
    }
    self->performWrite();
  });
}

}  // namespace forkgate
