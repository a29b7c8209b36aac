#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/HeldFlowRouter.h"
#include "host/InterceptionSettings.h"
#include "interception/PacketInterception.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Mutex.h"

namespace linuxhost {

// The settings both providers have in force and the interception rules they make together. Each
// request is applied in turn on a serial queue, since installing rules blocks: the new rule set is
// built from the request and the other provider's settings in force, applied as one
// transaction, and only on success becomes what is in force (and what the router sends to each
// provider). A refusal leaves everything as it was. The completion runs once, on the completion
// queue. Proxy settings carrying the sentinel rule flush the declined flows once applied, before
// their completion. Once closed (the extension stops), every later request is refused and
// installs nothing, so no rule comes after the stop's removal.
class InterceptionSettingsHost : public std::enable_shared_from_this<InterceptionSettingsHost> {
 public:
  using Completion = std::function<void(std::optional<platform::Error>)>;

  InterceptionSettingsHost(InterceptionRules& rules, std::shared_ptr<HeldFlowRouter> router,
                           std::shared_ptr<platform::DispatchQueue> serial,
                           platform::DispatchQueue& completions, std::uint16_t takeoverPort,
                           bool holdWithoutListener = false)
      : rules_(rules),
        router_(std::move(router)),
        serial_(std::move(serial)),
        completions_(completions),
        takeoverPort_(takeoverPort),
        holdWithoutListener_(holdWithoutListener) {}

  void applyProxySettings(std::shared_ptr<platform::NETransparentProxyNetworkSettings> settings,
                          Completion completion);
  void applyFilterSettings(std::shared_ptr<platform::NEFilterSettings> settings,
                           Completion completion);
  // Refuses every request from now on; `then` runs on the serial queue once the request being
  // applied, and those asked before, are done.
  void close(std::function<void()> then);

 private:
  // Runs on the serial queue.
  std::optional<platform::Error> install(const ProxyInterception& proxy, bool filterFlows)
      EXCLUDES(mutex_);
  // Runs on the serial queue: the refusal of a request that came after the close.
  [[nodiscard]] std::optional<platform::Error> closedRefusal() EXCLUDES(mutex_);
  void complete(Completion completion, std::optional<platform::Error> error);

  InterceptionRules& rules_;
  const std::shared_ptr<HeldFlowRouter> router_;
  const std::shared_ptr<platform::DispatchQueue> serial_;
  platform::DispatchQueue& completions_;
  const std::uint16_t takeoverPort_;
  // The rules hold new flows back while nothing reads the queues (see InterceptionRuleSet).
  const bool holdWithoutListener_;

  platform::Mutex mutex_;
  ProxyInterception proxy_ GUARDED_BY(mutex_);
  bool filterFlows_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace linuxhost
