/*
 * Covers two sources the provider draws on: the set of VPN clients it protects and the IPv4
 * addresses of the machine's interfaces. The client tests feed simulated VPN configurations to
 * discoverVpnClients and run the queue, since the answer arrives asynchronously, then look at the
 * set, the log and isProtectedVpnClient. The address tests replace the simulated interface list
 * and call the static lookups directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/InterfaceAddresses.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {
namespace {

using platform::LogLevel;
using platform::NWInterfaceType;

constexpr const char* kDiscovered = "Discovered VPN client: %s";

class VpnClientProtectionTest : public ProxyProviderTest {
 protected:
  // Runs a full discovery, from request to delivered answer. Tests that look at the time in
  // between make the calls themselves.
  void discover(std::vector<std::optional<std::string>> configurations) {
    system.vpnPreferences().setConfigurations(std::move(configurations));
    provider->discoverVpnClients();
    system.runUntilIdle();
  }
};

TEST(VpnClientBundleIdsTest, HoldsTheTwentyOneKnownClients) {
  const BundleIdSet& clients = TransparentProxyProvider::vpnClientBundleIds();
  // The size together with the lookups below proves that the set holds exactly these identifiers,
  // so adding a client means changing both.
  EXPECT_EQ(clients.size(), 21u);
  for (const char* client : {"net.tunnelblick.tunnelblick",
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
                             "com.cloudflare.1dot1dot1dot1.macos"}) {
    EXPECT_TRUE(clients.contains(client)) << client;
  }
  // Equal addresses show that each call returns the same set, so a reference to it can be kept.
  EXPECT_EQ(&clients, &TransparentProxyProvider::vpnClientBundleIds());
}

TEST_F(VpnClientProtectionTest, BuiltInClientsAndTheirComponentsAreProtected) {
  struct Case {
    const char* bundleId;
    bool isProtected;
  };
  // An identifier is protected when it equals a client's or continues it after a dot.
  // "com.wireguard.macosx" begins with the same letters but has no dot there, "com.wireguard" is
  // only a parent, and a capital letter is enough to prevent a match.
  const Case cases[] = {
      {"com.wireguard.macos", true},     {"com.wireguard.macos.network-extension", true},
      {"com.wireguard.macos.a.b", true}, {"com.wireguard.macosx", false},
      {"com.wireguard", false},          {"Com.wireguard.macos", false},
      {"com.example.app", false},        {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundleId);
    EXPECT_EQ(provider->isProtectedVpnClient(c.bundleId), c.isProtected);
  }
}

TEST_F(VpnClientProtectionTest, DiscoveryAddsTheApplicationOfEachTunnelExtension) {
  // The application's identifier is the extension's without its last part, so "io.x.y" gives
  // "io.x". Empty parts are dropped on the way, which turns "org..corp..tunnel.ext" into
  // "org.corp.tunnel". "single" has nothing left once its last part is removed, and an absent
  // identifier gives nothing.
  discover({"com.acme.vpn.extension", "single", std::nullopt, "org..corp..tunnel.ext", "io.x.y",
            "com.acme.vpn.other"});

  EXPECT_EQ(*provider->dynamicVpnClients(),
            (BundleIdSet{"com.acme.vpn", "org.corp.tunnel", "io.x"}));
  // The log has four lines for three clients: "com.acme.vpn" comes from two configurations and is
  // logged for each, while the set keeps it once.
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{
                             proxyLine(LogLevel::info, kDiscovered, {text("com.acme.vpn")}),
                             proxyLine(LogLevel::info, kDiscovered, {text("org.corp.tunnel")}),
                             proxyLine(LogLevel::info, kDiscovered, {text("io.x")}),
                             proxyLine(LogLevel::info, kDiscovered, {text("com.acme.vpn")}),
                         }));
  // Discovered clients follow the same rule as built-in ones, so their components are covered too,
  // even one that was never listed.
  for (const char* bundleId : {"com.acme.vpn", "com.acme.vpn.extension", "io.x.anything"}) {
    EXPECT_TRUE(provider->isProtectedVpnClient(bundleId)) << bundleId;
  }
  EXPECT_FALSE(provider->isProtectedVpnClient("com.acme.vpnx"));
  EXPECT_FALSE(provider->isProtectedVpnClient("single"));
}

TEST_F(VpnClientProtectionTest, DiscoveryOnlyEverAdds) {
  discover({"com.first.app.ext"});
  discover({"com.second.app.ext"});
  // An empty answer must not clear what earlier discoveries found.
  discover({});

  EXPECT_EQ(*provider->dynamicVpnClients(), (BundleIdSet{"com.first.app", "com.second.app"}));
}

TEST_F(VpnClientProtectionTest, DiscoveryAnswersLaterNotAtOnce) {
  system.vpnPreferences().setConfigurations({"com.acme.vpn.extension"});
  provider->discoverVpnClients();
  // The request alone changes nothing; until the queue runs, the client is still unprotected.
  EXPECT_FALSE(provider->isProtectedVpnClient("com.acme.vpn"));

  system.runUntilIdle();
  EXPECT_TRUE(provider->isProtectedVpnClient("com.acme.vpn"));
}

TEST_F(VpnClientProtectionTest, FailedLoadChangesNothingAndLogsNothing) {
  discover({"com.first.app.ext"});
  // Drains the line logged by the first, successful discovery, so that the final check covers only
  // the failed one.
  takeLines();
  system.vpnPreferences().setLoadError("The configuration could not be read.");
  discover({"com.second.app.ext"});

  // Neither the new client is added nor the old one lost when the load fails.
  EXPECT_EQ(*provider->dynamicVpnClients(), BundleIdSet{"com.first.app"});
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
}

TEST_F(VpnClientProtectionTest, ProviderReleasedBeforeTheAnswerIsLeftAlone) {
  system.vpnPreferences().setConfigurations({"com.acme.vpn.extension"});
  provider->discoverVpnClients();
  std::weak_ptr<TransparentProxyProvider> released = provider;
  // The extension host refers to the provider as well, so both references have to go before it can
  // be destroyed.
  system.extensionHost().attachProxy(nullptr);
  provider.reset();
  // Proves that the pending request does not keep the provider alive. Without this the rest would
  // run against a living provider and test nothing.
  ASSERT_TRUE(released.expired());

  // The answer is delivered now, after the provider is gone, and must neither crash nor log.
  system.runUntilIdle();
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
}

class InterfaceAddressTest : public ProxyProviderTest {};

TEST_F(InterfaceAddressTest, NamedInterfaceAnswersItsFirstIPv4Address) {
  system.interfaceAddresses().setInterfaces({
      {"lo0", NWInterfaceType::loopback, {"127.0.0.1", "::1"}},
      {"en0", NWInterfaceType::wifi, {"fe80::1", "192.168.1.20", "192.168.1.21"}},
      {"en1", NWInterfaceType::wiredEthernet, {"2001:db8::5"}},
      {"utun3", NWInterfaceType::other, {"10.8.0.2"}},
  });
  // Raw entries describe what a named interface with addresses cannot: here an address without a
  // name, and next a name without an address. The lookup has to pass over both.
  system.interfaceAddresses().addRawEntry(
      {std::nullopt, platform::SocketAddress::fromText("1.2.3.4")});
  system.interfaceAddresses().addRawEntry({"en9", std::nullopt});

  struct Case {
    const char* name;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"en0", "192.168.1.20"}, {"lo0", "127.0.0.1"},  {"en1", std::nullopt},
      {"en", std::nullopt},    {"en9", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TransparentProxyProvider::getIPForInterface(c.name), c.address);
  }
}

TEST_F(InterfaceAddressTest, TunnelAddressIsTheFirstIPv4OfAUtunOrIpsecInterface) {
  struct Case {
    const char* name;
    std::vector<sim::SimInterface> interfaces;
    std::optional<std::string> address;
  };
  // The search does not stop at the first tunnel interface: utun0 has only IPv6, so it goes on to
  // utun4 and answers 10.8.0.2. The prefix counts only at the start of the name, which rules out
  // "xutun0".
  const Case cases[] = {
      {"first utun has only IPv6",
       {{"en0", NWInterfaceType::wifi, {"192.168.1.20"}},
        {"utun0", NWInterfaceType::other, {"fe80::2"}},
        {"utun4", NWInterfaceType::other, {"10.8.0.2"}}},
       "10.8.0.2"},
      {"ipsec counts the same", {{"ipsec0", NWInterfaceType::other, {"172.16.0.9"}}}, "172.16.0.9"},
      {"no tunnel interface", {{"en0", NWInterfaceType::wifi, {"192.168.1.20"}}}, std::nullopt},
      {"names must begin with the prefix",
       {{"xutun0", NWInterfaceType::other, {"10.0.0.1"}}},
       std::nullopt},
      {"tunnel with IPv6 only", {{"utun1", NWInterfaceType::other, {"2001:db8::1"}}}, std::nullopt},
      {"no interfaces", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its own full list, so the cases do not depend on their order.
    system.interfaceAddresses().setInterfaces(c.interfaces);
    EXPECT_EQ(TransparentProxyProvider::getVpnTunnelIp(), c.address);
  }
}

TEST_F(InterfaceAddressTest, UnreadableListAnswersAbsent) {
  // A usable tunnel is installed first, so that an absent answer can only come from the failed
  // read.
  system.interfaceAddresses().setInterfaces({{"utun0", NWInterfaceType::other, {"10.8.0.2"}}});
  system.interfaceAddresses().failGetifaddrs(true);

  EXPECT_EQ(TransparentProxyProvider::getVpnTunnelIp(), std::nullopt);
  EXPECT_EQ(TransparentProxyProvider::getIPForInterface("utun0"), std::nullopt);
}

}  // namespace
}  // namespace forkgate
