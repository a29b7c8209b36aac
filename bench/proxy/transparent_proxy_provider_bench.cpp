// The proxy's per-flow work: the route decision, the resolution of a flow's application (by its
// own rule, by a dot-prefix and from the process cache), the VPN-client test that every flow
// passes, and a whole new flow through admission and routing. Each lookup should cost the same
// for ten rules as for ten thousand. Beside them, the reaction to a rules change with running
// direct sessions, and a load of the shared rules file, whose cost follows its number of rules.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FlowKillCoordinator.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/System.h"
#include "proxy/SharedRulesFile.h"
#include "proxy/TransparentProxyProvider.h"
#include "sim/SimSystem.h"
#include "support/DiscardingLogSink.h"

namespace {

using forkgate::TransparentProxyProvider;

using forkgate::bench::DiscardingLogSink;

constexpr std::int32_t kRoutedAppPid = 100;
constexpr std::int32_t kToolPid = 120;

// A simulated machine with a provider holding `ruleCount` rules "com.vendor<i>.app", one routed
// application (com.vendor5.app) and a command-line tool it started.
class ProxyBench {
 public:
  explicit ProxyBench(std::int64_t ruleCount) {
    platform::setLogSink(&sink_);
    platform::PlistDictionary rules;
    for (std::int64_t i = 0; i < ruleCount; ++i) {
      rules.emplace("com.vendor" + std::to_string(i) + ".app", i % 2 ? "vpn" : "direct");
    }
    system_.extensionHost().attachProxy(provider_);
    system_.extensionHost().proxyHost().setProviderConfiguration(
        platform::PlistDictionary{{"rules", std::move(rules)}});
    provider_->loadRoutingRules();
    system_.processes().addProcess(
        {kRoutedAppPid, 1, 501, "/Applications/Vendor5.app/Contents/MacOS/Vendor5"});
    system_.processes().addProcess({kToolPid, kRoutedAppPid, 501, "/usr/local/bin/tool"});
    system_.bundles().addBundle("/Applications/Vendor5.app", "com.vendor5.app");
  }
  ~ProxyBench() {
    forkgate::FlowKillCoordinator::shared().resetState();
    platform::setLogSink(nullptr);
  }

  TransparentProxyProvider& provider() { return *provider_; }
  sim::SimSystem& system() { return system_; }

 private:
  DiscardingLogSink sink_;
  sim::SimSystem system_;
  platform::ScopedSystem installed_{system_};
  std::shared_ptr<TransparentProxyProvider> provider_ = TransparentProxyProvider::create();
};

void getRoutingDecision(benchmark::State& state) {
  ProxyBench bench(state.range(0));
  // A helper without a rule of its own: the lookup goes on to its parent's rule.
  const std::string helper = "com.vendor5.app.helper";
  if (bench.provider().getRoutingDecision(helper) != "vpn") state.SkipWithError("no parent rule");
  for (auto _ : state) benchmark::DoNotOptimize(bench.provider().getRoutingDecision(helper));
}

void resolveParentBundleId(benchmark::State& state, const char* signingIdentifier,
                           std::optional<std::int32_t> pid, const char* expected) {
  ProxyBench bench(state.range(0));
  std::optional<platform::Data> token;
  if (pid) token = sim::auditTokenFor(*pid, 501);
  // The first resolution walks the process tree and fills the cache for the tool's token.
  if (bench.provider().resolveParentBundleId(signingIdentifier, token) != expected) {
    state.SkipWithError("unexpected resolution");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.provider().resolveParentBundleId(signingIdentifier, token));
  }
}

void isProtectedVpnClientMiss(benchmark::State& state) {
  ProxyBench bench(10);
  const std::string application = "com.vendor5.app.helper.networking";
  if (bench.provider().isProtectedVpnClient(application)) state.SkipWithError("protected");
  for (auto _ : state) benchmark::DoNotOptimize(bench.provider().isProtectedVpnClient(application));
}

