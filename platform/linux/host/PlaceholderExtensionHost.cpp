/*
 * Creates the providers where traffic cannot be intercepted: they get hosts that refuse settings,
 * and neither is started. The proxy still receives its configuration and, through the message
 * channel, requests from outside, so it can answer messages although it carries no flow. The start
 * builds everything without holding mutex_ and then stores the result under it for the accessors.
 */
#include "forkgate_linux/PlaceholderExtensionHost.h"

#include <utility>

#include "host/NotAvailable.h"
#include "platform/Log.h"

namespace linuxhost {

namespace {

// Refuses network settings but gives the real provider configuration. Both references must outlive
// the proxy that this host is attached to.
class UnavailableProxyHost : public platform::NETransparentProxyProviderHost {
 public:
  UnavailableProxyHost(platform::DispatchQueue& queue, RegistrationSource& registration)
      : queue_(queue), registration_(registration) {}

  void setTunnelNetworkSettings(
      std::shared_ptr<platform::NETransparentProxyNetworkSettings> /*settings*/,
      std::function<void(std::optional<platform::Error>)> completion) override {
    // Answers from the queue and not inside the call, so that a provider holding a lock of its own
    // while it asks is not called back under that lock.
    queue_.async([completion = std::move(completion)] {
      completion(notAvailableOnThisPlatformYet(platform::NEVPNErrorDomain));
    });
  }

  std::shared_ptr<platform::NEVPNProtocol> protocolConfiguration() override {
    auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
    protocol->providerConfiguration = registration_.registration().providerConfiguration;
    return protocol;
  }

 private:
  platform::DispatchQueue& queue_;
  RegistrationSource& registration_;
};

// The filter's counterpart: it refuses with the filter's error domain, again from the queue, and
// has no configuration to give.
class UnavailableFilterHost : public platform::NEFilterProviderHost {
 public:
  explicit UnavailableFilterHost(platform::DispatchQueue& queue) : queue_(queue) {}

  void applySettings(std::shared_ptr<platform::NEFilterSettings> /*settings*/,
                     std::function<void(std::optional<platform::Error>)> completion) override {
    queue_.async([completion = std::move(completion)] {
      completion(notAvailableOnThisPlatformYet(platform::NEFilterErrorDomain));
    });
  }

 private:
  platform::DispatchQueue& queue_;
};

}  // namespace

// Gives null when the socket cannot be opened, and the providers are then kept without a channel.
// The uid callback asks the registration each time it is called. It uses `this`, so the channel
// must not outlive the host.
std::unique_ptr<ProviderMessageChannel> PlaceholderExtensionHost::openMessageChannel(
    const std::shared_ptr<platform::NETransparentProxyProvider>& proxy) {
  const std::weak_ptr<platform::NETransparentProxyProvider> weakProxy = proxy;
  ProviderMessageChannelOptions options;
  options.socketPath = channelPath_;
  platform::Expected<std::unique_ptr<ProviderMessageChannel>> channel =
      ProviderMessageChannel::open(
          loop_, dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS),
          [this] { return registration_.registration().hostUser.uid; },
          [weakProxy](platform::Data request,
                      std::function<void(std::optional<platform::Data>)> answer) {
            // The channel does not keep the proxy alive. A request that comes after the proxy has
            // gone is answered with nothing, so the sender is not left without an answer.
            const std::shared_ptr<platform::NETransparentProxyProvider> proxy = weakProxy.lock();
            if (!proxy) {
              answer(std::nullopt);
              return;
            }
            proxy->handleAppMessage(std::move(request), std::move(answer));
          },
          options);
  if (!channel) {
    const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
    logger.error("Provider message channel not open at %{public}s: %{public}s", channelPath_,
                 channel.error().localizedDescription);
    return nullptr;
  }
  return std::move(*channel);
}

// started_ is set in a locked block of its own before anything is created, so of two concurrent
// calls one returns at once and the factories run a single time.
void PlaceholderExtensionHost::startSystemExtensionMode(
    const platform::NEProviderClasses& classes) {
  std::shared_ptr<platform::NETransparentProxyProvider> proxy;
  std::shared_ptr<platform::NEFilterDataProvider> filter;
  {
    platform::MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // Read now, at the start, so that what it says (or that it is missing) is in the log early.
  (void)registration_.registration();
  platform::DispatchQueue& answers = dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS);
  // The factories and attachHost run without the lock, so a provider may call the accessors from
  // there; it gets null, because the pointers are stored further down. An empty factory leaves its
  // pointer null.
  if (classes.transparentProxyProvider) proxy = classes.transparentProxyProvider();
  if (proxy) proxy->attachHost(std::make_shared<UnavailableProxyHost>(answers, registration_));
  if (classes.filterDataProvider) filter = classes.filterDataProvider();
  if (filter) filter->attachHost(std::make_shared<UnavailableFilterHost>(answers));
  std::unique_ptr<ProviderMessageChannel> channel;
  // Messages go to the proxy alone, so without one no channel is opened, even if there is a
  // filter.
  if (proxy) channel = openMessageChannel(proxy);
  {
    platform::MutexLock lock(mutex_);
    proxy_ = proxy;
    filter_ = filter;
    channel_ = std::move(channel);
  }
  const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
  logger.error(
      "Providers created (proxy=%{bool}d filter=%{bool}d); intercepting traffic is %{public}s, "
      "so none is started",
      proxy != nullptr, filter != nullptr, kNotAvailableDescription);
}

// Null before the start has stored the providers, and afterwards if there was no proxy to create.
std::shared_ptr<platform::NETransparentProxyProvider>
PlaceholderExtensionHost::transparentProxyProvider() const {
  platform::MutexLock lock(mutex_);
  return proxy_;
}

std::shared_ptr<platform::NEFilterDataProvider> PlaceholderExtensionHost::filterDataProvider()
    const {
  platform::MutexLock lock(mutex_);
  return filter_;
}

}  // namespace linuxhost
