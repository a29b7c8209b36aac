/*
 * Gives tests a way to the provider's private functions and fields by forwarding each call, with
 * no state of its own. It depends on the provider granting this class access, so renaming it or
 * moving it to another namespace breaks the build.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

// The provider's private operations and fields, for tests only.
class TransparentProxyProviderTestAccess {
 public:
  static std::optional<std::uint32_t> euidFromAuditToken(std::span<const std::uint8_t> token) {
    return TransparentProxyProvider::euidFromAuditToken(token);
  }
  static bool isSystemProcess(std::string_view signingIdentifier,
                              const std::optional<platform::Data>& auditToken) {
    return TransparentProxyProvider::isSystemProcess(signingIdentifier, auditToken);
  }
  // Returns the provider's own cache, not a copy: changes made through it affect the provider, and
  // the reference must not outlive it.
  static ProcessCache& processCache(TransparentProxyProvider& provider) {
    return provider.processCache_;
  }

  // The result is a separate vector, so it does not show entries recorded later; call it again
  // after each step.
  static std::vector<ActivityLogEntryIPC> activityLog(const TransparentProxyProvider& provider) {
    return provider.activityLog_->entries();
  }
  [[nodiscard]] static bool handleTCPFlow(TransparentProxyProvider& provider,
                                          std::shared_ptr<platform::NEAppProxyTCPFlow> flow) {
    return provider.handleTCPFlow(std::move(flow));
  }
  static bool hasPathMonitor(const TransparentProxyProvider& provider) {
    return provider.physicalInterfaceTracker_->isMonitoring();
  }
  // A live reference like processCache, so its count follows sessions as they start and end.
  static SessionRegistry& sessions(TransparentProxyProvider& provider) {
    return provider.sessions_;
  }
  static bool hasLoggedFirstFlow(const TransparentProxyProvider& provider) {
    return provider.hasLoggedFirstFlow_.load();
  }
  static bool isFlushingDeclinedFlows(const TransparentProxyProvider& provider) {
    return provider.declinedFlowFlush_.isFlushing();
  }
};

}  // namespace forkgate
