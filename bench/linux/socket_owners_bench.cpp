// The cost of finding who opened a flow's socket, as the interception asks for every new flow:
// through the BPF capture (a map lookup or two) and through the fallback (sock_diag, then the
// cached /proc walk checked against the descriptor, then the process's own /proc files), and the
// full /proc walk the fallback makes when its cache does not know a socket. Each lookup is timed
// alone; the medians and 99th percentiles are reported in microseconds. Needs root: the clients
// run in a cgroup of the benchmark's own, with the capture attached to it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "process/CgroupRoot.h"
#include "process/LinuxSocketOwners.h"
#include "process/SocketDiagnostics.h"
#include "process/SocketHolders.h"
#include "support/CgroupClient.h"
#include "support/LoopbackSockets.h"

namespace {

using Clock = std::chrono::steady_clock;
using forkgate_test::CgroupClient;
using forkgate_test::ChildCgroup;

constexpr int kFlows = 64;

linuxhost::FlowAddress loopbackAddress(std::uint16_t port) {
  linuxhost::FlowAddress address;
  address.family = AF_INET;
  address.bytes = {127, 0, 0, 1};
  address.port = port;
  return address;
}

// A client in a cgroup of its own with kFlows TCP connections and as many UDP flows open, and
// the tuples the interception would see for them.
struct OpenFlows {
  std::unique_ptr<ChildCgroup> cgroup = makeCgroup();
  forkgate_test::LoopbackServers servers;
  std::unique_ptr<CgroupClient> client;
  std::vector<linuxhost::FlowTuple> tcp;
  std::vector<linuxhost::FlowTuple> udp;

  static std::unique_ptr<ChildCgroup> makeCgroup() {
    const std::optional<std::string> root = linuxhost::cgroupV2Root();
    return root ? ChildCgroup::create(*root, "owners-bench") : nullptr;
  }

  // The capture, when there is one, must be attached to `cgroup` before.
  bool open() {
    if (!cgroup || servers.tcp < 0 || servers.udp < 0) return false;
    const std::uint16_t tcpPort = forkgate_test::localPortOf(servers.tcp);
    const std::uint16_t udpPort = forkgate_test::localPortOf(servers.udp);
    client = std::make_unique<CgroupClient>(
        cgroup->path(),
        [tcpPort, udpPort] {
          const sockaddr_in tcpServer = forkgate_test::socketAddress(INADDR_LOOPBACK, tcpPort);
          const sockaddr_in udpServer = forkgate_test::socketAddress(INADDR_LOOPBACK, udpPort);
          for (int flow = 0; flow < kFlows; ++flow) {
            const int stream = ::socket(AF_INET, SOCK_STREAM, 0);
            const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
            const char byte = 0;
            if (::connect(stream, reinterpret_cast<const sockaddr*>(&tcpServer),
                          sizeof tcpServer) != 0 ||
                ::sendto(datagram, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&udpServer),
                         sizeof udpServer) != 1) {
              return -1;
            }
          }
          return 0;
        },
        CgroupClient::Afterwards::wait);
    if (!client->act()) return false;
    for (int flow = 0; flow < kFlows; ++flow) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int accepted = ::accept(servers.tcp, reinterpret_cast<sockaddr*>(&peer), &length);
      if (accepted < 0) return false;
      ::close(accepted);  // the client's side stays as it is: only its tuple matters here
      tcp.push_back({IPPROTO_TCP, loopbackAddress(ntohs(peer.sin_port)), loopbackAddress(tcpPort)});
      char byte = 0;
      length = sizeof peer;
      if (::recvfrom(servers.udp, &byte, 1, 0, reinterpret_cast<sockaddr*>(&peer), &length) != 1) {
        return false;
      }
      udp.push_back({IPPROTO_UDP, loopbackAddress(ntohs(peer.sin_port)), loopbackAddress(udpPort)});
    }
    return true;
  }
};

// Times each call of `lookup` and reports the median and the 99th percentile.
template <class Lookup>
void timeEach(benchmark::State& state, Lookup lookup) {
  std::vector<double> micros;
  std::size_t index = 0;
  bool found = true;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    found = lookup(index++) && found;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (!found) state.SkipWithError("a lookup found no owner");
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void ownerLookup(benchmark::State& state, bool capture, int protocol) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for cgroups and BPF");
    return;
  }
  OpenFlows flows;
  if (!flows.cgroup) {
    state.SkipWithError("could not make a cgroup");
    return;
  }
  linuxhost::SocketOwnersOptions options;
  options.cgroupDirectory = flows.cgroup->path();
  options.kernelCapture = capture;
  linuxhost::LinuxSocketOwners owners(options);
  if (owners.capturing() != capture) {
    state.SkipWithError("the capture did not start");
    return;
  }
  if (!flows.open()) {
    state.SkipWithError("could not open the client's flows");
    return;
  }
  const std::vector<linuxhost::FlowTuple>& tuples = protocol == IPPROTO_TCP ? flows.tcp : flows.udp;
  timeEach(state, [&](std::size_t index) {
    std::optional<linuxhost::SocketOwner> owner = owners.ownerOf(tuples[index % tuples.size()]);
    benchmark::DoNotOptimize(owner);
    return owner.has_value();
  });
}

void BM_OwnerLookupCapturedTcp(benchmark::State& state) { ownerLookup(state, true, IPPROTO_TCP); }
void BM_OwnerLookupCapturedUdp(benchmark::State& state) { ownerLookup(state, true, IPPROTO_UDP); }
void BM_OwnerLookupFallbackTcp(benchmark::State& state) { ownerLookup(state, false, IPPROTO_TCP); }
void BM_OwnerLookupFallbackUdp(benchmark::State& state) { ownerLookup(state, false, IPPROTO_UDP); }

// What a socket the fallback's cache does not know costs: a walk of every process's descriptors.
void BM_ProcWalk(benchmark::State& state) {
  OpenFlows flows;
  if (::geteuid() != 0 || !flows.open()) {
    state.SkipWithError("needs root and the client's flows");
    return;
  }
  linuxhost::SocketDiagnostics diagnostics;
  const std::optional<linuxhost::DiagnosedSocket> socket = diagnostics.find(flows.tcp.front());
  if (!socket) {
    state.SkipWithError("sock_diag did not find the client's socket");
    return;
  }
  timeEach(state, [&](std::size_t) {
    linuxhost::SocketHolders holders;
    return holders.holderOf(socket->inode).has_value();
  });
}

BENCHMARK(BM_OwnerLookupCapturedTcp);
BENCHMARK(BM_OwnerLookupCapturedUdp);
BENCHMARK(BM_OwnerLookupFallbackTcp);
BENCHMARK(BM_OwnerLookupFallbackUdp);
BENCHMARK(BM_ProcWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
