/*
 * Runs a flush as a chain of settings completions: flushDeclinedFlows applies the sentinel,
 * sentinelApplied asks for the clean settings, restoreFinished retries once if that fails, and
 * retryFinished closes the chain. A single atomic flag covers the whole chain. Each step that ends
 * it must clear the flag, or every later flush is skipped. The provider travels from step to step
 * because its lifetime is also that of this object.
 */
#include "proxy/DeclinedFlowFlush.h"

#include <cstdint>
#include <utility>

namespace forkgate {

namespace {

constexpr const char* sentinelHost = "127.255.255.254";
constexpr const char* sentinelPort = "0";
constexpr std::uint32_t sentinelPrefix = 32;

}  // namespace

DeclinedFlowFlush::DeclinedFlowFlush(platform::Logger logger, SettingsFactory createProxySettings)
    : logger_(std::move(logger)), createProxySettings_(std::move(createProxySettings)) {}

std::shared_ptr<platform::NENetworkRule> DeclinedFlowFlush::makeSentinelRule() {
  auto rule = std::make_shared<platform::NENetworkRule>();
  rule->remoteNetwork = platform::NWHostEndpoint::endpointWithHostname(sentinelHost, sentinelPort);
  // The full 32 bits of an IPv4 address must match, so the rule covers one host and no range.
  rule->remotePrefix = sentinelPrefix;
  rule->protocol = platform::NENetworkRuleProtocol::TCP;
  rule->direction = platform::NETrafficDirection::outbound;
  return rule;
}

void DeclinedFlowFlush::flushDeclinedFlows(
    const std::shared_ptr<platform::NETransparentProxyProvider>& provider) {
  // exchange returns the previous value: of two simultaneous callers one reads false and goes on,
  // the other reads true and leaves. A separate load and store could let both through.
  if (isFlushingDeclinedFlows_.exchange(true)) {
    logger_.debug("Flush already in progress, skipping");
    return;
  }
  logger_.debug("Flushing declined flows: adding sentinel rule");
  auto settings = createProxySettings_();
  // Only this settings object gets the sentinel; the restore asks the factory for another one.
  settings->includedNetworkRules.push_back(makeSentinelRule());
  std::weak_ptr<platform::NETransparentProxyProvider> weakProvider = provider;
  provider->setTunnelNetworkSettings(
      std::move(settings), [this, weakProvider](std::optional<platform::Error> error) {
        // The flush belongs to the provider: once the provider is gone, so is `this`.
        if (std::shared_ptr<platform::NETransparentProxyProvider> owner = weakProvider.lock()) {
          sentinelApplied(owner, error);
        }
      });
}

void DeclinedFlowFlush::sentinelApplied(
    const std::shared_ptr<platform::NETransparentProxyProvider>& provider,
    const std::optional<platform::Error>& error) {
  // A failed first step ends the flush without a restore; clearing the flag lets the next request
  // start over.
  if (error) {
    logger_.error("Failed to apply sentinel settings: %s", error->localizedDescription);
    isFlushingDeclinedFlows_.store(false);
    return;
  }
  logger_.debug("Sentinel applied, removing to restore clean settings...");
  // The sentinel is in force now and the clean settings must follow, so from here the completion
  // holds the provider strongly.
  provider->setTunnelNetworkSettings(createProxySettings_(),
                                     [this, provider](std::optional<platform::Error> restoreError) {
                                       restoreFinished(provider, restoreError);
                                     });
}

void DeclinedFlowFlush::restoreFinished(
    const std::shared_ptr<platform::NETransparentProxyProvider>& provider,
    const std::optional<platform::Error>& error) {
  if (!error) {
    logger_.debug("Clean settings restored, NECP policy active");
    // Cleared only after the clean settings are confirmed, so no new flush can slip its sentinel
    // in between.
    isFlushingDeclinedFlows_.store(false);
    return;
  }
  logger_.error("Failed to restore clean settings: %s, retrying...", error->localizedDescription);
  // The retry's completion keeps the provider, and with it this flush, until it has run.
  provider->setTunnelNetworkSettings(
      createProxySettings_(),
      [this, provider](std::optional<platform::Error> retryError) { retryFinished(retryError); });
}

void DeclinedFlowFlush::retryFinished(const std::optional<platform::Error>& error) {
  if (error) {
    logger_.error("Retry also failed: %s", error->localizedDescription);
  } else {
    logger_.debug("Clean settings restored on retry");
  }
  // Cleared on both outcomes: there is no third attempt, and a later flush begins again with the
  // sentinel.
  isFlushingDeclinedFlows_.store(false);
}

}  // namespace forkgate
