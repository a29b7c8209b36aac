// Flows through both providers on the simulated OS, in the mix of bench/sim/flow-load.sh: of
// every ten flows one direct session that carries data both ways and ends, four more proxy flows
// (VPN-routed, blocked, a helper's, UDP) and five filter flows (watched with outbound data,
// blocked UDP, a blocked application's DNS, an application in no set, a flow without a token),
// the virtual clock moving 10 ms every 100 flows.
//
// As a benchmark (what the smoke run does): the time of 1,000 flows.
// As a soak run, `flow_soak_bench --soak-flows=1000000`: that many flows, the resident memory
// sampled every 10,000, printed as a table with the growth since the end of the warm-up (the
// first tenth of the run), which must stay flat: no state may grow with the number of flows.
// Each batch of 10,000 flows has a step runner of its own, so the simulated applications forget
// their flows once a batch is over, and the simulated OS forgets its finished connections and
// bundle opens: what is measured is the memory of the extension.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MachineSetup.h"
#include "ProviderClasses.h"
#include "ScenarioReader.h"
#include "StateDump.h"
#include "StepRunner.h"
#include "core/FlowKillCoordinator.h"
#include "platform/NEProvider.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace {

constexpr std::size_t kFlowsPerSample = 10'000;
constexpr std::size_t kFlowsPerBenchmarkIteration = 1'000;
constexpr std::size_t kFlowsPerAdvance = 100;
constexpr std::string_view kSoakFlag = "--soak-flows=";

constexpr const char* kMachine = R"({
  "processes": [
    {"pid": 700, "ppid": 1, "euid": 501, "path": "/Applications/Mail.app/Contents/MacOS/Mail"},
    {"pid": 710, "ppid": 1, "euid": 501, "path": "/Applications/Safari.app/Contents/MacOS/Safari"},
    {"pid": 711, "ppid": 710, "euid": 501, "path": "/usr/local/bin/fetch-helper"},
    {"pid": 720, "ppid": 1, "euid": 501,
     "path": "/Applications/Transmission.app/Contents/MacOS/Transmission"},
    {"pid": 730, "ppid": 1, "euid": 501, "path": "/Applications/Notes.app/Contents/MacOS/Notes"}],
  "bundles": {"/Applications/Mail.app": "com.apple.mail",
              "/Applications/Safari.app": "com.apple.Safari",
              "/Applications/Transmission.app": "org.m0k.transmission",
              "/Applications/Notes.app": "com.apple.Notes"},
  "interfaces": [{"name": "en0", "type": "wifi", "addresses": ["192.168.1.20"]},
                 {"name": "utun3", "type": "other", "addresses": ["10.8.0.2"]}],
  "path": ["utun3", "en0"],
  "providerConfiguration": {"rules": {"com.apple.mail": "direct", "com.apple.Safari": "vpn"},
                            "blockedApps": ["org.m0k.transmission"], "vpnFallback": "block",
                            "vpnConnected": true},
  "steps": [{"startFilter": {}}, {"startProxy": {}}]
})";

std::string hostOf(std::size_t flow) {
  return "10." + std::to_string(flow / 65536 % 256) + "." + std::to_string(flow / 256 % 256) + "." +
         std::to_string(flow % 256);
}

scenario::ProxyFlow proxyFlow(const std::string& id, const char* app, std::int32_t pid,
                              std::optional<std::string> host, const char* port) {
  scenario::ProxyFlow flow;
  flow.id = id;
  flow.signingIdentifier = app;
  flow.auditToken = scenario::TokenOfPid{pid};
  if (host) {
    flow.endpoint = scenario::HostEndpoint{std::move(*host), port};
  } else {
    flow.protocol = scenario::FlowProtocol::udp;
  }
  return flow;
}

scenario::FilterFlow filterFlow(const std::string& id, scenario::AuditTokenSpec token,
                                int socketType, std::string host, const char* port) {
  scenario::FilterFlow flow;
  flow.id = id;
  flow.auditToken = std::move(token);
  flow.socketType = socketType;
  flow.endpoint = scenario::HostEndpoint{std::move(host), port};
  return flow;
}

scenario::ConnectionState connectionReady(const std::string& id) {
  scenario::ConnectionState state;
  state.flow = id;
  state.state = platform::NWConnectionStateKind::ready;
  return state;
}

