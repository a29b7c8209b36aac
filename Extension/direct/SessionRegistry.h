#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"

namespace forkgate {

class ProxySession;

// The running direct sessions, keyed by the flow they carry ("flowHash" in the log lines), each
// held strongly until its completion, a sweep or a stop takes it out.
//
// Nothing may end a session while the lock is held, since a session's completion removes it
// here: the take operations hand the sessions back for the caller to end after they return.
//
// A generation closes the window between a flow being decided "direct" and its session being
// registered: a stop or a sweep that runs in that window cannot see the session yet. Each stop
// and each sweep advances the generation; a flow reads the generation before it builds its
// session, and a registration under an older one tells the caller to end the session at once
// (cancel() after a stop, cancelGracefully() after a sweep), so no session outlives either.
class SessionRegistry {
 public:
  using FlowKey = std::int64_t;
  using Generation = std::uint64_t;

  struct Entry {
    FlowKey flowHash = 0;
    std::int64_t sessionId = 0;
    std::string bundleId;
    std::shared_ptr<ProxySession> session;
  };

  // What happened since the generation a registration was made under.
  enum class Missed { nothing, sweep, stop };

  struct Registration {
    std::size_t totalSessions = 0;
    Missed missed = Missed::nothing;
  };

  Generation generation() const EXCLUDES(lock_);

  // Stores the entry under its flow key, replacing what was stored there. The entry is stored
  // even when a stop or a sweep was missed, so that the session's completion finds it like any
  // other; the caller then ends it.
  [[nodiscard]] Registration insert(Entry entry, Generation admittedUnder) EXCLUDES(lock_);

  // Removes the entry under the key only while it holds the session with this number (a later
  // session stored under the same key stays); returns the number of entries left.
  std::size_t removeIfHolds(FlowKey flowHash, std::int64_t sessionId) EXCLUDES(lock_);

  // For a stop: advances the generation and empties the registry, in its iteration order.
  [[nodiscard]] std::vector<Entry> takeAll() EXCLUDES(lock_);

  // For a sweep: advances the generation and takes out the entries that match, in the
  // registry's iteration order. `matches` runs under the lock: it must not end a session or take
  // another lock that a session's completion takes.
  [[nodiscard]] std::vector<Entry> takeMatching(const std::function<bool(const Entry&)>& matches)
      EXCLUDES(lock_);

  std::size_t count() const EXCLUDES(lock_);

 private:
  mutable platform::Mutex lock_;
  std::unordered_map<FlowKey, Entry> activeSessions_ GUARDED_BY(lock_);
  Generation generation_ GUARDED_BY(lock_) = 0;
  // The generation that the latest stop began; 0 before any stop.
  Generation lastStop_ GUARDED_BY(lock_) = 0;
};

}  // namespace forkgate
