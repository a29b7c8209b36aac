// The filter's per-flow and per-packet costs once a flow's token is cached: a watched flow's
// outbound batch (the path every packet of a VPN-routed application takes) and the new flow of
// an application the filter lets pass.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/FlowKillCoordinator.h"
#include "filter/FlowKillFilterProvider.h"
#include "platform/Log.h"
#include "platform/NEFilter.h"
#include "platform/System.h"
#include "sim/SimSystem.h"
#include "support/DiscardingLogSink.h"

namespace {

using forkgate::FlowKillCoordinator;
using forkgate::FlowKillFilterProvider;

using forkgate::bench::DiscardingLogSink;

constexpr std::uint32_t kUserId = 501;
const std::string kBrowser = "io.benchmark.browser";
const std::string kGame = "io.benchmark.game";
const std::string kEditor = "io.benchmark.editor";

// A simulated OS with a VPN-routed, a blocked and an unrouted application, the VPN up, and a
// provider that has already resolved the token of `pid`'s flow.
class FilterWorld {
 public:
  // The applications are registered before the flow is handled, because resolving its token needs
  // their processes and bundles. The coordinator is shared by the whole program, so it is reset
  // before this world's sets and VPN state go in.
  explicit FilterWorld(std::int32_t pid) {
    platform::setLogSink(&discard_);
    addApp(101, "Browser", kBrowser);
    addApp(102, "Game", kGame);
    addApp(103, "Editor", kEditor);
    FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
    coordinator.resetState();
    coordinator.updateMonitoredApps({kBrowser});
    coordinator.updateBlockedApps({kGame});
    coordinator.updateVpnState(true, "block");
    flow_ = std::make_shared<sim::SimFilterSocketFlow>(
        sim::auditTokenFor(pid, kUserId), platform::SOCK_STREAM_TYPE,
        platform::NWHostEndpoint::endpointWithHostname("203.0.113.10", "443"));
    // The first handling happens here, outside the timed loops, so that they measure only the
    // cached case.
    provider_->handleNewFlow(flow_);
  }
  ~FilterWorld() { FlowKillCoordinator::shared().resetState(); }

  FlowKillFilterProvider& provider() { return *provider_; }
  const std::shared_ptr<platform::NEFilterFlow>& flow() const { return flow_; }

 private:
  // The executable sits inside the bundle, so that the process leads to its identifier: "Browser"
  // runs as /Applications/Browser.app/Contents/MacOS/Browser.
  void addApp(std::int32_t pid, const std::string& name, const std::string& bundleId) {
    const std::string bundle = "/Applications/" + name + ".app";
    system_.bundles().addBundle(bundle, bundleId);
    system_.processes().addProcess({pid, 1, kUserId, bundle + "/Contents/MacOS/" + name});
  }

  // The order of these members matters: installed_ refers to system_, and provider_ is created
  // after the simulated system is in place and destroyed before it is removed.
  sim::SimSystem system_;
  platform::ScopedSystem installed_{system_};
  DiscardingLogSink discard_;
  std::shared_ptr<FlowKillFilterProvider> provider_ = std::make_shared<FlowKillFilterProvider>();
  std::shared_ptr<platform::NEFilterFlow> flow_;
};

void outboundDataOfMonitoredCachedFlow(benchmark::State& state) {
  FilterWorld world(101);
  const platform::Data batch(1400, 0x17);
  // Advances by the batch size, 0, 1400, 2800 and so on, so that each call continues the same
  // stream instead of repeating its start.
  std::uint64_t offset = 0;
  for (auto _ : state) {
    platform::NEFilterDataVerdict verdict =
        world.provider().handleOutboundData(world.flow(), offset, batch);
    benchmark::DoNotOptimize(verdict);
    offset += batch.size();
  }
  // Checked after the loop, so it adds nothing to the measured time. Another verdict would mean
  // that the loop had timed a different path, and the result is then reported as an error.
  if (world.provider().handleOutboundData(world.flow(), offset, batch).kind !=
      platform::NEFilterDataVerdict::Kind::data) {
    state.SkipWithError("the watched flow was not passed");
  }
}
BENCHMARK(outboundDataOfMonitoredCachedFlow)
    ->Name("FlowKillFilterProvider/handleOutboundData/monitoredCacheHit");

void newFlowOfUnmonitoredCachedApp(benchmark::State& state) {
  // Process 103 is the editor, which is in neither the monitored nor the blocked set.
  FilterWorld world(103);
  for (auto _ : state) {
    platform::NEFilterNewFlowVerdict verdict = world.provider().handleNewFlow(world.flow());
    benchmark::DoNotOptimize(verdict);
  }
  // Confirms that the timed path was the one that allows the flow.
  if (world.provider().handleNewFlow(world.flow()).kind !=
      platform::NEFilterNewFlowVerdict::Kind::allow) {
    state.SkipWithError("the unmonitored flow was not allowed");
  }
}
BENCHMARK(newFlowOfUnmonitoredCachedApp)->Name("FlowKillFilterProvider/handleNewFlow/unmonitored");

}  // namespace

BENCHMARK_MAIN();
