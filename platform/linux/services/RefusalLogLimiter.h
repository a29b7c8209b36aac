#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/Date.h"

namespace linuxhost {

// Decides which refusals of one peer get a log line, so that a local user who connects and
// closes in a loop cannot fill the log: the first refusal of a peer is logged, those within the
// interval after it are only counted, and the count comes out once, either just before the
// peer's next logged refusal or when takeEnded finds the interval over. Not thread-safe: the
// owner calls it from one thread.
class RefusalLogLimiter {
 public:
  using PeerKey = std::int64_t;

  struct Decision {
    bool log = false;
    // Refusals of this peer counted and not logged since its last logged one; to be logged
    // before this one's line. Always 0 when `log` is false.
    std::int64_t unloggedBefore = 0;
  };
  struct Unlogged {
    PeerKey peer = 0;
    std::int64_t count = 0;

    friend bool operator==(const Unlogged&, const Unlogged&) = default;
  };

  explicit RefusalLogLimiter(double intervalSeconds) : intervalSeconds_(intervalSeconds) {}

  [[nodiscard]] Decision noteRefusal(PeerKey peer, platform::MonotonicTime now);
  // The peers whose interval has ended with refusals not logged, with their counts; every peer
  // whose interval has ended is forgotten, so only those of the last interval are kept.
  [[nodiscard]] std::vector<Unlogged> takeEnded(platform::MonotonicTime now);
  // No interval is running; takeEnded has nothing more to do.
  bool empty() const { return intervals_.empty(); }
  double intervalSeconds() const { return intervalSeconds_; }

 private:
  struct Interval {
    platform::MonotonicTime start;
    std::int64_t unlogged = 0;
  };

  const double intervalSeconds_;
  std::map<PeerKey, Interval> intervals_;
};

}  // namespace linuxhost
