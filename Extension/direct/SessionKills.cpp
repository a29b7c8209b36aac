/*
 * Ends sessions in two steps: the registry first hands over the entries whose bundle identifier
 * matches, then a graceful cancel is queued for each of them. Both entry points share the
 * scheduling and pass the taken entries to it in a local vector, because the registry no longer
 * holds those sessions.
 */
#include "direct/SessionKills.h"

#include <cstdio>
#include <memory>

#include "direct/ProxySession.h"
#include "platform/Dispatch.h"

namespace forkgate {

namespace {

// Milliseconds with no decimals, as the kill lines show a delay.
std::string milliseconds(double seconds) {
  char text[32];
  // Rounds to a whole number, so a product of doubles such as 3 x 0.05 x 1000 prints as "150".
  std::snprintf(text, sizeof text, "%.0f", seconds * 1000);
  return text;
}

}  // namespace

void SessionKills::killSessionsLeavingDirect(const BundleIdSet& changedBundleIds) {
  // The count is read just before the sweep takes the lock; a session registered in between
  // is weighed all the same.
  logger_.debug("activeSessions.count: %ld", sessions_.count());
  const std::vector<SessionRegistry::Entry> kills =
      sessions_.takeMatching([&](const SessionRegistry::Entry& entry) {
        const bool shouldKill = changedBundleIds.matches(entry.bundleId);
        logger_.debug(
            "Evaluating session sid=%ld flowHash=%ld: bundleId=%{public}s shouldKill=%{bool}d",
            entry.sessionId, entry.flowHash, entry.bundleId, shouldKill);
        return shouldKill;
      });
  scheduleKills(kills, "Scheduling graceful kill: sid=%ld bundleId=%{public}s delay=%sms");
  logger_.info("Gracefully killed %ld proxy sessions for %ld changed rules", kills.size(),
               changedBundleIds.size());
}

void SessionKills::killSessionsForBlockedApps(const BundleIdSet& blockedBundleIds) {
  const std::vector<SessionRegistry::Entry> kills =
      sessions_.takeMatching([&](const SessionRegistry::Entry& entry) {
        return blockedBundleIds.matches(entry.bundleId);
      });
  // Even with no match the take has advanced the registry's generation, so a session still being
  // built under the older one is reported as having missed a sweep when it registers.
  if (kills.empty()) return;
  scheduleKills(kills, "Scheduling block kill: sid=%ld bundleId=%{public}s delay=%sms");
  logger_.info("Killed %ld proxy sessions for %ld newly-blocked apps", kills.size(),
               blockedBundleIds.size());
}

void SessionKills::scheduleKills(
    const std::vector<SessionRegistry::Entry>& kills,
    platform::LogFormatFor<std::int64_t, std::string, std::string> format) {
  platform::DispatchQueue& queue =
      platform::DispatchQueue::global(platform::DispatchQoS::userInitiated);
  for (std::size_t i = 0; i < kills.size(); ++i) {
    const SessionRegistry::Entry& entry = kills[i];
    // The first session gets no delay, the third 0.1 s and the 21st 1 s.
    const double delay = static_cast<double>(i) * staggerStep;
    logger_.debug(format, entry.sessionId, entry.bundleId, milliseconds(delay));
    // The capture copies the shared pointer, which keeps the session alive until the work runs,
    // after `kills` is gone.
    queue.asyncAfter(delay, [session = entry.session] { session->cancelGracefully(); });
  }
}

}  // namespace forkgate
