/*
 * Answers every load with an empty manager list and no error, through the default global queue
 * instead of directly from the call.
 */
#include "forkgate_linux/EmptyVpnPreferences.h"

#include <utility>

namespace linuxhost {

void EmptyVpnPreferences::loadAllFromPreferences(
    platform::NETunnelProviderManager::LoadCompletion completion) {
  dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS)
      .async([completion = std::move(completion)] {
        completion(std::vector<std::shared_ptr<platform::NETunnelProviderManager>>{}, std::nullopt);
      });
}

}  // namespace linuxhost
