#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Scenario.h"
#include "sim/SimSystem.h"

namespace scenario {

// Carries out each step on the simulated OS, as the OS, an application, a remote peer or the
// host application would. A step that cannot be carried out (a flow id that names no flow, a
// connection never made) becomes an "error" event and the run goes on.
class StepRunner {
 public:
  explicit StepRunner(sim::SimSystem& system) : system_(system) {}

  void run(std::size_t index, const Step& step);

  // Each step type.
  void operator()(const StartFilter& step);
  void operator()(const StopFilter& step);
  void operator()(const StartProxy& step);
  void operator()(const StopProxy& step);
  void operator()(const Sleep& step);
  void operator()(const Wake& step);
  void operator()(const SettingsResults& step);
  void operator()(const ReportPath& step);
  void operator()(const WriteFile& step);
  void operator()(const Symlink& step);
  void operator()(const RemoveFile& step);
  void operator()(const Notify& step);
  void operator()(const ProxyFlow& step);
  void operator()(const FilterFlow& step);
  void operator()(const OutboundData& step);
  void operator()(const ConnectionState& step);
  void operator()(const AppSend& step);
  void operator()(const AppClose& step);
  void operator()(const AppReadError& step);
  void operator()(const RemoteSend& step);
  void operator()(const RemoteClose& step);
  void operator()(const RemoteError& step);
  void operator()(const AppMessage& step);
  void operator()(const Advance& step);
  void operator()(const DumpFile& step);
  void operator()(const DumpState& step);
  void operator()(const Scene& step);

 private:
  struct FilterFlowRecord {
    std::shared_ptr<platform::NEFilterFlow> flow;
    // The OS hands outbound bytes only while the filter watches the flow's outbound data.
    bool watchingOutbound = false;
  };

  void error(std::string message);
  // Reports an error and returns false when no provider of that kind exists.
  bool require(bool providerExists, const char* provider);
  std::optional<platform::Data> auditToken(const AuditTokenSpec& spec) const;
  // The application's TCP flow that the proxy took over, or null after an error event.
  sim::SimTCPFlow* appFlow(const std::string& id);
  // The outgoing connection made for a flow, or null after an error event.
  sim::SimConnection* connection(const std::string& id);
  bool isProxyFlowId(const std::string& id) const;

  sim::SimSystem& system_;
  std::size_t index_ = 0;
  std::map<std::string, std::shared_ptr<sim::SimTCPFlow>> takenTcpFlows_;
  // Flows the proxy declined, or UDP flows, which the application cannot drive through it.
  std::map<std::string, const char*> otherProxyFlows_;
  std::map<std::string, FilterFlowRecord> filterFlows_;
};

}  // namespace scenario
