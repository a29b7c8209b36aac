#include "host/InterceptionSettingsHost.h"

#include <cerrno>
#include <utility>

#include "platform/Log.h"

namespace linuxhost {

void InterceptionSettingsHost::complete(Completion completion,
                                        std::optional<platform::Error> error) {
  completions_.async(
      [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

std::optional<platform::Error> InterceptionSettingsHost::closedRefusal() {
  platform::MutexLock lock(mutex_);
  if (!closed_) return std::nullopt;
  return platform::Error{platform::NEVPNErrorDomain, ESHUTDOWN, "the extension is stopping"};
}

void InterceptionSettingsHost::close(std::function<void()> then) {
  serial_->async([self = shared_from_this(), this, then = std::move(then)] {
    {
      platform::MutexLock lock(mutex_);
      closed_ = true;
    }
    then();
  });
}

std::optional<platform::Error> InterceptionSettingsHost::install(const ProxyInterception& proxy,
                                                                 bool filterFlows) {
  InterceptionRuleSet ruleSet = combinedRuleSet(proxy, filterFlows, takeoverPort_);
  ruleSet.holdWithoutListener = holdWithoutListener_;
  if (std::optional<platform::Error> refused = rules_.apply(ruleSet)) {
    return refused;
  }
  platform::MutexLock lock(mutex_);
  proxy_ = proxy;
  filterFlows_ = filterFlows;
  router_->setInterception(proxy, filterFlows);
  return std::nullopt;
}

void InterceptionSettingsHost::applyProxySettings(
    std::shared_ptr<platform::NETransparentProxyNetworkSettings> settings, Completion completion) {
  serial_->async([self = shared_from_this(), this, settings = std::move(settings),
                  completion = std::move(completion)] {
    if (std::optional<platform::Error> refused = closedRefusal()) {
      complete(completion, std::move(refused));
      return;
    }
    platform::Expected<ProxyInterception> proxy = proxyInterceptionFor(settings);
    if (!proxy) {
      complete(completion, proxy.error());
      return;
    }
    if (proxy->tcp && takeoverPort_ == 0) {
      complete(completion, platform::Error{platform::NEVPNErrorDomain, EADDRNOTAVAIL,
                                           "no takeover listener is open for TCP flows"});
      return;
    }
    bool filterFlows = false;
    {
      platform::MutexLock lock(mutex_);
      filterFlows = filterFlows_;
    }
    if (std::optional<platform::Error> refused = install(*proxy, filterFlows)) {
      complete(completion, std::move(refused));
      return;
    }
    if (proxy->sentinel) {
      const std::size_t reset = router_->flushDeclinedFlows();
      const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
      logger.info("Declined-flow flush reset %ld flows", static_cast<long>(reset));
    }
    complete(completion, std::nullopt);
  });
}

void InterceptionSettingsHost::applyFilterSettings(
    std::shared_ptr<platform::NEFilterSettings> settings, Completion completion) {
  serial_->async([self = shared_from_this(), this, settings = std::move(settings),
                  completion = std::move(completion)] {
    if (std::optional<platform::Error> refused = closedRefusal()) {
      complete(completion, std::move(refused));
      return;
    }
    platform::Expected<bool> filterFlows = filterInterceptionFor(settings);
    if (!filterFlows) {
      complete(completion, filterFlows.error());
      return;
    }
    ProxyInterception proxy;
    {
      platform::MutexLock lock(mutex_);
      proxy = proxy_;
    }
    complete(completion, install(proxy, *filterFlows));
  });
}

}  // namespace linuxhost
