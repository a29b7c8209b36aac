#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Data.h"
#include "platform/Error.h"
#include "platform/NEAppProxyFlow.h"
#include "platform/NEProvider.h"
#include "platform/NETunnelProvider.h"
#include "platform/Network.h"
#include "platform/PropertyList.h"

namespace platform {

enum class NENetworkRuleProtocol { any, TCP, UDP };
enum class NETrafficDirection { any, inbound, outbound };

struct NENetworkRule {
  std::shared_ptr<NWHostEndpoint> remoteNetwork;  // null: any remote network
  std::uint32_t remotePrefix = 0;
  std::shared_ptr<NWHostEndpoint> localNetwork;  // null: any local network
  std::uint32_t localPrefix = 0;
  NENetworkRuleProtocol protocol = NENetworkRuleProtocol::any;
  NETrafficDirection direction = NETrafficDirection::any;
};

struct NETransparentProxyNetworkSettings {
  explicit NETransparentProxyNetworkSettings(std::string remoteAddress)
      : tunnelRemoteAddress(std::move(remoteAddress)) {}
  std::string tunnelRemoteAddress;
  std::vector<std::shared_ptr<NENetworkRule>> includedNetworkRules;
  std::vector<std::shared_ptr<NENetworkRule>> excludedNetworkRules;
};

// What the system does for a running proxy provider.
class NETransparentProxyProviderHost {
 public:
  virtual ~NETransparentProxyProviderHost() = default;
  // Success: every outgoing flow matching a rule reaches handleNewFlow; a refusal leaves the
  // settings as they were. The completion is called once.
  virtual void setTunnelNetworkSettings(std::shared_ptr<NETransparentProxyNetworkSettings> settings,
                                        std::function<void(std::optional<Error>)> completion) = 0;
  virtual std::shared_ptr<NEVPNProtocol> protocolConfiguration() = 0;
};

class NETransparentProxyProvider : public NEProvider {
 public:
  using StartCompletion = std::function<void(std::optional<Error>)>;

  // The base class's entry points do nothing but complete; a provider overrides them.
  virtual void startProxy(std::optional<PlistDictionary> /*options*/, StartCompletion completion) {
    completion(std::nullopt);
  }
  virtual void stopProxy(NEProviderStopReason /*reason*/, std::function<void()> completion) {
    completion();
  }
  virtual void sleep(std::function<void()> completion) { completion(); }
  virtual void wake() {}
  // True: the provider owns the flow. False: the system carries it.
  virtual bool handleNewFlow(std::shared_ptr<NEAppProxyFlow> /*flow*/) { return false; }
  virtual void handleAppMessage(Data /*messageData*/,
                                std::function<void(std::optional<Data>)> completion) {
    completion(std::nullopt);
  }

  void setTunnelNetworkSettings(std::shared_ptr<NETransparentProxyNetworkSettings> settings,
                                std::function<void(std::optional<Error>)> completion);
  std::shared_ptr<NEVPNProtocol> protocolConfiguration() const;

  // Called by the platform when it creates the provider, before any entry point.
  void attachHost(std::shared_ptr<NETransparentProxyProviderHost> host) { host_ = std::move(host); }

 private:
  std::shared_ptr<NETransparentProxyProviderHost> host_;
};

}  // namespace platform
