// The proxy's per-flow lookups: the route decision, the resolution of a flow's application (by
// its own rule, by a dot-prefix and from the process cache) and the VPN-client test that every
// flow passes. Each should cost the same for ten rules as for ten thousand.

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