// A TCP flow of the tool that com.vendor5.app started, its application already in the process
// cache: the common case of a flow. The application's rule is "vpn" unless `blocked`, when the
// filter has it in its blocked set too, so the proxy only declines. After the first flow's write
// the activity log waits for its delayed write, as between two writes of a busy second, so the
// flows measured do no file I/O.
void handleNewFlowCached(benchmark::State& state, bool blocked) {
  ProxyBench bench(10);
  sim::SimSystem& system = bench.system();
  system.interfaceAddresses().setInterfaces(
      {{"en0", platform::NWInterfaceType::wifi, {"192.168.1.20"}},
       {"utun3", platform::NWInterfaceType::other, {"10.8.0.2"}}});
  if (blocked) {
    system.extensionHost().proxyHost().setProviderConfiguration(
        platform::PlistDictionary{{"rules", platform::PlistDictionary{{"com.vendor5.app", "vpn"}}},
                                  {"blockedApps", platform::PlistArray{"com.vendor5.app"}}});
    bench.provider().loadRoutingRules();
    forkgate::FlowKillCoordinator::shared().updateBlockedApps({"com.vendor5.app"});
  }
  auto flow = std::make_shared<sim::SimTCPFlow>(
      platform::NEFlowMetaData{"local.tool", sim::auditTokenFor(kToolPid, 501)},
      platform::NWHostEndpoint::endpointWithHostname("203.0.113.9", "443"));
  const std::string expected = blocked ? "block" : "vpn";
  if (bench.provider().getRoutingDecision(bench.provider().resolveParentBundleId(
          "local.tool", flow->metaData().sourceAppAuditToken)) != expected) {
    state.SkipWithError("unexpected route");
  }
  if (bench.provider().handleNewFlow(flow)) state.SkipWithError("flow taken over");

  for (auto _ : state) benchmark::DoNotOptimize(bench.provider().handleNewFlow(flow));

  if (flow->record().openCount() != 0) state.SkipWithError("flow opened");
}

// A provider with `ruleCount` rules and 100 running direct sessions, and the two rules files the
// host application writes in turn: ten applications without sessions move off the direct route
// in one and back in the other, so every reload compares the whole table and either weighs every
// session for a kill or flushes declined flows. The sessions' applications stay direct.
class RulesChangeBench {
 public:
  static constexpr int kSessions = 100;
  static constexpr int kMovingApps = 10;

  explicit RulesChangeBench(std::int64_t ruleCount) {
    system_.extensionHost().attachProxy(provider_);
    platform::setLogSink(&sink_);
    files_[0] = rulesFile(ruleCount, "direct");
    files_[1] = rulesFile(ruleCount, "vpn");
    writeNext();
    provider_->loadRulesFromSharedFile();
    system_.interfaceAddresses().setInterfaces(
        {{"en0", platform::NWInterfaceType::wifi, {"192.168.1.20"}}});
    system_.network().setInitialPath(std::vector<std::string>{"en0"});
    provider_->startPathMonitor();
    system_.runUntilIdle();
    for (int i = 0; i < kSessions; ++i) {
      auto flow = std::make_shared<sim::SimTCPFlow>(
          platform::NEFlowMetaData{sessionApp(i), std::nullopt},
          platform::NWHostEndpoint::endpointWithHostname("203.0.113.7", "443"));
      if (!provider_->proxyTCPFlowDirect(flow, sessionApp(i))) ok_ = false;
      flows_.push_back(std::move(flow));
    }
    system_.runUntilIdle();
  }
  ~RulesChangeBench() {
    forkgate::FlowKillCoordinator::shared().resetState();
    platform::setLogSink(nullptr);
  }

  bool ok() const { return ok_; }
  TransparentProxyProvider& provider() { return *provider_; }
  sim::SimSystem& system() { return system_; }
  std::size_t runningSessions() {
    std::size_t running = 0;
    for (const auto& flow : flows_) running += flow->record().readCloses().empty() ? 1 : 0;
    return running;
  }

  void writeNext() {
    system_.files().writeFile("/tmp/io.veltrow.Forkgate.rules.json", files_[next_]);
    next_ = 1 - next_;
  }

 private:
  static std::string sessionApp(int i) { return "com.session" + std::to_string(i) + ".app"; }

