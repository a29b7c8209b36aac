/*
 * Carries out a scenario's steps one at a time: run notes the step's index and dispatches on the
 * step's type to an overload of the call operator, which acts on the simulated system. Flows
 * delivered by earlier steps are kept in maps by id, so that later steps can name them; outgoing
 * connections are looked up in the simulated network instead. A step that names something
 * unusable, or needs a provider that does not exist, records an "error" event and returns
 * normally, so the caller can go on with the next step.
 */
#include "StepRunner.h"

#include <cerrno>

#include "MachineSetup.h"
#include "StateDump.h"

namespace scenario {

namespace {

// Dumping the id as a JSON string adds the quotes and escapes what is inside, so the id a"b reads
// "a\"b" in a message and its end stays visible.
std::string jsonQuoted(const std::string& id) { return nlohmann::json(id).dump(); }

// The errors a scenario gives by their text: the domains and codes the platform would use for
// such a failure.
platform::Error openError(const std::string& text) {
  return {platform::NEAppProxyErrorDomain, platform::NEAppProxyFlowErrorInternal, text};
}
platform::Error appReadError(const std::string& text) {
  return {platform::NEAppProxyErrorDomain, platform::NEAppProxyFlowErrorAborted, text};
}
platform::Error connectionError(const std::string& text) {
  return {platform::NWErrorDomain, ECONNREFUSED, text};
}
platform::Error receiveError(const std::string& text) {
  return {platform::NWErrorDomain, ECONNRESET, text};
}

// A spec that is neither a host nor the other kind gives null, and the flow is then built with no
// remote endpoint.
std::shared_ptr<platform::NWEndpoint> remoteEndpoint(const EndpointSpec& spec) {
  if (const auto* host = std::get_if<HostEndpoint>(&spec)) {
    return platform::NWHostEndpoint::endpointWithHostname(host->host, host->port);
  }
  if (std::holds_alternative<OtherEndpoint>(spec)) return std::make_shared<sim::SimOtherEndpoint>();
  return nullptr;
}

}  // namespace

// The index has to be set before the visit, because error() stamps it on whatever the step
// reports. Since the visitor is this object, a step type added to the variant does not compile
// until it has an overload.
void StepRunner::run(std::size_t index, const Step& step) {
  index_ = index;
  std::visit(*this, step);
}

void StepRunner::error(std::string message) {
  system_.eventLog().record("error", {{"step", index_}, {"message", std::move(message)}});
}

// The callers make the host call in the argument itself, so it has already run when this is
// entered; only its answer is judged here. The result matters to callers that have a verdict or a
// flow to record afterwards.
bool StepRunner::require(bool providerExists, const char* provider) {
  if (!providerExists) error(std::string("the extension has no ") + provider + " provider");
  return providerExists;
}

// A pid is looked up when the step runs, bytes are passed on as written, and any other spec means
// the flow carries no token.
std::optional<platform::Data> StepRunner::auditToken(const AuditTokenSpec& spec) const {
  if (const auto* pid = std::get_if<TokenOfPid>(&spec)) {
    return system_.processes().auditTokenForPid(pid->pid);
  }
  if (const auto* bytes = std::get_if<platform::Data>(&spec)) return *bytes;
  return std::nullopt;
}

// Proxy flows share one set of ids, whether taken over, declined or UDP. Filter flows have a map
// of their own, so a proxy flow and a filter flow may both be called "a".
bool StepRunner::isProxyFlowId(const std::string& id) const {
  return takenTcpFlows_.count(id) != 0 || otherProxyFlows_.count(id) != 0;
}

// The stored reason completes the sentence: a declined flow f1 gives 'the proxy flow "f1" was
// declined; the system carries it'. The pointer is borrowed from takenTcpFlows_, whose entries are
// not removed while the runner lives.
sim::SimTCPFlow* StepRunner::appFlow(const std::string& id) {
  if (const auto taken = takenTcpFlows_.find(id); taken != takenTcpFlows_.end()) {
    return taken->second.get();
  }
  if (const auto other = otherProxyFlows_.find(id); other != otherProxyFlows_.end()) {
    error("the proxy flow " + jsonQuoted(id) + " " + other->second);
  } else {
    error("no proxy flow has the id " + jsonQuoted(id));
  }
  return nullptr;
}

// The pointer does not own the connection, so callers use it within their step and do not keep it.
sim::SimConnection* StepRunner::connection(const std::string& id) {
  if (auto connection = system_.network().connectionForFlow(id)) return connection.get();
  error("no outgoing connection was made for the flow " + jsonQuoted(id));
  return nullptr;
}

void StepRunner::operator()(const StartFilter& step) {
  // Set before the start, so that it is in place when the starting filter applies its settings.
  system_.extensionHost().filterHost().setApplySettingsError(step.error);
  require(system_.extensionHost().startFilter(), "filter");
}

void StepRunner::operator()(const StopFilter& step) {
  require(system_.extensionHost().stopFilter(step.reason), "filter");
}

void StepRunner::operator()(const StartProxy&) {
  require(system_.extensionHost().startProxy(), "proxy");
}

void StepRunner::operator()(const StopProxy& step) {
  require(system_.extensionHost().stopProxy(step.reason), "proxy");
}

void StepRunner::operator()(const Sleep&) {
  require(system_.extensionHost().sleepProxy(), "proxy");
}

void StepRunner::operator()(const Wake&) { require(system_.extensionHost().wakeProxy(), "proxy"); }

void StepRunner::operator()(const SettingsResults& step) {
  // This only fills the host's queue, so the step has to come before the one whose settings calls
  // are to receive these results.
  system_.extensionHost().proxyHost().queueSettingsResults(step.results);
}

void StepRunner::operator()(const ReportPath& step) {
  // The change itself is an event, before what the system makes of it: a VPN's interface that
  // leaves the path is the VPN going down.
  system_.eventLog().record("path", {{"interfaces", step.interfaceNames}});
  system_.network().reportPath(step.interfaceNames);
}

void StepRunner::operator()(const WriteFile& step) {
  const std::uint32_t owner =
      ownerUserId(step.content.owner, system_.files().hostApplicationUserId());
  if (!system_.files().writeFile(step.path, step.content.text, step.content.mode, owner)) {
    error("could not write the file " + step.path);
  }
}

void StepRunner::operator()(const Symlink& step) {
  if (!system_.files().symlink(step.path, step.target)) {
    error("could not put a symbolic link at " + step.path);
  }
}

void StepRunner::operator()(const RemoveFile& step) {
  // A symbolic link counts as present in its own right, so a link for which exists answers false
  // can still be removed. Only when both tests fail is the path reported as absent.
  if (!system_.files().exists(step.path) && !system_.files().isSymlink(step.path)) {
    error("there is no file at " + step.path);
  } else if (!system_.files().remove(step.path)) {
    error("could not remove " + step.path);
  }
}

void StepRunner::operator()(const Notify& step) {
  system_.notifications().postNotification(step.name);
}

void StepRunner::operator()(const ProxyFlow& step) {
  // Refused before anything is delivered, so the first flow keeps its id. An id is stored only
  // once a provider has answered; after a "no proxy provider" error it is still free for a later
  // step.
  if (isProxyFlowId(step.id)) {
    error("a proxy flow with the id " + jsonQuoted(step.id) + " exists already");
    return;
  }
  platform::NEFlowMetaData metaData{step.signingIdentifier.value_or(""),
                                    auditToken(step.auditToken)};
  std::optional<platform::Error> failure;
  if (step.openError) failure = openError(*step.openError);
  if (step.protocol == FlowProtocol::udp) {
    auto flow = std::make_shared<sim::SimUDPFlow>(std::move(metaData), failure, step.id);
    // Only the presence of an answer counts here: a UDP flow is stored the same way whether the
    // proxy took it or not.
    if (!require(system_.extensionHost().deliverProxyFlow(flow).has_value(), "proxy")) return;
    otherProxyFlows_.emplace(step.id, "is a UDP flow, which the application does not drive here");
    return;
  }
  auto flow = std::make_shared<sim::SimTCPFlow>(std::move(metaData), remoteEndpoint(step.endpoint),
                                                failure, step.id);
  // Two questions in one value: empty means there was no provider to ask, false means the proxy
  // declined. Hence has_value is tested before the value is read.
  const std::optional<bool> handled = system_.extensionHost().deliverProxyFlow(flow);
  if (!require(handled.has_value(), "proxy")) return;
  if (*handled) {
    takenTcpFlows_.emplace(step.id, std::move(flow));
  } else {
    otherProxyFlows_.emplace(step.id, "was declined; the system carries it");
  }
}

void StepRunner::operator()(const FilterFlow& step) {
  if (filterFlows_.count(step.id) != 0) {
    error("a filter flow with the id " + jsonQuoted(step.id) + " exists already");
    return;
  }
  std::shared_ptr<platform::NEFilterFlow> flow;
  if (step.socket) {
    flow = std::make_shared<sim::SimFilterSocketFlow>(auditToken(step.auditToken), step.socketType,
                                                      remoteEndpoint(step.endpoint), step.id);
  } else {
    flow = std::make_shared<sim::SimFilterFlow>(auditToken(step.auditToken), step.id);
  }
  const auto verdict = system_.extensionHost().deliverFilterFlow(flow);
  if (!require(verdict.has_value(), "filter")) return;
  // Both parts are needed: a filterData verdict without filterOutbound leaves the outbound data
  // unwatched, as does a verdict of another kind.
  const bool watching = verdict->kind == platform::NEFilterNewFlowVerdict::Kind::filterData &&
                        verdict->filterOutbound;
  // Stored whatever the verdict, so that outbound data for an allowed flow is reported as
  // unwatched rather than as an unknown id.
  filterFlows_.emplace(step.id, FilterFlowRecord{std::move(flow), watching});
}

void StepRunner::operator()(const OutboundData& step) {
  const auto record = filterFlows_.find(step.flow);
  if (record == filterFlows_.end()) {
    error("no filter flow has the id " + jsonQuoted(step.flow));
    return;
  }
  if (!record->second.watchingOutbound) {
    error("the filter does not watch the outbound data of the flow " + jsonQuoted(step.flow));
    return;
  }
  // The offset is the one written in the step; no running total is kept or compared here.
  const auto verdict = system_.extensionHost().deliverOutboundData(record->second.flow, step.offset,
                                                                   platform::Data(step.bytes));
  if (!require(verdict.has_value(), "filter")) return;
  // Allow and drop both end the watch; a data verdict asks for more.
  record->second.watchingOutbound = verdict->kind == platform::NEFilterDataVerdict::Kind::data;
}

void StepRunner::operator()(const ConnectionState& step) {
  // The new variable hides the method of the same name already in its own initializer, so the call
  // needs this->.
  if (sim::SimConnection* connection = this->connection(step.flow)) {
    std::optional<platform::Error> failure;
    if (step.error) failure = connectionError(*step.error);
    connection->setState(step.state, std::move(failure));
  }
}

void StepRunner::operator()(const AppSend& step) {
  if (sim::SimTCPFlow* flow = appFlow(step.flow)) flow->appSend(platform::Data(step.bytes));
}

void StepRunner::operator()(const AppClose& step) {
  if (sim::SimTCPFlow* flow = appFlow(step.flow)) flow->appClose();
}

void StepRunner::operator()(const AppReadError& step) {
  if (sim::SimTCPFlow* flow = appFlow(step.flow)) flow->appReadError(appReadError(step.error));
}

void StepRunner::operator()(const RemoteSend& step) {
  if (sim::SimConnection* connection = this->connection(step.flow)) {
    connection->deliverReceive(platform::Data(step.bytes), step.complete);
  }
}

void StepRunner::operator()(const RemoteClose& step) {
  if (sim::SimConnection* connection = this->connection(step.flow)) {
    connection->deliverRemoteClose();
  }
}

void StepRunner::operator()(const RemoteError& step) {
  if (sim::SimConnection* connection = this->connection(step.flow)) {
    connection->deliverReceiveError(receiveError(step.error));
  }
}

void StepRunner::operator()(const AppMessage& step) {
  require(system_.extensionHost().sendAppMessage(platform::dataFromString(step.bytes)), "proxy");
}

// Zero-delay work is run by the caller after each step anyway; this step is for work that waits on
// the virtual clock.
void StepRunner::operator()(const Advance& step) { system_.advance(step.seconds); }

void StepRunner::operator()(const DumpFile& step) {
  // A path with no regular file still gives a "file" event, with null text, and not an "error"
  // event.
  system_.eventLog().record("file", fileEventFields(system_.files(), step.path));
}

void StepRunner::operator()(const Scene& step) {
  system_.eventLog().record("scene", {{"title", step.title}});
}

void StepRunner::operator()(const DumpState&) {
  system_.eventLog().record("state", stateEventFields(system_));
}

}  // namespace scenario
