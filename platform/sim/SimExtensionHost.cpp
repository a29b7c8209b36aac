/*
 * Plays the operating system's part for a proxy provider and a filter provider: it attaches them,
 * drives their life cycle, hands them flows and data, and accepts or refuses the settings they
 * apply. Answers are written to the event log, either directly when a provider returns a value or
 * from the completion it is given. SimProxyHost and SimFilterHost are the objects the providers
 * call back into, and they finish requests later on the default global queue. The JSON functions
 * at the top define the shape of the logged fields.
 */
#include "sim/SimExtensionHost.h"

#include "platform/NETunnelProvider.h"
#include "sim/SimAppProxyFlows.h"
#include "sim/SimFilterFlows.h"

namespace sim {

namespace {

// NEVPNErrorConfigurationInvalid and NEFilterManagerErrorConfigurationInvalid.
constexpr long kConfigurationInvalid = 1;

const char* ruleProtocolName(platform::NENetworkRuleProtocol protocol) {
  switch (protocol) {
    case platform::NENetworkRuleProtocol::TCP:
      return "tcp";
    case platform::NENetworkRuleProtocol::UDP:
      return "udp";
    case platform::NENetworkRuleProtocol::any:
      return "any";
  }
  // Reached only by a value outside the enumeration; the other switches here end in a fallback for
  // the same reason.
  return "any";
}

const char* directionName(platform::NETrafficDirection direction) {
  switch (direction) {
    case platform::NETrafficDirection::inbound:
      return "inbound";
    case platform::NETrafficDirection::outbound:
      return "outbound";
    case platform::NETrafficDirection::any:
      return "any";
  }
  return "any";
}

nlohmann::json networkJson(const std::shared_ptr<platform::NWHostEndpoint>& endpoint) {
  if (!endpoint) return nullptr;
  return endpoint->hostname() + ":" + endpoint->port();
}

nlohmann::json rulesJson(const std::vector<std::shared_ptr<platform::NENetworkRule>>& rules) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::shared_ptr<platform::NENetworkRule>& rule : rules) {
    // Null entries are left out, so the list can be shorter than the one in the settings.
    if (!rule) continue;
    list.push_back({{"protocol", ruleProtocolName(rule->protocol)},
                    {"direction", directionName(rule->direction)},
                    {"remoteNetwork", networkJson(rule->remoteNetwork)},
                    {"remotePrefix", rule->remotePrefix},
                    {"localNetwork", networkJson(rule->localNetwork)},
                    {"localPrefix", rule->localPrefix}});
  }
  return list;
}

}  // namespace

const char* filterActionName(platform::NEFilterAction action) {
  switch (action) {
    case platform::NEFilterAction::allow:
      return "allow";
    case platform::NEFilterAction::drop:
      return "drop";
    case platform::NEFilterAction::remediate:
      return "remediate";
    case platform::NEFilterAction::filterData:
      return "filterData";
    case platform::NEFilterAction::invalid:
      return "invalid";
  }
  return "invalid";
}

nlohmann::json proxySettingsJson(const platform::NETransparentProxyNetworkSettings& settings) {
  nlohmann::json json = {{"remoteAddress", settings.tunnelRemoteAddress},
                         {"rules", rulesJson(settings.includedNetworkRules)}};
  // The key appears only when there are exclusions, so readers must treat its absence as none.
  if (!settings.excludedNetworkRules.empty()) {
    json["excludedRules"] = rulesJson(settings.excludedNetworkRules);
  }
  return json;
}

// Logs just the action of each rule, in rule order; what a rule matches is not part of the event.
nlohmann::json filterSettingsJson(const platform::NEFilterSettings& settings) {
  nlohmann::json rules = nlohmann::json::array();
  for (const platform::NEFilterRule& rule : settings.rules) {
    rules.push_back({{"action", filterActionName(rule.action)}});
  }
  return {{"defaultAction", filterActionName(settings.defaultAction)}, {"rules", std::move(rules)}};
}

nlohmann::json newFlowVerdictJson(const platform::NEFilterNewFlowVerdict& verdict) {
  using Kind = platform::NEFilterNewFlowVerdict::Kind;
  switch (verdict.kind) {
    case Kind::allow:
      return {{"verdict", "allow"}};
    case Kind::drop:
      return {{"verdict", "drop"}};
    case Kind::filterData:
      // The directions and peek sizes are logged for this kind only, so the other verdicts compare
      // equal whatever those fields hold.
      return {{"verdict", "filterData"},
              {"filterInbound", verdict.filterInbound},
              {"peekInboundBytes", verdict.peekInboundBytes},
              {"filterOutbound", verdict.filterOutbound},
              {"peekOutboundBytes", verdict.peekOutboundBytes}};
  }
  return {{"verdict", "allow"}};
}

