/*
 * Answers a load of VPN preferences from the registration: on a global queue it builds one manager
 * with its protocol for each registered configuration, in order, and passes the list to the
 * completion, without an error and empty when none is registered.
 */
#include "forkgate_linux/RegisteredVpnPreferences.h"

#include <memory>
#include <utility>
#include <vector>

namespace linuxhost {

void RegisteredVpnPreferences::loadAllFromPreferences(
    platform::NETunnelProviderManager::LoadCompletion completion) {
  // The task holds `this`, so the object must outlive it.
  dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS)
      .async([this, completion = std::move(completion)] {
        std::vector<std::shared_ptr<platform::NETunnelProviderManager>> managers;
        for (const RegisteredVpnConfiguration& configuration :
             registration_.registration().vpnConfigurations) {
          auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
          protocol->providerBundleIdentifier = configuration.providerBundleIdentifier;
          protocol->providerConfiguration = configuration.providerConfiguration;
          auto manager = std::make_shared<platform::NETunnelProviderManager>();
          manager->protocolConfiguration = std::move(protocol);
          managers.push_back(std::move(manager));
        }
        completion(std::move(managers), std::nullopt);
      });
}

}  // namespace linuxhost
