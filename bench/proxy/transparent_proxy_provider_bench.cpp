// The proxy's per-flow work: the route decision, the resolution of a flow's application (by its
// own rule, by a dot-prefix and from the process cache), the VPN-client test that every flow
// passes, and a whole new flow through admission and routing. Each lookup should cost the same
// for ten rules as for ten thousand.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/FlowKillCoordinator.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/System.h"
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
  benchmark::RegisterBenchmark("TransparentProxyProvider/handleNewFlow/vpnCached",
                               handleNewFlowCached, false);
  benchmark::RegisterBenchmark("TransparentProxyProvider/handleNewFlow/blockCached",
                               handleNewFlowCached, true);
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
