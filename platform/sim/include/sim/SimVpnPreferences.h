#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/NETunnelProvider.h"
#include "sim/SimDispatcher.h"

namespace sim {

// The installed VPN configurations. Each load completes later, on the global default queue,
// with the configurations as they are when it completes.
class SimVpnPreferences : public platform::VpnPreferences {
 public:
  explicit SimVpnPreferences(SimDispatcher& dispatcher) : dispatcher_(dispatcher) {}

  // Each entry is a tunnel-provider configuration with that provider bundle identifier, or,
  // when absent, a configuration of another kind (a plain NEVPNProtocol).
  void setConfigurations(std::vector<std::optional<std::string>> configurations) {
    configurations_ = std::move(configurations);
  }
  // While set, loads complete with an error of this text (NEVPNErrorDomain) and no list.
  void setLoadError(std::optional<std::string> error) { loadError_ = std::move(error); }
  std::size_t loadCount() const { return loads_; }

  void loadAllFromPreferences(
      platform::NETunnelProviderManager::LoadCompletion completion) override;

 private:
  SimDispatcher& dispatcher_;
  std::vector<std::optional<std::string>> configurations_;
  std::optional<std::string> loadError_;
  std::size_t loads_ = 0;
};

}  // namespace sim
