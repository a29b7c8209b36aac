#pragma once

#include "platform/Date.h"

namespace platform {

// The machine's wall clock (CLOCK_REALTIME), for real back ends and for log lines written before
// any System is installed.
class RealtimeWallClock : public WallClock {
 public:
  Date now() override;
};

// The machine's monotonic clock (CLOCK_MONOTONIC), for real back ends.
class SteadyMonotonicClock : public MonotonicClock {
 public:
  MonotonicTime now() override;
};

}  // namespace platform
