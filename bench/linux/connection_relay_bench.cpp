// A bulk transfer from a client through a relay to a server, each in a network namespace of its
// own and in a line (client - relay - server, two veth pairs). The relay is either two
// NWConnections of the Linux back end, copying what one receives into the other with one chunk in
// flight, the same two connections joined in the kernel through their splice facet, or
// `socat -b65536`; all dial out to the client and to the server the same way and run
// pinned to one core in a child process, whose CPU time the kernel accounts. One benchmark run
// measures each in turn, and reports their throughputs, the ratio and the relay's share of
// a core per Gbit/s.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/LinuxNetworkStack.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/KernelSplice.h"
#include "support/BenchCores.h"
#include "support/NetworkNamespace.h"

namespace {

using forkgate_test::NetworkNamespace;
using Clock = std::chrono::steady_clock;

constexpr const char* kClientAddress = "10.91.0.1";
constexpr const char* kServerAddress = "10.92.0.2";
constexpr std::uint16_t kClientPort = 5001;
constexpr std::uint16_t kServerPort = 5002;
constexpr std::size_t kChunk = 65536;
constexpr std::uint64_t kTransferBytes = 1ull << 30;
// The cores, as the path bench names them: BENCH_RELAY_CORE, BENCH_CLIENT_CORE, BENCH_SERVER_CORE.
const int kRelayCore = forkgate_bench::coreFromEnvironment("BENCH_RELAY_CORE", 1);
const int kClientCore = forkgate_bench::coreFromEnvironment("BENCH_CLIENT_CORE", 2);
const int kServerCore = forkgate_bench::coreFromEnvironment("BENCH_SERVER_CORE", 3);

void pinTo(int core) { (void)forkgate_bench::pinToCore(core); }

struct Line {
  std::unique_ptr<NetworkNamespace> client = NetworkNamespace::create("bclient");
  std::unique_ptr<NetworkNamespace> relay = NetworkNamespace::create("brelay");
  std::unique_ptr<NetworkNamespace> server = NetworkNamespace::create("bserver");