nlohmann::json dataVerdictJson(const platform::NEFilterDataVerdict& verdict) {
  using Kind = platform::NEFilterDataVerdict::Kind;
  switch (verdict.kind) {
    case Kind::allow:
      return {{"verdict", "allow"}};
    case Kind::drop:
      return {{"verdict", "drop"}};
    case Kind::data:
      return {
          {"verdict", "data"}, {"passBytes", verdict.passBytes}, {"peekBytes", verdict.peekBytes}};
  }
  return {{"verdict", "allow"}};
}

SimProxyHost::SimProxyHost(SimDispatcher& dispatcher, SimEventLog& events)
    : dispatcher_(dispatcher), events_(events) {
  // Makes sure protocol_ is never null, even before a configuration is set.
  setProviderConfiguration(std::nullopt);
}

void SimProxyHost::setProviderConfiguration(
    std::optional<platform::PlistDictionary> configuration) {
  // Builds a new object instead of changing the old one, so whoever still holds the earlier
  // protocol sees it unchanged.
  auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
  protocol->providerConfiguration = std::move(configuration);
  protocol_ = std::move(protocol);
}

// Scripts one outcome per coming settings request, replacing any left over: nullopt accepts and a
// text refuses with that message. After {nullopt, "bad"} the first request succeeds, the second
// fails with "bad", and the third succeeds because the list has run out.
void SimProxyHost::queueSettingsResults(std::vector<std::optional<std::string>> results) {
  results_.assign(results.begin(), results.end());
}

// The outcome is taken from results_ during the call, so overlapping requests get theirs in call
// order. The event, applied_ and the completion follow on the global queue, and since that work
// uses `this`, the host must still exist when it runs.
void SimProxyHost::setTunnelNetworkSettings(
    std::shared_ptr<platform::NETransparentProxyNetworkSettings> settings,
    std::function<void(std::optional<platform::Error>)> completion) {
  requests_.push_back(settings);
  std::optional<platform::Error> error;
  if (!results_.empty()) {
    if (results_.front()) {
      error = platform::Error{platform::NEVPNErrorDomain, kConfigurationInvalid, *results_.front()};
    }
    results_.pop_front();
  }
  dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS)
      .async([this, settings = std::move(settings), error = std::move(error),
              completion = std::move(completion)] {
        nlohmann::json fields =
            settings ? proxySettingsJson(*settings) : nlohmann::json{{"remoteAddress", nullptr}};
        fields["error"] = errorTextJson(error);
        events_.record("proxySettings", std::move(fields));
        // A refused request leaves the previously accepted settings in place. Set before the
        // completion, so that code running there already sees the new ones.
        if (!error) applied_ = settings;
        completion(error);
      });
}

void SimFilterHost::applySettings(std::shared_ptr<platform::NEFilterSettings> settings,
                                  std::function<void(std::optional<platform::Error>)> completion) {
  requests_.push_back(settings);
  std::optional<platform::Error> error;
  // Unlike the proxy's scripted results, this error is not used up: requests keep failing for as
  // long as it is set.
  if (error_)
    error = platform::Error{platform::NEFilterErrorDomain, kConfigurationInvalid, *error_};
  dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS)
      .async([&events = events_, settings = std::move(settings), error = std::move(error),
              completion = std::move(completion)] {
        nlohmann::json fields = settings ? filterSettingsJson(*settings) : nlohmann::json::object();
        fields["error"] = errorTextJson(error);
        events.record("filterSettings", std::move(fields));
        completion(error);
      });
}

// Both hosts live as long as this object and are reused, so their recorded requests carry over
// when another provider is attached.
SimExtensionHost::SimExtensionHost(SimDispatcher& dispatcher, SimEventLog& events)
    : dispatcher_(dispatcher),
      events_(events),
      proxyHost_(std::make_shared<SimProxyHost>(dispatcher, events)),
      filterHost_(std::make_shared<SimFilterHost>(dispatcher, events)) {}

// Creates a provider only for the factories that are set; a missing one leaves whatever was
// attached before.
void SimExtensionHost::startSystemExtensionMode(const platform::NEProviderClasses& classes) {
  ++startCount_;
  if (classes.transparentProxyProvider) attachProxy(classes.transparentProxyProvider());
  if (classes.filterDataProvider) attachFilter(classes.filterDataProvider());
}

// Attaching null detaches the provider, after which the proxy calls return false or nullopt. The
// host is attached before any start call, so the provider can apply settings from within
// startProxy.
void SimExtensionHost::attachProxy(std::shared_ptr<platform::NETransparentProxyProvider> provider) {
  proxy_ = std::move(provider);
  if (proxy_) proxy_->attachHost(proxyHost_);
}

