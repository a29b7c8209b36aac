// What holding new flows in the kernel's queue costs, with a consumer that passes everything:
// the connect-to-first-byte latency of a TCP connection through a veth to an echo server in
// another namespace, without the interception and with it, and how many new flows per second
// the queue judges with none lost, with the CPU time the queue's threads spend on each (what one
// core of the queue's own can judge per second follows from it). The process runs on two cores,
// 0 and 1 unless BENCH_CORES names others.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interception/CommandRunner.h"
#include "interception/IptablesInterceptionRules.h"
#include "interception/NetfilterFlowQueue.h"
#include "support/BenchCores.h"
#include "support/CapturedLogLines.h"
#include "support/InterceptedNetwork.h"

namespace {

using forkgate_test::boundedSocket;
using forkgate_test::InterceptedNetwork;
using forkgate_test::NamespaceReturn;
using forkgate_test::Socket;
using Clock = std::chrono::steady_clock;

constexpr int kLatencySamples = 1000;
constexpr int kFlowsPerRun = 10000;
constexpr int kFlowsInFlight = 256;

// Two cores unless BENCH_CORES lists others (a taskset list, as the path bench takes it).
void pinToTwoCores() { (void)forkgate_bench::pinToCores("BENCH_CORES", "0,1"); }

// The CPU time the threads of this process but the calling one have used (the queue's reading
// and judging threads), from the kernel's scheduler statistics.
double otherThreadsCpuSeconds() {
  double nanoseconds = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double used = 0;
    if (schedstat >> used) nanoseconds += used;
  }
  return nanoseconds / 1e9;
}

// Closed with a reset, so that tens of thousands of connections leave no TIME_WAIT behind.
void closeAtOnce(Socket& socket) {
  const linger now{1, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  socket = Socket();
}

// Microseconds from connect() to the echo of one byte, or nothing when the exchange failed.
std::optional<double> connectToFirstByte(const forkgate_test::Endpoint& server) {
  Socket socket = boundedSocket(server.family, SOCK_STREAM);
  const sockaddr_storage address = server.socketAddress();
  const Clock::time_point start = Clock::now();
  char byte = 'x';
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address),
                server.socketAddressLength()) != 0 ||
      ::send(socket.fd(), &byte, 1, 0) != 1 || ::recv(socket.fd(), &byte, 1, 0) != 1) {
    return std::nullopt;
  }
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  closeAtOnce(socket);
  return micros;
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