  static std::string rulesFile(std::int64_t ruleCount, const char* movingDecision) {
    std::string json = R"({"rules": {)";
    for (std::int64_t i = 0; i < ruleCount; ++i) {
      std::string bundleId;
      std::string decision;
      if (i < kSessions) {
        bundleId = sessionApp(static_cast<int>(i));
        decision = "direct";
      } else {
        bundleId = "com.vendor" + std::to_string(i) + ".app";
        decision = i < kSessions + kMovingApps ? movingDecision : (i % 2 ? "vpn" : "block");
      }
      if (i > 0) json += ", ";
      json += "\"" + bundleId + "\": \"" + decision + "\"";
    }
    return json + R"(}, "blockedApps": ["com.blocked.app"]})";
  }

  DiscardingLogSink sink_;
  sim::SimSystem system_;
  platform::ScopedSystem installed_{system_};
  std::shared_ptr<TransparentProxyProvider> provider_ = TransparentProxyProvider::create();
  std::string files_[2];
  int next_ = 0;
  std::vector<std::shared_ptr<sim::SimTCPFlow>> flows_;
  bool ok_ = true;
};

void handleRulesChangedNotification(benchmark::State& state) {
  RulesChangeBench bench(state.range(0));
  if (!bench.ok() || bench.runningSessions() != RulesChangeBench::kSessions) {
    state.SkipWithError("the sessions did not start");
  }
  for (auto _ : state) {
    state.PauseTiming();
    bench.writeNext();
    state.ResumeTiming();
    bench.provider().handleRulesChangedNotification();
    state.PauseTiming();
    // The flush's settings answers, which the handler does not wait for.
    bench.system().runUntilIdle();
    state.ResumeTiming();
  }
  if (bench.runningSessions() != RulesChangeBench::kSessions) {
    state.SkipWithError("a reload ended a session of an application that stayed direct");
  }
}

void loadRulesFromSharedFile(benchmark::State& state) {
  ProxyBench bench(0);
  std::string file = R"({"rules":{)";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) file += ',';
    file += "\"com.vendor" + std::to_string(i) + ".app\":\"" + (i % 2 ? "vpn" : "direct") + '"';
  }
  file += R"(},"defaultAction":"vpn","blockedApps":["com.blocked.app"]})";
  if (!bench.system().files().writeFile(forkgate::sharedRulesFilePath, file)) {
    state.SkipWithError("rules file not written");
    return;
  }
  for (auto _ : state) bench.provider().loadRulesFromSharedFile();
  if (bench.provider().routingTable()->routingRules.size() !=
      static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("rules not loaded");
  }
}

void registerBenchmarks() {
  benchmark::RegisterBenchmark("TransparentProxyProvider/getRoutingDecision", getRoutingDecision)
      ->Arg(10)
      ->Arg(10000);
  benchmark::RegisterBenchmark("TransparentProxyProvider/resolveParentBundleId/direct",
                               resolveParentBundleId, "com.vendor5.app", std::nullopt,
                               "com.vendor5.app")
      ->Arg(10)
      ->Arg(10000);
  benchmark::RegisterBenchmark("TransparentProxyProvider/resolveParentBundleId/prefix",
                               resolveParentBundleId, "com.vendor5.app.helper.xpc", std::nullopt,
                               "com.vendor5.app")
      ->Arg(10)
      ->Arg(10000);
  benchmark::RegisterBenchmark("TransparentProxyProvider/resolveParentBundleId/cachedTree",
                               resolveParentBundleId, "local.tool", kToolPid, "com.vendor5.app")
      ->Arg(10)
      ->Arg(10000);
  benchmark::RegisterBenchmark("TransparentProxyProvider/isProtectedVpnClient/miss",
                               isProtectedVpnClientMiss);
  benchmark::RegisterBenchmark("TransparentProxyProvider/handleRulesChangedNotification",
                               handleRulesChangedNotification)
      ->Arg(1000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("TransparentProxyProvider/handleNewFlow/vpnCached",
                               handleNewFlowCached, false);
  benchmark::RegisterBenchmark("TransparentProxyProvider/handleNewFlow/blockCached",
                               handleNewFlowCached, true);
  benchmark::RegisterBenchmark("TransparentProxyProvider/loadRulesFromSharedFile",
                               loadRulesFromSharedFile)
      ->Arg(10000);
}

}  // namespace

int main(int argc, char** argv) {
  registerBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