void SimExtensionHost::attachFilter(std::shared_ptr<platform::NEFilterDataProvider> provider) {
  filter_ = std::move(provider);
  if (filter_) filter_->attachHost(filterHost_);
}

// True means only that a provider was asked to start. Whether it did shows in the "proxyStarted"
// event, logged once the provider calls the completion.
bool SimExtensionHost::startProxy(std::optional<platform::PlistDictionary> options) {
  if (!proxy_) return false;
  proxy_->startProxy(std::move(options), [&events = events_](std::optional<platform::Error> error) {
    events.record("proxyStarted", {{"error", errorTextJson(error)}});
  });
  return true;
}

// The provider stays attached after stopping, so it can be started again.
bool SimExtensionHost::stopProxy(platform::NEProviderStopReason reason) {
  if (!proxy_) return false;
  proxy_->stopProxy(reason, [&events = events_] { events.record("proxyStopped"); });
  return true;
}

bool SimExtensionHost::sleepProxy() {
  if (!proxy_) return false;
  proxy_->sleep([&events = events_] { events.record("sleepDone"); });
  return true;
}

// Waking has no completion, so unlike sleepProxy this logs nothing.
bool SimExtensionHost::wakeProxy() {
  if (!proxy_) return false;
  proxy_->wake();
  return true;
}

// Offers a flow to the provider. nullopt means there was no provider or no flow to ask about,
// which differs from false, the provider's own refusal.
std::optional<bool> SimExtensionHost::deliverProxyFlow(
    const std::shared_ptr<platform::NEAppProxyFlow>& flow) {
  if (!proxy_ || !flow) return std::nullopt;
  const std::string id = simFlowId(*flow);
  bool handled;
  {
    // While the handler runs, work it schedules is tagged with this flow's id. The block ends the
    // scope before the answer is logged.
    ScopedFlowContext context(dispatcher_, id);
    handled = proxy_->handleNewFlow(flow);
  }
  events_.record("proxyFlowAnswer", {{"flow", id}, {"handled", handled}});
  return handled;
}

bool SimExtensionHost::sendAppMessage(platform::Data message) {
  if (!proxy_) return false;
  proxy_->handleAppMessage(
      std::move(message), [&events = events_](std::optional<platform::Data> answer) {
        events.record("appMessageReply",
                      {{"text", answer ? nlohmann::json(platform::stringFromData(*answer))
                                       : nlohmann::json(nullptr)}});
      });
  return true;
}

// As with startProxy, the result comes through the event and not the return value.
bool SimExtensionHost::startFilter() {
  if (!filter_) return false;
  filter_->startFilter([&events = events_](std::optional<platform::Error> error) {
    events.record("filterStarted", {{"error", errorTextJson(error)}});
  });
  return true;
}

bool SimExtensionHost::stopFilter(platform::NEProviderStopReason reason) {
  if (!filter_) return false;
  filter_->stopFilter(reason, [&events = events_] { events.record("filterStopped"); });
  return true;
}

// Asks the filter about a new flow under that flow's context, then logs and returns its verdict.
// The verdict is an optional so that it can be filled inside the scope and used after it.
std::optional<platform::NEFilterNewFlowVerdict> SimExtensionHost::deliverFilterFlow(
    const std::shared_ptr<platform::NEFilterFlow>& flow) {
  if (!filter_ || !flow) return std::nullopt;
  const std::string id = simFilterFlowId(*flow);
  std::optional<platform::NEFilterNewFlowVerdict> verdict;
  {
    ScopedFlowContext context(dispatcher_, id);
    verdict = filter_->handleNewFlow(flow);
  }
  nlohmann::json fields = newFlowVerdictJson(*verdict);
  fields["flow"] = id;
  events_.record("newFlowVerdict", std::move(fields));
  return verdict;
}

// Passes one stretch of outbound bytes to the filter. The verdict is only logged and returned:
// acting on passBytes and peekBytes, and choosing the next offset to match, is up to the caller.
std::optional<platform::NEFilterDataVerdict> SimExtensionHost::deliverOutboundData(
    const std::shared_ptr<platform::NEFilterFlow>& flow, std::uint64_t offset,
    const platform::Data& bytes) {
  if (!filter_ || !flow) return std::nullopt;
  const std::string id = simFilterFlowId(*flow);
  std::optional<platform::NEFilterDataVerdict> verdict;
  {
    ScopedFlowContext context(dispatcher_, id);
    verdict = filter_->handleOutboundData(flow, offset, bytes);
  }
  nlohmann::json fields = dataVerdictJson(*verdict);
  fields["flow"] = id;
  events_.record("dataVerdict", std::move(fields));
  return verdict;
}

}  // namespace sim
