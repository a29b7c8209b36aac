#pragma once

#include <string>

#include "core/BundleIdSet.h"
#include "platform/Log.h"
#include "proxy/RoutingTable.h"

namespace forkgate {

// What a reload changed about the direct route. Both sides are compared by their effective
// decision: the rule, or the default in force after the reload where a table has no rule. An
// application carried direct by the default that gets a rule of its own therefore leaves the
// direct route as surely as one whose "direct" rule changed, and its running sessions end too.
struct DirectRouteChanges {
  // Direct before, something else now: their running direct sessions end.
  BundleIdSet leftDirect;
  // Something else before, direct now: the system carries their flows until a flush.
  BundleIdSet becameDirect;
};

// Compares the tables, logging each comparison, change, new and removed rule and the number of
// applications that left the direct route on `logger`.
DirectRouteChanges compareDirectRoutes(const RoutingRules& oldRules, const RoutingRules& newRules,
                                       const std::string& defaultDecision,
                                       const platform::Logger& logger);

}  // namespace forkgate
