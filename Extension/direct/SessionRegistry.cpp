/*
 * Holds the running sessions and two counters under one lock. A caller reads the generation,
 * builds its session and passes that number to the insertion, which compares it with the counters
 * that a stop or a sweep advances. Entries leave either one by one as sessions complete or in bulk
 * through the take operations.
 */
#include "direct/SessionRegistry.h"

#include <utility>

namespace forkgate {

SessionRegistry::Generation SessionRegistry::generation() const {
  platform::MutexLock lock(lock_);
  return generation_;
}

SessionRegistry::Registration SessionRegistry::insert(Entry entry, Generation admittedUnder) {
  platform::MutexLock lock(lock_);
  Registration registration;
  // The stop is tested first because it advances generation_ too and would otherwise pass for a
  // sweep. Admitted under 4, then a stop (5) and a sweep (6): lastStop_ is 5, so the answer is
  // stop.
  if (lastStop_ > admittedUnder) {
    registration.missed = Missed::stop;
  } else if (generation_ > admittedUnder) {
    registration.missed = Missed::sweep;
  }
  const FlowKey key = entry.flowHash;
  activeSessions_.insert_or_assign(key, std::move(entry));
  registration.totalSessions = activeSessions_.size();
  return registration;
}

std::size_t SessionRegistry::removeIfHolds(FlowKey flowHash, std::int64_t sessionId) {
  std::shared_ptr<ProxySession> released;  // dropped after the lock
  platform::MutexLock lock(lock_);
  const auto found = activeSessions_.find(flowHash);
  if (found != activeSessions_.end() && found->second.sessionId == sessionId) {
    // Moving the pointer out leaves erase an empty one to destroy; `released` is declared before
    // the lock, so it is destroyed after the unlock.
    released = std::move(found->second.session);
    activeSessions_.erase(found);
  }
  return activeSessions_.size();
}

std::vector<SessionRegistry::Entry> SessionRegistry::takeAll() {
  std::vector<Entry> taken;
  platform::MutexLock lock(lock_);
  // From 4 both become 5: a flow admitted under 4 learns of the stop, one admitted under 5 does
  // not.
  lastStop_ = ++generation_;
  taken.reserve(activeSessions_.size());
  for (auto& [key, entry] : activeSessions_) taken.push_back(std::move(entry));
  activeSessions_.clear();
  return taken;
}

std::vector<SessionRegistry::Entry> SessionRegistry::takeMatching(
    const std::function<bool(const Entry&)>& matches) {
  std::vector<Entry> taken;
  platform::MutexLock lock(lock_);
  // Advances even when nothing matches, since a session concerned may not be registered yet.
  ++generation_;
  for (auto it = activeSessions_.begin(); it != activeSessions_.end();) {
    if (matches(it->second)) {
      taken.push_back(std::move(it->second));
      it = activeSessions_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::size_t SessionRegistry::count() const {
  platform::MutexLock lock(lock_);
  return activeSessions_.size();
}

}  // namespace forkgate
