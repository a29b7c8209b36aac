#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "identity/ProcessCache.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/NEFilter.h"

namespace forkgate {

// The content filter. It sees every new flow of the system and kills the ones that must not
// live: flows of blocked applications, VPN-routed flows while the VPN is down under the fallback
// "block", and VPN-routed flows that start before the proxy has pushed its state. Flows of
// VPN-routed applications are watched and re-judged at each batch of outbound bytes, so they die
// as soon as their application stops being VPN-routed. All routing state is read from
// FlowKillCoordinator::shared(); the provider itself only caches which application a token
// belongs to.
//
// Create it with std::make_shared: the settings callback refers to it weakly.
class FlowKillFilterProvider : public platform::NEFilterDataProvider,
                               public std::enable_shared_from_this<FlowKillFilterProvider> {
 public:
  FlowKillFilterProvider();

  void startFilter(std::function<void(std::optional<platform::Error>)> completionHandler) override;
  void stopFilter(platform::NEProviderStopReason reason,
                  std::function<void()> completionHandler) override;
  platform::NEFilterNewFlowVerdict handleNewFlow(
      const std::shared_ptr<platform::NEFilterFlow>& flow) override;
  platform::NEFilterDataVerdict handleOutboundData(
      const std::shared_ptr<platform::NEFilterFlow>& flow, std::uint64_t readBytesStartOffset,
      const platform::Data& readBytes) override;

  // The application a flow belongs to: the process's own bundle identifier, or the nearest
  // monitored or blocked ancestor's when the process's own is of no interest or missing.
  [[nodiscard]] std::optional<std::string> resolveAppBundleId(const platform::NEFilterFlow& flow);
  // The first of at most five ancestors of `pid` whose bundle identifier is monitored or blocked.
  [[nodiscard]] std::optional<std::string> resolveViaProcessTree(std::int32_t pid);
  // Remembers a resolution; the whole cache is emptied once it holds processCacheMaxSize entries.
  void cacheProcessResult(const platform::Data& auditToken, std::string bundleId);

  static constexpr long processCacheMaxSize = 1000;

 private:
  void settingsApplied(const std::optional<platform::Error>& error) const;
  platform::NEFilterNewFlowVerdict blockedAppVerdict(const platform::NEFilterFlow& flow,
                                                     const std::string& bundleId) const;
  platform::NEFilterNewFlowVerdict vpnFallbackVerdict(const platform::NEFilterFlow& flow,
                                                      const std::string& bundleId) const;

  const platform::Logger logger;
  // Locked on its own: the platform may call the flow handlers from several threads at once.
  ProcessCache processCache{processCacheMaxSize};
};

}  // namespace forkgate
