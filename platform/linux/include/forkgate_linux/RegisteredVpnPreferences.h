#pragma once

#include "forkgate_linux/Registration.h"
#include "platform/Dispatch.h"
#include "platform/NETunnelProvider.h"

namespace linuxhost {

// The VPN configurations the registration lists, one tunnel-provider manager each, in the
// registration's order. The completion gets them and no error on the dispatcher's default
// global queue; without a registration the list is empty.
class RegisteredVpnPreferences : public platform::VpnPreferences {
 public:
  RegisteredVpnPreferences(platform::Dispatcher& dispatcher, RegistrationSource& registration)
      : dispatcher_(dispatcher), registration_(registration) {}

  void loadAllFromPreferences(
      platform::NETunnelProviderManager::LoadCompletion completion) override;

 private:
  platform::Dispatcher& dispatcher_;
  RegistrationSource& registration_;
};

}  // namespace linuxhost
