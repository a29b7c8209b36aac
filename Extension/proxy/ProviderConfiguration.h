#pragma once

#include "platform/PropertyList.h"
#include "proxy/RoutingTable.h"

namespace forkgate {

// The routing-table fields that the provider configuration carries: "rules" (a map of texts),
// "defaultAction", "vpnFallback", "directFallback" (texts), "vpnConnected" (a boolean) and
// "blockedApps" (a list of texts). A key holding another type, or a map or list with one element
// of another type, counts as absent.
RoutingTableChanges changesFromConfiguration(const platform::PlistDictionary& configuration);

}  // namespace forkgate
