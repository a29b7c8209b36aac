// The activity log's file write: encoding the whole log of 500 records and replacing the file
// atomically. It runs at most about once a second while flows arrive, on the thread of the flow
// that found a second gone, so it bounds the longest wait of one flow.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "control/ActivityLogStore.h"
#include "core/FlowKillCoordinator.h"
#include "platform/Log.h"
#include "platform/System.h"
#include "sim/SimSystem.h"
#include "support/DiscardingLogSink.h"

namespace {

using forkgate::ActivityLogEntryIPC;
using forkgate::ActivityLogStore;
using forkgate::FlowKillCoordinator;

// A record as routing makes them: every optional present, an address as the destination.
ActivityLogEntryIPC routedEntry(int index) {
  const std::string bundleId = "com.vendor" + std::to_string(index % 40) + ".app";
  ActivityLogEntryIPC entry;
  entry.id = platform::randomUUID();
  entry.timestamp = platform::currentDate();
  entry.bundleId = bundleId;
  entry.appName = ActivityLogEntryIPC::appNameFor(bundleId);
  entry.routingDecision = index % 3 ? "vpn" : "direct";
  entry.actualRoute = entry.routingDecision;
  entry.sourceIp = "192.168.1.20";
  entry.destinationIp = "203.0.113." + std::to_string(index % 250);
  entry.destinationPort = 443;
  entry.protocolType = "tcp";
  entry.isVpnConnected = true;
  return entry;
}

void performActivityLogWrite(benchmark::State& state) {
  forkgate::bench::DiscardingLogSink sink;
  sim::SimSystem system;
  platform::ScopedSystem installed(system);
  platform::setLogSink(&sink);
  std::shared_ptr<ActivityLogStore> store = ActivityLogStore::create(
      FlowKillCoordinator::shared(),
      platform::Logger("io.veltrow.Forkgate.Extension", "TransparentProxy"));
  for (int i = 0; i < state.range(0); ++i) store->record(routedEntry(i));
  if (store->entries().size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("log not filled");
  }

  for (auto _ : state) store->performWrite();

  if (!system.files().exists(ActivityLogStore::filePath)) state.SkipWithError("no file written");
  FlowKillCoordinator::shared().resetState();
}

}  // namespace

BENCHMARK(performActivityLogWrite)->Name("ActivityLogStore/performActivityLogWrite")->Arg(500);

BENCHMARK_MAIN();
