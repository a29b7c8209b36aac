// VPN client applications pass through the proxy untouched, whatever the rules say: routing a VPN
// client's own traffic could tear down the tunnel it maintains.
#include <vector>

#include "core/BundleIdComponents.h"
#include "platform/NETunnelProvider.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

const BundleIdSet& TransparentProxyProvider::vpnClientBundleIds() {
  // Built on the first call, with initialisation that is safe when several threads arrive at once;
  // the returned reference stays valid afterwards.
  static const BundleIdSet clients = {
      "net.tunnelblick.tunnelblick",
      "net.openvpn.connect.app",
      "org.openvpn.client.app",
      "com.viscosityvpn.Viscosity",
      "com.wireguard.macos",
      "com.cisco.secureclient",
      "com.cisco.anyconnect.gui",
      "com.nordvpn.osx",
      "com.expressvpn.ExpressVPN",
      "com.surfshark.vpnclient.macos",
      "com.privateinternetaccess.vpn",
      "ch.protonvpn.mac",
      "com.mullvad.vpn",
      "com.cyberghostvpn.cg7.mac",
      "com.paloaltonetworks.GlobalProtect",
      "com.f5.access.macos",
      "com.juniper.junospulse",
      "net.pulsesecure.Pulse-Secure",
      "com.zscaler.zscaler",
      "io.tailscale.ipn.macos",
      "com.cloudflare.1dot1dot1dot1.macos",
  };
  return clients;
}

bool TransparentProxyProvider::isProtectedVpnClient(std::string_view bundleId) const {
  const BundleIdSet& builtIn = vpnClientBundleIds();
  // Holding the snapshot in a local keeps this set alive through the match, even if a discovery
  // publishes another one meanwhile.
  std::shared_ptr<const BundleIdSet> discovered = dynamicVpnClients_.load();
  return builtIn.matches(bundleId) || discovered->matches(bundleId);
}

void TransparentProxyProvider::discoverVpnClients() {
  // The answer may come after the provider is gone. A weak pointer lets it do nothing then,
  // instead of keeping the provider alive until the system replies.
  std::weak_ptr<TransparentProxyProvider> weakSelf = weak_from_this();
  platform::NETunnelProviderManager::loadAllFromPreferences(
      [weakSelf](
          std::optional<std::vector<std::shared_ptr<platform::NETunnelProviderManager>>> managers,
          std::optional<platform::Error> /*error*/) {
        std::shared_ptr<TransparentProxyProvider> self = weakSelf.lock();
        if (!self || !managers) return;

        platform::MutexLock write(self->dynamicVpnClientsWriteMutex_);
        // Readers may be using the published set, so the additions go into a copy. Clients found
        // earlier are carried over: this only ever adds, even when their configuration no longer
        // appears in the answer.
        auto clients = std::make_shared<BundleIdSet>(*self->dynamicVpnClients_.load());
        for (const std::shared_ptr<platform::NETunnelProviderManager>& manager : *managers) {
          if (!manager) continue;
          auto tunnelProtocol = std::dynamic_pointer_cast<platform::NETunnelProviderProtocol>(
              manager->protocolConfiguration);
          // A configuration of another protocol type fails the cast and is skipped, as is one that
          // names no provider.
          if (!tunnelProtocol || !tunnelProtocol->providerBundleIdentifier) continue;
          std::string storage;
          const std::string_view extension =
              bundleIdWithoutEmptyPieces(*tunnelProtocol->providerBundleIdentifier, storage);
          // Dropping the last component gives the application: "com.example.vpn.tunnel" becomes
          // "com.example.vpn". An identifier without a dot has no parent to protect and is
          // skipped.
          const std::size_t lastDot = extension.rfind('.');
          if (lastDot == std::string_view::npos) continue;
          // The configuration names the VPN extension; the application is the one that holds it.
          std::string client(extension.substr(0, lastDot));
          clients->insert(client);
          self->logger_.info("Discovered VPN client: %s", client);
        }
        // Stored once after the loop, so a reader never sees a half-extended set.
        self->dynamicVpnClients_.store(std::move(clients));
      });
}

}  // namespace forkgate