// The steps of flow number `flow`.
std::vector<scenario::Step> stepsOf(std::size_t flow) {
  const std::string id = "f" + std::to_string(flow);
  std::string host = hostOf(flow);
  switch (flow % 10) {
    case 0:
      return {proxyFlow(id, "com.apple.mail", 700, std::move(host), "993"), connectionReady(id),
              scenario::AppSend{id, 1024}, scenario::RemoteSend{id, 4096, true},
              scenario::AppClose{id}};
    case 1:
      return {proxyFlow(id, "com.apple.Safari", 710, std::move(host), "443")};
    case 2:
      return {proxyFlow(id, "org.m0k.transmission", 720, std::move(host), "6969")};
    case 3:
      return {proxyFlow(id, "io.example.fetch-helper", 711, std::move(host), "443")};
    case 4:
      return {proxyFlow(id, "com.apple.Safari", 710, std::nullopt, "")};
    case 5:
      return {filterFlow(id, scenario::TokenOfPid{710}, 1, std::move(host), "443"),
              scenario::OutboundData{id, 0, 517}};
    case 6:
      return {filterFlow(id, scenario::TokenOfPid{720}, 2, std::move(host), "6881")};
    case 7:
      return {filterFlow(id, scenario::TokenOfPid{720}, 2, "192.168.1.1", "53")};
    case 8:
      return {filterFlow(id, scenario::TokenOfPid{730}, 1, std::move(host), "443")};
    default:
      return {filterFlow(id, scenario::NoToken{}, 1, std::move(host), "80")};
  }
}

// The machine of the scenario with both providers started, every event dropped as it comes.
class SoakMachine {
 public:
  SoakMachine() {
    scenario::ReadResult read = scenario::readScenario(kMachine);
    if (!read.isValid()) {
      std::fprintf(stderr, "soak machine: %s\n", read.error().c_str());
      std::abort();
    }
    scenario::setUpMachine(system_, read.scenario().machine);
    platform::declareProviderClasses(forkgate::providerClasses());
    platform::NEProvider::startSystemExtensionMode();
    settle();
    scenario::StepRunner start(system_);
    for (std::size_t i = 0; i < read.scenario().steps.size(); ++i) {
      start.run(i, read.scenario().steps[i]);
      settle();
    }
  }
  ~SoakMachine() { forkgate::FlowKillCoordinator::shared().resetState(); }

  // Runs flows [first, first + count); the applications forget them afterwards.
  void runFlows(std::size_t first, std::size_t count) {
    scenario::StepRunner steps(system_);
    for (std::size_t flow = first; flow < first + count; ++flow) {
      for (const scenario::Step& step : stepsOf(flow)) {
        steps.run(flow, step);
        settle();
      }
      if (flow % kFlowsPerAdvance == kFlowsPerAdvance - 1) {
        steps.run(flow, scenario::Advance{0.01});
        settle();
      }
    }
  }

  // The simulated OS keeps what it did for tests to look at; a long run lets go of what is over.
  void forgetFinishedWork() {
    system_.network().forgetCancelledConnections();
    system_.bundles().forgetOpenedPaths();
  }

  // What the proxy holds now: its sessions and activity-log entries.
  nlohmann::json proxyState() { return scenario::stateEventFields(system_)["proxy"]; }

 private:
  void settle() {
    system_.runUntilIdle();
    (void)system_.eventLog().take();
    system_.logSink().clear();
  }

  sim::SimSystem system_;
  platform::ScopedSystem installed_{system_};
};

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

int soak(std::size_t flows) {
  const auto start = std::chrono::steady_clock::now();
  SoakMachine machine;
  const std::size_t warmUp = flows / 10;
  std::optional<double> afterWarmUp;
  double highest = 0;
  std::printf("%10s %10s %12s %9s %9s\n", "flows", "RSS MB", "since warm", "sessions", "log");
  for (std::size_t done = 0; done < flows;) {
    const std::size_t count = std::min(kFlowsPerSample, flows - done);
    machine.runFlows(done, count);
    machine.forgetFinishedWork();
    done += count;
    const double rss = residentMegabytes();
    if (done >= warmUp && !afterWarmUp) afterWarmUp = rss;
    if (afterWarmUp) highest = std::max(highest, rss);
    const nlohmann::json proxy = machine.proxyState();
    std::printf("%10zu %10.1f %+12.1f %9d %9d\n", done, rss, afterWarmUp ? rss - *afterWarmUp : 0.0,
                proxy["activeSessions"].get<int>(), proxy["activityLogCount"].get<int>());
    std::fflush(stdout);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("growth after warm-up: %.1f MB (highest sample less the one at %zu flows)\n",
              afterWarmUp ? highest - *afterWarmUp : 0.0, warmUp);
  std::printf("%zu flows in %.1f s: %.0f flows per second\n", flows, elapsed.count(),
              static_cast<double>(flows) / elapsed.count());
  return 0;
}

void simulatedFlows(benchmark::State& state) {
  SoakMachine machine;
  std::size_t next = 0;
  for (auto _ : state) {
    machine.runFlows(next, kFlowsPerBenchmarkIteration);
    machine.forgetFinishedWork();
    next += kFlowsPerBenchmarkIteration;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(next));
  state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(simulatedFlows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(kSoakFlag)) {
      return soak(std::strtoull(argument.substr(kSoakFlag.size()).data(), nullptr, 10));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
