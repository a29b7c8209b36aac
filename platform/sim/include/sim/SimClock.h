#pragma once

#include <cstdint>

#include "platform/Date.h"
#include "sim/SimDispatcher.h"

namespace sim {

// 2026-01-01T00:00:00Z, the wall-clock time at which every simulation starts.
inline constexpr double kSimStartUnixTime = 1767225600.0;

// The wall clock: the fixed start date plus the dispatcher's virtual time, plus whatever the
// test set it forward or back by.
class SimWallClock : public platform::WallClock {
 public:
  explicit SimWallClock(const SimDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  platform::Date now() override {
    return platform::Date::fromUnixTime(kSimStartUnixTime + dispatcher_.elapsed() + adjustment_);
  }
  // Sets the wall clock forward (positive) or back (negative) without moving virtual time, as a
  // user or a time service changing the clock would.
  void adjust(double seconds) { adjustment_ += seconds; }

 private:
  const SimDispatcher& dispatcher_;
  double adjustment_ = 0;
};

// The monotonic clock: the dispatcher's virtual time, which the wall clock's adjustments leave
// alone.
class SimMonotonicClock : public platform::MonotonicClock {
 public:
  explicit SimMonotonicClock(const SimDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  platform::MonotonicTime now() override { return platform::MonotonicTime{dispatcher_.elapsed()}; }

 private:
  const SimDispatcher& dispatcher_;
};

// UUIDs in a fixed sequence: 00000000-0000-4000-8000-000000000001, ...02, and so on.
class SimUuidSource : public platform::UuidSource {
 public:
  platform::UUID randomUUID() override;
  std::uint64_t issuedCount() const { return issued_; }

 private:
  std::uint64_t issued_ = 0;
};

}  // namespace sim
