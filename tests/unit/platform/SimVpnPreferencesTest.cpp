/*
 * Checks how the simulated VPN preferences answer a request to load all tunnel managers. The
 * fixture starts a load whose callback stores the list and the error in its members, and nothing
 * arrives until the simulated system is run. A load ends with either a list or an error, and
 * configurations must be set before it is started.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/NETunnelProvider.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace {

using platform::NETunnelProviderManager;
using Managers = std::optional<std::vector<std::shared_ptr<NETunnelProviderManager>>>;

class SimVpnPreferencesTest : public ::testing::Test {
 protected:
  // Starts a load and returns where its answer lands.
  void load() {
    // The callback captures the fixture itself, so it must run while the test object is alive.
    NETunnelProviderManager::loadAllFromPreferences(
        [this](Managers managers, std::optional<platform::Error> error) {
          ++completions;
          answer = std::move(managers);
          loadError = std::move(error);
        });
  }

  sim::SimSystem system;
  platform::ScopedSystem installed{system};
  // Needed besides the answer, because an empty answer alone cannot tell a callback that has not
  // run from one that delivered no list.
  int completions = 0;
  Managers answer;
  std::optional<platform::Error> loadError;
};

TEST_F(SimVpnPreferencesTest, CompletesLaterWithTunnelAndOtherConfigurations) {
  // A string gives a tunnel configuration with that provider bundle identifier; nullopt gives one
  // whose protocol is of another kind.
  system.vpnPreferences().setConfigurations(
      {"com.wireguard.macos.network-extension", std::nullopt});
  load();
  // The callback must not run inside the load call itself.
  EXPECT_EQ(completions, 0);
  system.runUntilIdle();
  ASSERT_EQ(completions, 1);
  EXPECT_EQ(loadError, std::nullopt);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 2u);
  auto tunnel = std::dynamic_pointer_cast<platform::NETunnelProviderProtocol>(
      (*answer)[0]->protocolConfiguration);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->providerBundleIdentifier, "com.wireguard.macos.network-extension");
  // The second manager still has a protocol object, so the failed cast below comes from its type
  // and not from a null pointer.
  ASSERT_TRUE((*answer)[1]->protocolConfiguration);
  EXPECT_FALSE(std::dynamic_pointer_cast<platform::NETunnelProviderProtocol>(
      (*answer)[1]->protocolConfiguration));
}

TEST_F(SimVpnPreferencesTest, ALoadErrorComesWithoutAList) {
  system.vpnPreferences().setConfigurations({"com.example.vpn"});
  system.vpnPreferences().setLoadError("denied");
  load();
  system.runUntilIdle();
  ASSERT_EQ(completions, 1);
  // One configuration was set, but the error suppresses the whole list.
  EXPECT_EQ(answer, std::nullopt);
  ASSERT_TRUE(loadError);
  EXPECT_EQ(loadError->domain, platform::NEVPNErrorDomain);
  EXPECT_EQ(loadError->localizedDescription, "denied");
  EXPECT_EQ(system.vpnPreferences().loadCount(), 1u);
}

}  // namespace
