#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/NEFilter.h"
#include "platform/NEProvider.h"
#include "platform/NETransparentProxyProvider.h"
#include "sim/SimDispatcher.h"
#include "sim/SimEvents.h"

namespace sim {

// The system's side of a running transparent proxy: it records every settings request and
// answers each, on the global default queue, with the next queued result (success once the
// queue is empty). The provider configuration is a tunnel-provider protocol whose
// providerConfiguration is the one the test set (absent by default); a test may put any
// protocol, or none, in its place.
class SimProxyHost : public platform::NETransparentProxyProviderHost {
 public:
  SimProxyHost(SimDispatcher& dispatcher, SimEventLog& events);

  void setTunnelNetworkSettings(
      std::shared_ptr<platform::NETransparentProxyNetworkSettings> settings,
      std::function<void(std::optional<platform::Error>)> completion) override;
  std::shared_ptr<platform::NEVPNProtocol> protocolConfiguration() override { return protocol_; }

  // Error texts (NEVPNErrorDomain) for the next requests, in order; nullopt is a success.
  void queueSettingsResults(std::vector<std::optional<std::string>> results);
  void setProviderConfiguration(std::optional<platform::PlistDictionary> configuration);
  void setProtocolConfiguration(std::shared_ptr<platform::NEVPNProtocol> protocol) {
    protocol_ = std::move(protocol);
  }

  // Every request, in order, and the settings of the latest one that succeeded.
  const std::vector<std::shared_ptr<platform::NETransparentProxyNetworkSettings>>& requests()
      const {
    return requests_;
  }
  const std::shared_ptr<platform::NETransparentProxyNetworkSettings>& appliedSettings() const {
    return applied_;
  }

 private:
  SimDispatcher& dispatcher_;
  SimEventLog& events_;
  std::deque<std::optional<std::string>> results_;
  std::shared_ptr<platform::NEVPNProtocol> protocol_;
  std::vector<std::shared_ptr<platform::NETransparentProxyNetworkSettings>> requests_;
  std::shared_ptr<platform::NETransparentProxyNetworkSettings> applied_;
};

// The system's side of a running filter: it records every settings application and answers it,
// on the global default queue, with the error the test set (NEFilterErrorDomain) or success.
class SimFilterHost : public platform::NEFilterProviderHost {
 public:
  SimFilterHost(SimDispatcher& dispatcher, SimEventLog& events)
      : dispatcher_(dispatcher), events_(events) {}

  void applySettings(std::shared_ptr<platform::NEFilterSettings> settings,
                     std::function<void(std::optional<platform::Error>)> completion) override;

  void setApplySettingsError(std::optional<std::string> error) { error_ = std::move(error); }
  const std::vector<std::shared_ptr<platform::NEFilterSettings>>& requests() const {
    return requests_;
  }

 private:
  SimDispatcher& dispatcher_;
  SimEventLog& events_;
  std::optional<std::string> error_;
  std::vector<std::shared_ptr<platform::NEFilterSettings>> requests_;
};

// The OS's handling of the extension's providers: it creates the declared providers, attaches
// its hosts to them and calls their entry points. Each entry point is called at once, on the
// caller's stack, and what the provider answers is entered in the event log; the calls return
// false when there is no such provider.
class SimExtensionHost : public platform::ExtensionHost {
 public:
  SimExtensionHost(SimDispatcher& dispatcher, SimEventLog& events);

  // Creates the providers of the declared classes (either may be missing) and attaches them.
  void startSystemExtensionMode(const platform::NEProviderClasses& classes) override;
  int startCount() const { return startCount_; }

  // For providers a test constructed itself.
  void attachProxy(std::shared_ptr<platform::NETransparentProxyProvider> provider);
  void attachFilter(std::shared_ptr<platform::NEFilterDataProvider> provider);

  const std::shared_ptr<platform::NETransparentProxyProvider>& proxyProvider() const {
    return proxy_;
  }
  const std::shared_ptr<platform::NEFilterDataProvider>& filterProvider() const { return filter_; }
  SimProxyHost& proxyHost() { return *proxyHost_; }
  SimFilterHost& filterHost() { return *filterHost_; }

  // --- Entry points of the proxy: events proxyStarted, proxyStopped, sleepDone,
  // proxyFlowAnswer and appMessageReply, each when the provider answers.
  bool startProxy(std::optional<platform::PlistDictionary> options = std::nullopt);
  bool stopProxy(platform::NEProviderStopReason reason);
  bool sleepProxy();
  bool wakeProxy();
  // Hands a new flow to the proxy, in the context of the flow; nullopt without a proxy.
  std::optional<bool> deliverProxyFlow(const std::shared_ptr<platform::NEAppProxyFlow>& flow);
  bool sendAppMessage(platform::Data message);

  // --- Entry points of the filter: events filterStarted, filterStopped, newFlowVerdict and
  // dataVerdict.
  bool startFilter();
  bool stopFilter(platform::NEProviderStopReason reason);
  std::optional<platform::NEFilterNewFlowVerdict> deliverFilterFlow(
      const std::shared_ptr<platform::NEFilterFlow>& flow);
  std::optional<platform::NEFilterDataVerdict> deliverOutboundData(
      const std::shared_ptr<platform::NEFilterFlow>& flow, std::uint64_t offset,
      const platform::Data& bytes);

 private:
  SimDispatcher& dispatcher_;
  SimEventLog& events_;
  std::shared_ptr<SimProxyHost> proxyHost_;
  std::shared_ptr<SimFilterHost> filterHost_;
  std::shared_ptr<platform::NETransparentProxyProvider> proxy_;
  std::shared_ptr<platform::NEFilterDataProvider> filter_;
  int startCount_ = 0;
};

// The JSON forms of the event log.
nlohmann::json proxySettingsJson(const platform::NETransparentProxyNetworkSettings& settings);
nlohmann::json filterSettingsJson(const platform::NEFilterSettings& settings);
nlohmann::json newFlowVerdictJson(const platform::NEFilterNewFlowVerdict& verdict);
nlohmann::json dataVerdictJson(const platform::NEFilterDataVerdict& verdict);
const char* filterActionName(platform::NEFilterAction action);

}  // namespace sim
