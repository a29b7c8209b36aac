/*
 * Keeps recent verdicts in a map for lookup and in a queue for ageing. Each remember() adds to
 * both, and a queue record may remove a map entry only if their expiries agree, which tells a
 * current record from one replaced since. The queue stays sorted by expiry as long as callers pass
 * times that do not go backwards.
 */
#include "interception/VerdictCache.h"

namespace linuxhost {

VerdictCache::VerdictCache(Clock::duration lifetime, std::size_t capacity)
    : lifetime_(lifetime), capacity_(capacity) {}

void VerdictCache::remember(const FlowTuple& tuple, std::uint32_t attempt, NewFlowVerdict verdict,
                            Clock::time_point now) {
  evict(now);
  const Clock::time_point expiry = now + lifetime_;
  entries_.insert_or_assign(tuple, Entry{attempt, verdict, expiry});
  order_.emplace_back(tuple, expiry);
  while (entries_.size() > capacity_ && !order_.empty()) {
    // Copied, not referenced, because pop_front() destroys the record before it is used.
    const auto [oldest, oldestExpiry] = order_.front();
    order_.pop_front();
    const auto found = entries_.find(oldest);
    if (found != entries_.end() && found->second.expiry == oldestExpiry) entries_.erase(found);
  }
}

std::optional<NewFlowVerdict> VerdictCache::recall(const FlowTuple& tuple, std::uint32_t attempt,
                                                   Clock::time_point now) const {
  const auto found = entries_.find(tuple);
  // Expired entries are refused here too, since eviction happens only in remember().
  if (found == entries_.end() || found->second.expiry <= now || found->second.attempt != attempt) {
    return std::nullopt;
  }
  return found->second.verdict;
}

// With a lifetime of 10 s, a tuple remembered at 0 s and again at 5 s has records for 10 s and 15
// s. At 12 s the first is dropped, but the map says 15 s, so the entry stays.
void VerdictCache::evict(Clock::time_point now) {
  while (!order_.empty() && order_.front().second <= now) {
    const auto found = entries_.find(order_.front().first);
    if (found != entries_.end() && found->second.expiry == order_.front().second) {
      entries_.erase(found);
    }
    order_.pop_front();
  }
}

}  // namespace linuxhost
