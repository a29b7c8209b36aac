#pragma once

#include "platform/Dispatch.h"
#include "platform/NETunnelProvider.h"

namespace linuxhost {

// Linux has no store of VPN configurations of its own yet, so the load finds none: the
// completion gets an empty list and no error, on the dispatcher's default global queue.
class EmptyVpnPreferences : public platform::VpnPreferences {
 public:
  explicit EmptyVpnPreferences(platform::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  void loadAllFromPreferences(
      platform::NETunnelProviderManager::LoadCompletion completion) override;

 private:
  platform::Dispatcher& dispatcher_;
};

}  // namespace linuxhost
