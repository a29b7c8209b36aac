#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "interception/FlowTuple.h"
#include "interception/PacketInterception.h"

namespace linuxhost {

// The verdicts given lately, by 5-tuple and connection attempt. A SYN or datagram the kernel
// dropped leaves no conntrack entry, so its retransmissions come back to the queue as new flows:
// they get the answer given before instead of being judged again. A TCP attempt is its SYN's
// sequence number, which a retransmission repeats and a new connection on a reused port does
// not: that one is judged afresh, as its own flow. UDP has no such number (attempt 0), so its
// datagrams share their tuple's answer. Entries live `lifetime`; beyond `capacity` the oldest go
// first. Used from the queue's thread alone.
class VerdictCache {
 public:
  using Clock = std::chrono::steady_clock;

  VerdictCache(Clock::duration lifetime, std::size_t capacity);

  void remember(const FlowTuple& tuple, std::uint32_t attempt, NewFlowVerdict verdict,
                Clock::time_point now);
  [[nodiscard]] std::optional<NewFlowVerdict> recall(const FlowTuple& tuple, std::uint32_t attempt,
                                                     Clock::time_point now) const;

 private:
  struct Entry {
    std::uint32_t attempt;
    NewFlowVerdict verdict;
    Clock::time_point expiry;
  };
  void evict(Clock::time_point now);

  const Clock::duration lifetime_;
  const std::size_t capacity_;
  std::unordered_map<FlowTuple, Entry, FlowTupleHash> entries_;
  // Tuples in the order they were remembered, with the expiry they had then; a tuple remembered
  // again stays in the map under its newer expiry and its older place here is skipped.
  std::deque<std::pair<FlowTuple, Clock::time_point>> order_;
};

}  // namespace linuxhost
