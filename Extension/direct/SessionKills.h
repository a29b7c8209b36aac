#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/BundleIdSet.h"
#include "direct/SessionRegistry.h"
#include "platform/Log.h"

namespace forkgate {

// Ends the running direct sessions of applications that left the direct route or became
// blocked, so that they reconnect and their new flows take the new route. The sessions leave
// the registry at once, under its lock (a sweep: a session registered meanwhile under an older
// generation is ended by its registration); each is ended gracefully later, outside the lock, on
// the user-initiated queue, the i-th one i x 50 ms after scheduling so that applications do not
// all reconnect at once. The scheduled work holds the session alone, never the provider.
class SessionKills {
 public:
  static constexpr double staggerStep = 0.05;

  SessionKills(platform::Logger logger, SessionRegistry& sessions)
      : logger_(std::move(logger)), sessions_(sessions) {}

  // Logs the registry's size and every session it weighs; logs the kills even when none match.
  void killSessionsLeavingDirect(const BundleIdSet& changedBundleIds);
  // Silent when no session matches.
  void killSessionsForBlockedApps(const BundleIdSet& blockedBundleIds);

 private:
  void scheduleKills(const std::vector<SessionRegistry::Entry>& kills,
                     platform::LogFormatFor<std::int64_t, std::string, std::string> format);

  const platform::Logger logger_;
  SessionRegistry& sessions_;
};

}  // namespace forkgate