  bool build() {
    if (!client || !relay || !server) return false;
    return forkgate_test::shell("ip link add fgbc0 netns " + client->name() +
                                " type veth peer name fgbr0 netns " + relay->name()) &&
           forkgate_test::shell("ip link add fgbr1 netns " + relay->name() +
                                " type veth peer name fgbs0 netns " + server->name()) &&
           client->ip("addr add 10.91.0.1/24 dev fgbc0") && client->ip("link set fgbc0 up") &&
           relay->ip("addr add 10.91.0.2/24 dev fgbr0") && relay->ip("link set fgbr0 up") &&
           relay->ip("addr add 10.92.0.1/24 dev fgbr1") && relay->ip("link set fgbr1 up") &&
           server->ip("addr add 10.92.0.2/24 dev fgbs0") && server->ip("link set fgbs0 up");
  }
};

int listenIn(const NetworkNamespace& space, const char* address, std::uint16_t port) {
  int fd = -1;
  std::thread([&] {
    if (!space.enter()) return;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

int acceptBounded(int listener) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1) return -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// The relay's two connections, not started yet, one to dial out to the client and one to the
// server, on a dispatcher and a loop of their own.
struct RelayConnections {
  linuxhost::ThreadDispatcher dispatcher;
  const std::shared_ptr<linuxhost::EventLoop> loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::LinuxNetworkStack stack{dispatcher, loop};
  platform::DispatchQueue& queue = dispatcher.globalQueue(platform::DispatchQoS::userInitiated);
  const std::shared_ptr<platform::NWConnection> fromClient =
      stack.makeConnection({kClientAddress}, {kClientPort}, platform::NWParameters::tcp());
  const std::shared_ptr<platform::NWConnection> toServer =
      stack.makeConnection({kServerAddress}, {kServerPort}, platform::NWParameters::tcp());
  std::promise<bool> finished;

  // Waits, bounded, for the relay to say whether everything went, then exits 0 if it did.
  [[noreturn]] void exitWhenFinished() {
    std::future<bool> result = finished.get_future();
    const bool ok =
        result.wait_for(std::chrono::seconds(60)) == std::future_status::ready && result.get();
    fromClient->cancel();
    toServer->cancel();
    loop->stop();
    dispatcher.shutdown();
    std::_Exit(ok ? 0 : 1);
  }
};

// The relay made of two connections: receive from the client, send to the server, then the
// next receive; the client's end becomes the server's end. Exits 0 once everything went.
[[noreturn]] void runConnectionRelay() {
  RelayConnections relay;
  platform::NWConnection& fromClient = *relay.fromClient;
  platform::NWConnection& toServer = *relay.toServer;
  fromClient.start(relay.queue);
  toServer.start(relay.queue);

  std::function<void()> relayNext;
  relayNext = [&] {
    fromClient.receive(
        1, kChunk,
        [&](std::optional<platform::Data> content, bool isComplete,
            std::optional<platform::Error> error) {
          const bool hasContent = content && !content->empty();
          if (error || (!hasContent && !isComplete)) {
            relay.finished.set_value(false);
            return;
          }
          const auto context = isComplete ? platform::NWConnection::ContentContext::finalMessage
                                          : platform::NWConnection::ContentContext::defaultMessage;
          toServer.send(hasContent ? std::move(content) : std::nullopt, context, true,
                        [&, isComplete](std::optional<platform::Error> sendError) {
                          if (sendError || isComplete) {
                            relay.finished.set_value(!sendError);
                            return;
                          }
                          relayNext();
                        });
        });
  };
  relayNext();
  relay.exitWhenFinished();
}

// The two connections joined in the kernel once both are ready; the client's end becomes the
// server's end. Exits 0 once everything went.
[[noreturn]] void runSpliceRelay() {
  RelayConnections relay;
  platform::NWConnection& fromClient = *relay.fromClient;
  platform::NWConnection& toServer = *relay.toServer;
  std::promise<void> clientReady;
  std::promise<void> serverReady;
  const auto whenReady = [](std::promise<void>& ready) {
    return [&ready](const platform::NWConnectionState& state) {
      if (state.kind == platform::NWConnectionStateKind::ready) ready.set_value();
    };
  };
  fromClient.setStateUpdateHandler(whenReady(clientReady));
  toServer.setStateUpdateHandler(whenReady(serverReady));
  fromClient.start(relay.queue);
  toServer.start(relay.queue);
  if (clientReady.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
      serverReady.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::_Exit(5);
  }

  auto* client = dynamic_cast<platform::KernelSpliceable*>(&fromClient);
  auto* server = dynamic_cast<platform::KernelSpliceable*>(&toServer);
  const std::shared_ptr<platform::KernelSplice> splice =
      client && server
          ? client->spliceWith(
                *server, relay.queue,
                {[&] {
                   toServer.send(std::nullopt, platform::NWConnection::ContentContext::finalMessage,
                                 true, [&](std::optional<platform::Error> error) {
                                   relay.finished.set_value(!error);
                                 });
                 },
                 nullptr, [&](const platform::Error&) { relay.finished.set_value(false); },
                 [&](const platform::Error&) { relay.finished.set_value(false); }})
          : nullptr;
  if (!splice) std::_Exit(6);
  relay.exitWhenFinished();  // the splice goes with the process
}

[[noreturn]] void runSocat() {
  const std::string client =
      "TCP:" + std::string(kClientAddress) + ":" + std::to_string(kClientPort);
  const std::string server =
      "TCP:" + std::string(kServerAddress) + ":" + std::to_string(kServerPort);
  ::execlp("socat", "socat", "-b65536", client.c_str(), server.c_str(), nullptr);
  std::_Exit(4);
}

struct RelayRun {
  double gbitPerSecond = 0;
  double coreSharePerGbit = 0;  // the relay's CPU time over the transfer's wall time, per Gbit/s
};

// One transfer through the relay that `relay` runs in a child, inside the relay namespace. The
// child runs on without exec, which is sound only because this process has no thread but this
// one at the fork (those of the last transfer and of listenIn are joined): a thread running
// beside it could leave a lock (the allocator's, stdio's) held forever in the child.
std::optional<RelayRun> transferThrough(const Line& line, int clientListener, int serverListener,
                                        void (*relay)()) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (!line.relay->enter()) std::_Exit(2);
    pinTo(kRelayCore);
    relay();
    std::_Exit(3);
  }

  std::uint64_t received = 0;
  Clock::duration transferTime{};
  std::thread server([&] {
    pinTo(kServerCore);
    const int fd = acceptBounded(serverListener);
    if (fd < 0) return;
    std::vector<char> buffer(kChunk);
    std::optional<Clock::time_point> first;
    for (;;) {
      const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (count <= 0) break;
      if (!first) first = Clock::now();
      received += static_cast<std::uint64_t>(count);
    }
    if (first) transferTime = Clock::now() - *first;
    ::close(fd);
  });
  std::thread client([&] {
    pinTo(kClientCore);
    const int fd = acceptBounded(clientListener);
    if (fd < 0) return;
    const std::vector<char> buffer(kChunk, 'x');
    for (std::uint64_t sent = 0; sent < kTransferBytes;) {
      const ssize_t count = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
      if (count <= 0) break;
      sent += static_cast<std::uint64_t>(count);
    }
    ::close(fd);
  });
  client.join();
  server.join();

  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(transferTime).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || received < kTransferBytes || seconds <= 0) {
    return std::nullopt;
  }
  const auto cpuSeconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  const double relayCpu = cpuSeconds(usage.ru_utime) + cpuSeconds(usage.ru_stime);
  RelayRun run;
  run.gbitPerSecond = static_cast<double>(received) * 8 / seconds / 1e9;
  run.coreSharePerGbit = relayCpu / seconds / run.gbitPerSecond;
  return run;
}

