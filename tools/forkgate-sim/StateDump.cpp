/*
 * Builds the JSON fields of the "file" and "state" events from the simulated file system, the
 * shared coordinator and the proxy provider. StepRunner calls in here when a dump step runs and
 * records the result, so the values are those of that moment. TextSink looks up "path", "text",
 * "mode", "coordinator" and "proxy" by name, so renaming one of these keys means changing both
 * places.
 */
#include "StateDump.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/FlowKillCoordinator.h"
#include "proxy/TransparentProxyProvider.h"

namespace scenario {

namespace {

// Sorting a copy makes the dumped order depend on the members alone, not on how the set iterates.
nlohmann::json sorted(const forkgate::BundleIdSet& set) {
  std::vector<std::string> members(set.begin(), set.end());
  std::sort(members.begin(), members.end());
  return members;
}

nlohmann::json coordinatorJson() {
  const forkgate::FlowKillCoordinator::StateSnapshot state =
      forkgate::FlowKillCoordinator::shared().snapshot();
  return {{"monitored", state.monitored},       {"blocked", state.blocked},
          {"vpnConnected", state.vpnConnected}, {"vpnFallback", state.vpnFallback},
          {"initialized", state.initialized},   {"childToParent", state.childToParent},
          {"pending", state.pendingRecords}};
}

nlohmann::json proxyJson(const forkgate::TransparentProxyProvider& proxy) {
  // The shared pointer keeps this table alive while it is read, so the table's values all come
  // from one table.
  const std::shared_ptr<const forkgate::RoutingTable> table = proxy.routingTable();
  nlohmann::json rules = nlohmann::json::object();
  for (const auto& [bundleId, decision] : table->routingRules) rules[bundleId] = decision;
  return {{"rules", std::move(rules)},
          {"defaultDecision", table->defaultDecision},
          {"vpnFallback", table->vpnFallback},
          {"directFallback", table->directFallback},
          {"vpnConnected", table->isVpnConnected},
          {"blockedApps", sorted(table->blockedApps)},
          {"activeSessions", proxy.activeSessionCount()},
          {"activityLogCount", proxy.activityLogCount()},
          {"dynamicVpnClients", sorted(*proxy.dynamicVpnClients())}};
}

}  // namespace

nlohmann::json fileEventFields(const sim::SimFileSystem& files, const std::string& path) {
  const std::optional<std::string> text = files.readText(path);
  nlohmann::json mode = nullptr;
  if (const std::optional<std::uint32_t> permissions = files.permissions(path)) {
    char octal[16];
    // The mode has no leading zero: a value of 420 is written as "644". A 32-bit value needs at
    // most 11 octal digits, so the buffer has room to spare.
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(*permissions));
    mode = octal;
  }
  return {{"path", path},
          {"text", text ? nlohmann::json(*text) : nlohmann::json(nullptr)},
          {"mode", std::move(mode)}};
}

nlohmann::json stateEventFields(sim::SimSystem& system) {
  // The cast gives null when there is no provider or it is of another type, and "proxy" then
  // becomes null.
  auto proxy = std::dynamic_pointer_cast<forkgate::TransparentProxyProvider>(
      system.extensionHost().proxyProvider());
  return {{"coordinator", coordinatorJson()},
          {"proxy", proxy ? proxyJson(*proxy) : nlohmann::json(nullptr)}};
}

}  // namespace scenario
