/*
 * Plays the asynchronous loading of VPN configurations: each request is counted at once, and its
 * completion runs later on a global queue with either an error or freshly built managers.
 */
#include "sim/SimVpnPreferences.h"

#include <memory>

namespace sim {

namespace {

// NEVPNErrorConfigurationReadWriteFailed.
constexpr long kReadWriteFailed = 5;

}  // namespace

void SimVpnPreferences::loadAllFromPreferences(
    platform::NETunnelProviderManager::LoadCompletion completion) {
  ++loads_;
  dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS)
      .async([this, completion = std::move(completion)] {
        // The error and the configurations are read when the work runs, so changes made after the
        // request still affect its result.
        if (loadError_) {
          completion(std::nullopt,
                     platform::Error{platform::NEVPNErrorDomain, kReadWriteFailed, *loadError_});
          return;
        }
        std::vector<std::shared_ptr<platform::NETunnelProviderManager>> managers;
        for (const std::optional<std::string>& providerBundleIdentifier : configurations_) {
          auto manager = std::make_shared<platform::NETunnelProviderManager>();
          // An entry without a bundle identifier becomes a plain protocol object, not a tunnel
          // provider one.
          if (providerBundleIdentifier) {
            auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
            protocol->providerBundleIdentifier = *providerBundleIdentifier;
            manager->protocolConfiguration = protocol;
          } else {
            manager->protocolConfiguration = std::make_shared<platform::NEVPNProtocol>();
          }
          managers.push_back(std::move(manager));
        }
        // With no configurations this passes an empty list; nullopt is kept for the error case.
        completion(std::move(managers), std::nullopt);
      });
}

}  // namespace sim