void connectionRelayAgainstSocat(benchmark::State& state) {
  if (::geteuid() != 0 || !forkgate_test::shell("command -v socat") ||
      std::thread::hardware_concurrency() <=
          static_cast<unsigned>(std::max({kRelayCore, kClientCore, kServerCore}))) {
    state.SkipWithError("needs root, socat and the cores BENCH_*_CORE name");
    return;
  }
  Line line;
  if (!line.build()) {
    state.SkipWithError("could not build the namespaces");
    return;
  }
  const int clientListener = listenIn(*line.client, kClientAddress, kClientPort);
  const int serverListener = listenIn(*line.server, kServerAddress, kServerPort);
  if (clientListener < 0 || serverListener < 0) {
    state.SkipWithError("could not listen");
    return;
  }
  for (auto _ : state) {
    const std::optional<RelayRun> ours =
        transferThrough(line, clientListener, serverListener, runConnectionRelay);
    const std::optional<RelayRun> spliced =
        transferThrough(line, clientListener, serverListener, runSpliceRelay);
    const std::optional<RelayRun> socat =
        transferThrough(line, clientListener, serverListener, runSocat);
    if (!ours || !spliced || !socat) {
      state.SkipWithError("a transfer did not complete");
      break;
    }
    state.SetIterationTime(static_cast<double>(kTransferBytes) * 8 / (ours->gbitPerSecond * 1e9));
    state.counters["connections_Gbit_per_s"] = ours->gbitPerSecond;
    state.counters["socat_Gbit_per_s"] = socat->gbitPerSecond;
    state.counters["throughput_ratio"] = ours->gbitPerSecond / socat->gbitPerSecond;
    state.counters["connections_core_pct_per_Gbit_per_s"] = 100 * ours->coreSharePerGbit;
    state.counters["spliced_Gbit_per_s"] = spliced->gbitPerSecond;
    state.counters["spliced_throughput_ratio"] = spliced->gbitPerSecond / socat->gbitPerSecond;
    state.counters["spliced_core_pct_per_Gbit_per_s"] = 100 * spliced->coreSharePerGbit;
    state.counters["socat_core_pct_per_Gbit_per_s"] = 100 * socat->coreSharePerGbit;
  }
  ::close(clientListener);
  ::close(serverListener);
}

BENCHMARK(connectionRelayAgainstSocat)
    ->Name("LinuxConnection/relay1GiBAgainstSocat")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
