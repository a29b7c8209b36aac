/*
 * Reads the system's real-time and monotonic clocks as seconds in a double, so 5 s and 500,000,000
 * ns become 5.5; wall-clock time is then shifted to Date's epoch.
 */
#include "platform/RealtimeWallClock.h"

#include <time.h>

namespace platform {

Date RealtimeWallClock::now() {
  timespec time{};
  clock_gettime(CLOCK_REALTIME, &time);
  return Date::fromUnixTime(static_cast<double>(time.tv_sec) +
                            static_cast<double>(time.tv_nsec) / 1e9);
}

MonotonicTime SteadyMonotonicClock::now() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return MonotonicTime{static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9};
}

}  // namespace platform
