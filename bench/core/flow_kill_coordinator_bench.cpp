#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/BundleIdSet.h"
#include "core/FlowKillCoordinator.h"
#include "platform/Log.h"
#include "support/DiscardingLogSink.h"

namespace {

using forkgate::bench::DiscardingLogSink;

// A helper process three levels below a monitored application: not in the set itself, it
// matches by prefix, as the filter's questions about WebKit and helper processes do.
constexpr const char* kQuestion = "com.vendor5.app.helper.networking.gpu";

void shouldMonitorFlow(benchmark::State& state) {
  DiscardingLogSink sink;
  platform::setLogSink(&sink);
  forkgate::BundleIdSet monitored;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    monitored.insert("com.vendor" + std::to_string(i) + ".app");
  }
  forkgate::FlowKillCoordinator& coordinator = forkgate::FlowKillCoordinator::shared();
  coordinator.updateMonitoredApps(std::move(monitored));
  if (!coordinator.shouldMonitorFlow(kQuestion)) state.SkipWithError("question does not match");
  for (auto _ : state) {
    benchmark::DoNotOptimize(coordinator.shouldMonitorFlow(kQuestion));
  }
  coordinator.resetState();
  platform::setLogSink(nullptr);
}

BENCHMARK(shouldMonitorFlow)
    ->Name("FlowKillCoordinator/shouldMonitorFlow")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
