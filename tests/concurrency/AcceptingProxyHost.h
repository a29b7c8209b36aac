#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/NETransparentProxyProvider.h"
#include "platform/NETunnelProvider.h"
#include "platform/PropertyList.h"

namespace forkgate_test {

// The system's side of a running proxy: a fixed provider configuration, and every settings
// request accepted later, on a worker of the installed dispatcher.
class AcceptingProxyHost : public platform::NETransparentProxyProviderHost {
 public:
  explicit AcceptingProxyHost(platform::PlistDictionary providerConfiguration) {
    protocol_->providerConfiguration = std::move(providerConfiguration);
  }

  void setTunnelNetworkSettings(
      std::shared_ptr<platform::NETransparentProxyNetworkSettings>,
      std::function<void(std::optional<platform::Error>)> completion) override {
    requests_.fetch_add(1, std::memory_order_relaxed);
    platform::DispatchQueue::global().async(
        [completion = std::move(completion)] { completion(std::nullopt); });
  }
  std::shared_ptr<platform::NEVPNProtocol> protocolConfiguration() override { return protocol_; }

  int requests() const { return requests_.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<platform::NETunnelProviderProtocol> protocol_ =
      std::make_shared<platform::NETunnelProviderProtocol>();
  std::atomic<int> requests_{0};
};

}  // namespace forkgate_test
