#pragma once

#include <memory>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "forkgate_linux/Registration.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/NEFilter.h"
#include "platform/NEProvider.h"
#include "platform/NETransparentProxyProvider.h"

namespace linuxhost {

// The extension host until Linux intercepts traffic: startSystemExtensionMode reads the
// registration, then creates the declared providers (once; later calls change nothing),
// attaches hosts to them and keeps them for as long as it lives, and says in the log that
// nothing more happens. No entry point is called. The hosts answer every settings request with an
// ENOTSUP error "not available on this platform yet" (NEVPNErrorDomain for the proxy,
// NEFilterErrorDomain for the filter) on the dispatcher's default global queue. The proxy's
// protocol configuration is a tunnel-provider protocol carrying the registration's provider
// configuration (absent without one). The host application's messages reach the proxy's
// handleAppMessage through the provider message channel at `channelPath`, opened with the proxy (a
// failure to open it is logged) and served on the dispatcher's default global queue.
class PlaceholderExtensionHost : public platform::ExtensionHost {
 public:
  PlaceholderExtensionHost(platform::Dispatcher& dispatcher, RegistrationSource& registration,
                           EventLoop& loop, std::string channelPath)
      : dispatcher_(dispatcher),
        registration_(registration),
        loop_(loop),
        channelPath_(std::move(channelPath)) {}

  void startSystemExtensionMode(const platform::NEProviderClasses& classes) override
      EXCLUDES(mutex_);

  [[nodiscard]] std::shared_ptr<platform::NETransparentProxyProvider> transparentProxyProvider()
      const EXCLUDES(mutex_);
  [[nodiscard]] std::shared_ptr<platform::NEFilterDataProvider> filterDataProvider() const
      EXCLUDES(mutex_);

 private:
  std::unique_ptr<ProviderMessageChannel> openMessageChannel(
      const std::shared_ptr<platform::NETransparentProxyProvider>& proxy);

  platform::Dispatcher& dispatcher_;
  RegistrationSource& registration_;
  EventLoop& loop_;
  const std::string channelPath_;
  mutable platform::Mutex mutex_;
  bool started_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<platform::NETransparentProxyProvider> proxy_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::NEFilterDataProvider> filter_ GUARDED_BY(mutex_);
  std::unique_ptr<ProviderMessageChannel> channel_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
