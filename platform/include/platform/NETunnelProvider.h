#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/PropertyList.h"

namespace platform {

// A VPN configuration's protocol; tunnel-provider configurations are the one kind we read.
class NEVPNProtocol {
 public:
  virtual ~NEVPNProtocol() = default;
};

class NETunnelProviderProtocol : public NEVPNProtocol {
 public:
  std::optional<PlistDictionary> providerConfiguration;
  std::optional<std::string> providerBundleIdentifier;
};

class NETunnelProviderManager {
 public:
  using LoadCompletion = std::function<void(
      std::optional<std::vector<std::shared_ptr<NETunnelProviderManager>>>, std::optional<Error>)>;

  std::shared_ptr<NEVPNProtocol> protocolConfiguration;

  // Loads every VPN configuration of the system; the completion runs once, on a thread of the
  // platform's choosing.
  static void loadAllFromPreferences(LoadCompletion completion);
};

// What a platform provides behind NETunnelProviderManager::loadAllFromPreferences.
class VpnPreferences {
 public:
  virtual ~VpnPreferences() = default;
  virtual void loadAllFromPreferences(NETunnelProviderManager::LoadCompletion completion) = 0;
};

}  // namespace platform
