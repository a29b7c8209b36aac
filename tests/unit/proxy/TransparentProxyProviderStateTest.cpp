/*
 * Checks what a new provider offers before any rules are loaded: its default routing table, its
 * constants and the network settings it builds. The tests use no fixture and run no simulated
 * system, so each gets everything from create() alone. The last test depends on that absence and
 * asserts it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

using Access = TransparentProxyProviderTestAccess;
using platform::NENetworkRuleProtocol;
using platform::NETrafficDirection;

// The table a provider routes by before any load: every flow over the VPN, allowed while it is
// down, and direct flows blocked without a physical interface.
TEST(TransparentProxyProviderStateTest, FreshProviderRoutesByTheDefaultTable) {
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();

  std::shared_ptr<const RoutingTable> table = provider->routingTable();
  EXPECT_TRUE(table->routingRules.empty());
  EXPECT_EQ(table->defaultDecision, "vpn");
  EXPECT_EQ(table->vpnFallback, "allow");
  EXPECT_EQ(table->directFallback, "block");
  EXPECT_TRUE(table->isVpnConnected);
  EXPECT_TRUE(table->blockedApps.empty());
  // The cache's limit is read from the live object, which shows that the constant checked in the
  // next test is also the one in use at construction.
  EXPECT_EQ(Access::processCache(*provider).maxSize(), 1000u);
}

TEST(TransparentProxyProviderStateTest, ConstantsHaveTheirFixedValues) {
  EXPECT_EQ(TransparentProxyProvider::maxActivityLogEntries, 500u);
  EXPECT_EQ(TransparentProxyProvider::activityLogWriteInterval, 1.0);
  EXPECT_EQ(TransparentProxyProvider::processCacheMaxSize, 1000u);
  EXPECT_EQ(TransparentProxyProvider::failureNotificationCooldown, 30.0);
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
  // addresses.
  EXPECT_STREQ(TransparentProxyProvider::rulesChangedNotification,
               "io.veltrow.Forkgate.rulesChanged");
}

TEST(TransparentProxyProviderStateTest, ProxySettingsSendEveryOutgoingTcpAndUdpFlow) {
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
  auto settings = provider->createProxySettings();

  EXPECT_EQ(settings->tunnelRemoteAddress, "127.0.0.1");
  EXPECT_TRUE(settings->excludedNetworkRules.empty());
  // Fatal because the loop below indexes both rules.
  ASSERT_EQ(settings->includedNetworkRules.size(), 2u);
  // The order matters: rule 0 must be TCP and rule 1 UDP.
  const NENetworkRuleProtocol expectedProtocols[] = {NENetworkRuleProtocol::TCP,
                                                     NENetworkRuleProtocol::UDP};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const platform::NENetworkRule& rule = *settings->includedNetworkRules[i];
    // A null network with prefix 0 puts no limit on the address, so the rule covers every remote
    // and local endpoint.
    EXPECT_EQ(rule.remoteNetwork, nullptr);
    EXPECT_EQ(rule.remotePrefix, 0u);
    EXPECT_EQ(rule.localNetwork, nullptr);
    EXPECT_EQ(rule.localPrefix, 0u);
    EXPECT_EQ(rule.protocol, expectedProtocols[i]);
    EXPECT_EQ(rule.direction, NETrafficDirection::outbound);
  }
}

TEST(TransparentProxyProviderStateTest, EachCallBuildsNewSettings) {
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
  auto first = provider->createProxySettings();
  auto second = provider->createProxySettings();

  // These compare pointers, so both the settings and the rule objects inside them must be
  // distinct.
  EXPECT_NE(first, second);
  EXPECT_NE(first->includedNetworkRules[0], second->includedNetworkRules[0]);
  // Emptying one list must leave the other at two rules, which would fail if the calls shared a
  // container.
  first->includedNetworkRules.clear();
  EXPECT_EQ(second->includedNetworkRules.size(), 2u);
}

// The assertion comes first because a system left installed by another test would let this one
// pass without proving anything.
TEST(TransparentProxyProviderStateTest, ConstructionTouchesNoPartOfTheSystem) {
  // No system is installed here: construction and settings must not reach for one.
  ASSERT_FALSE(platform::hasCurrentSystem());
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
  EXPECT_NE(provider->createProxySettings(), nullptr);
}

}  // namespace
}  // namespace forkgate