std::optional<Percentiles> sampleLatency(const forkgate_test::Endpoint& server) {
  std::vector<double> samples;
  for (int i = 0; i < kLatencySamples; ++i) {
    const std::optional<double> sample = connectToFirstByte(server);
    if (!sample) return std::nullopt;
    samples.push_back(*sample);
  }
  std::sort(samples.begin(), samples.end());
  return Percentiles{samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// The network, entered, with the rules and a queue that passes every flow and counts them.
struct Interception {
  std::unique_ptr<InterceptedNetwork> network = InterceptedNetwork::create("bq");
  std::unique_ptr<NamespaceReturn> returnToHost;
  linuxhost::SpawnedCommandRunner runner;
  std::unique_ptr<linuxhost::IptablesInterceptionRules> rules;
  std::unique_ptr<linuxhost::NetfilterFlowQueue> queue;
  std::atomic<long> judged{0};

  bool enter() {
    if (!network) return false;
    returnToHost = std::make_unique<NamespaceReturn>();
    if (!network->client().enter()) return false;
    rules = std::make_unique<linuxhost::IptablesInterceptionRules>(runner);
    // Connections closed with a reset hand their ports on at once; without the verdict cache
    // every flow, a reused 5-tuple too, meets the handler and is counted.
    linuxhost::FlowQueueSettings settings;
    settings.verdictCacheLifetime = {};
    queue = std::make_unique<linuxhost::NetfilterFlowQueue>(settings);
    return true;
  }
  bool start() {
    return !rules->apply({.proxyTcp = true, .proxyUdp = true, .filterFlows = true}) &&
           !queue->start(
               [this](const linuxhost::HeldFlow&) {
                 judged.fetch_add(1, std::memory_order_relaxed);
                 return linuxhost::NewFlowVerdict::pass;
               },
               nullptr, {});
  }
  // The rules go first, so that nothing is queued after the queue's last read.
  void stop() {
    rules->removeAll();
    queue->stop();
  }
  ~Interception() {
    if (rules) stop();
  }
};

bool enteredOrSkipped(Interception& interception, benchmark::State& state) {
  if (interception.enter()) return true;
  state.SkipWithError("needs root and iproute2 for network namespaces");
  return false;
}

void connectToFirstByteWithAndWithoutTheQueue(benchmark::State& state) {
  pinToTwoCores();
  Interception interception;
  if (!enteredOrSkipped(interception, state)) return;
  const forkgate_test::Endpoint server = interception.network->server(AF_INET);
  for (auto _ : state) {
    const std::optional<Percentiles> bare = sampleLatency(server);
    if (!interception.start()) {
      state.SkipWithError("the interception did not start");
      return;
    }
    const std::optional<Percentiles> held = sampleLatency(server);
    interception.stop();
    if (!bare || !held) {
      state.SkipWithError("a connection failed");
      return;
    }
    state.SetIterationTime(held->p50 / 1e6);
    state.counters["bare_p50_us"] = bare->p50;
    state.counters["bare_p99_us"] = bare->p99;
    state.counters["queued_p50_us"] = held->p50;
    state.counters["queued_p99_us"] = held->p99;
    state.counters["added_p50_us"] = held->p50 - bare->p50;
    state.counters["added_p99_us"] = held->p99 - bare->p99;
  }
}

// Opens `count` connections, `kFlowsInFlight` at a time; the number that connected.
long connectMany(const forkgate_test::Endpoint& server, int count) {
  long connected = 0;
  const sockaddr_storage address = server.socketAddress();
  for (int begun = 0; begun < count;) {
    std::vector<Socket> sockets;
    std::vector<pollfd> pending;
    for (; begun < count && static_cast<int>(sockets.size()) < kFlowsInFlight; ++begun) {
      sockets.push_back(boundedSocket(server.family, SOCK_STREAM | SOCK_NONBLOCK));
      ::connect(sockets.back().fd(), reinterpret_cast<const sockaddr*>(&address),
                server.socketAddressLength());
      pending.push_back({sockets.back().fd(), POLLOUT, 0});
    }
    for (pollfd& one : pending) {
      if (::poll(&one, 1, 5000) != 1) continue;
      int error = -1;
      socklen_t length = sizeof error;
      ::getsockopt(one.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      connected += error == 0;
    }
    for (Socket& socket : sockets) closeAtOnce(socket);
  }
  return connected;
}

void newFlowsPerSecondThroughTheQueue(benchmark::State& state) {
  pinToTwoCores();
  Interception interception;
  if (!enteredOrSkipped(interception, state)) return;
  const forkgate_test::Endpoint server = interception.network->server(AF_INET);
  forkgate_test::CapturedLogLines log;
  const auto flowsPerSecond = [&](long& connected, int flows) {
    const Clock::time_point start = Clock::now();
    connected = connectMany(server, flows);
    return flows / std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    long bareConnected = 0;
    const double bare = flowsPerSecond(bareConnected, kFlowsPerRun);
    if (!interception.start()) {
      state.SkipWithError("the interception did not start");
      return;
    }
    const double cpuBefore = otherThreadsCpuSeconds();
    const long judgedBefore = interception.judged.load();
    long connected = 0;
    const double queued = flowsPerSecond(connected, kFlowsPerRun);
    const long judged = interception.judged.load() - judgedBefore;
    const double cpuPerFlow = (otherThreadsCpuSeconds() - cpuBefore) / kFlowsPerRun;
    interception.stop();
    state.counters["queue_cpu_us_per_flow"] = cpuPerFlow * 1e6;
    state.counters["flows_per_queue_core_s"] = 1 / cpuPerFlow;
    state.SetIterationTime(kFlowsPerRun / queued);
    state.counters["bare_flows_per_s"] = bare;
    state.counters["queued_flows_per_s"] = queued;
    state.counters["queued_to_bare"] = queued / bare;
    state.counters["flows_judged"] = static_cast<double>(judged);
    state.counters["flows_connected"] = static_cast<double>(connected);
    state.counters["bare_connected"] = static_cast<double>(bareConnected);
  }
  long overflows = 0;
  for (const forkgate_test::LogLine& line : log.lines()) {
    overflows += line.format == "Queue %ld overflowed: %ld packets passed without a verdict";
  }
  state.counters["overflow_lines"] = static_cast<double>(overflows);
}

BENCHMARK(connectToFirstByteWithAndWithoutTheQueue)
    ->Name("FlowQueue/connectToFirstByte")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(newFlowsPerSecondThroughTheQueue)
    ->Name("FlowQueue/newFlowsPerSecond")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
