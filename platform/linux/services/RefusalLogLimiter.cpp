/*
 * One map entry per peer carries the whole state: noteRefusal opens it, counts in it or restarts
 * it, and takeEnded erases it, so a count is handed out by just one of the two.
 */
#include "services/RefusalLogLimiter.h"

namespace linuxhost {

RefusalLogLimiter::Decision RefusalLogLimiter::noteRefusal(PeerKey peer,
                                                           platform::MonotonicTime now) {
  const auto [found, fresh] = intervals_.try_emplace(peer, Interval{now, 0});
  Interval& interval = found->second;
  if (fresh) return {true, 0};
  if (now.secondsSince(interval.start) < intervalSeconds_) {
    ++interval.unlogged;
    return {false, 0};
  }
  // Saved before the entry restarts from this refusal, which is logged and so not counted.
  const std::int64_t unlogged = interval.unlogged;
  interval = Interval{now, 0};
  return {true, unlogged};
}

std::vector<RefusalLogLimiter::Unlogged> RefusalLogLimiter::takeEnded(platform::MonotonicTime now) {
  std::vector<Unlogged> ended;
  for (auto it = intervals_.begin(); it != intervals_.end();) {
    if (now.secondsSince(it->second.start) < intervalSeconds_) {
      ++it;
      continue;
    }
    if (it->second.unlogged > 0) ended.push_back({it->first, it->second.unlogged});
    it = intervals_.erase(it);
  }
  return ended;
}

}  // namespace linuxhost
