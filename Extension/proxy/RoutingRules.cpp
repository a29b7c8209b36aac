// Loading the routing table from the provider configuration and the shared rules file, and the
// lookups that flow handling asks of it.
#include <memory>

#include "core/FlowKillCoordinator.h"
#include "platform/System.h"
#include "proxy/ProviderConfiguration.h"
#include "proxy/SharedRulesFile.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

void TransparentProxyProvider::loadRoutingRules() {
  platform::MutexLock load(routingTableLoadMutex_);
  auto tunnelProtocol =
      std::dynamic_pointer_cast<platform::NETunnelProviderProtocol>(protocolConfiguration());
  if (!tunnelProtocol || !tunnelProtocol->providerConfiguration) {
    logger_.error("No providerConfiguration available");
    return;
  }
  auto table = std::make_shared<const RoutingTable>(routingTable_.load()->withChanges(
      changesFromConfiguration(*tunnelProtocol->providerConfiguration)));
  routingTable_.store(table);

  // The blocked set goes to the filter here too: after a start without the shared file, or after
  // a wake, the configuration is the only source of the blocked applications, and the filter
  // kills their UDP flows only if it knows them.
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  coordinator.updateVpnState(table->isVpnConnected, table->vpnFallback);
  coordinator.updateBlockedApps(table->blockedApps);
  logger_.info("Loaded %ld routing rules from config, default: %s, blocked: %ld",
               table->routingRules.size(), table->defaultDecision, table->blockedApps.size());
  logger_.info("Fallback settings from config: vpn=%s, direct=%s", table->vpnFallback,
               table->directFallback);
}

void TransparentProxyProvider::loadRulesFromSharedFile() {
  platform::MutexLock load(routingTableLoadMutex_);
  const std::string path = sharedRulesFilePath;
  logger_.debug("Reading rules from: %{public}s", path);

  platform::FileSystem& files = platform::currentSystem().files();
  platform::Expected<platform::FileContents> file = files.readFileNoFollow(path);
  if (!file) {
    logger_.debug("No rules file found at %{public}s", path);
    return;
  }
  // Anyone may create a file in this directory: only one its owner alone may write, owned by
  // root or the host application's user, is allowed to route applications. A refused file
  // changes nothing, like a missing one, but says why in its own line instead of claiming that
  // there is no file.
  if (std::optional<std::string> refusal =
          sharedRulesFileRefusal(file->info, files.hostApplicationUserId())) {
    logger_.error("Ignoring rules file %{public}s: %{public}s", path, *refusal);
    return;
  }
  const std::string& bytes = file->bytes;
  logger_.debug("Raw file contents (%ld bytes): %{public}s", bytes.size(),
                sharedRulesFilePreview(bytes));

  std::optional<RoutingTableChanges> changes = parseSharedRulesFile(bytes);
  if (!changes) {
    logger_.debug("Failed to parse rules file (invalid JSON format)");
    return;
  }
  std::shared_ptr<const RoutingTable> previous = routingTable_.load();
  const std::size_t oldCount = previous->routingRules.size();
  auto table = std::make_shared<const RoutingTable>(previous->withChanges(std::move(*changes)));
  routingTable_.store(table);

  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  coordinator.updateVpnState(table->isVpnConnected, table->vpnFallback);
  coordinator.updateBlockedApps(table->blockedApps);
  logger_.debug(
      "Loaded rules from shared file: %{public}ld -> %{public}ld, default: %{public}s, blocked: "
      "%ld",
      oldCount, table->routingRules.size(), table->defaultDecision, table->blockedApps.size());
  logger_.debug("Fallback settings: vpn=%{public}s, direct=%{public}s, vpnConnected=%{bool}d",
                table->vpnFallback, table->directFallback, table->isVpnConnected);
  // The file's rules are the table's rules now, in the same (identifier) order.
  for (const auto& [bundleId, decision] : table->routingRules) {
    logger_.debug("Rule: %{public}s -> %{public}s", bundleId, decision);
  }
}

std::size_t TransparentProxyProvider::replaceRulesAndDefault(
    const std::map<std::string, std::string>& rules, const std::string& defaultDecision) {
  platform::MutexLock control(controlLock_);
  platform::MutexLock load(routingTableLoadMutex_);
  std::shared_ptr<const RoutingTable> previous = routingTable_.load();
  RoutingTableChanges changes;
  changes.routingRules = RoutingRules(RoutingRules::Entries(rules.begin(), rules.end()));
  changes.defaultDecision = defaultDecision;
  routingTable_.store(
      std::make_shared<const RoutingTable>(previous->withChanges(std::move(changes))));
  return previous->routingRules.size();
}

std::string TransparentProxyProvider::getRoutingDecision(std::string_view bundleId) const {
  return routingTable_.load()->getRoutingDecision(bundleId);
}

bool TransparentProxyProvider::hasKnownRule(std::string_view bundleId) const {
  return routingTable_.load()->hasKnownRule(bundleId);
}

}  // namespace forkgate
