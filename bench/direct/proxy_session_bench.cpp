// The direct relay's cost per chunk and the heap an idle session holds, on the simulated flow
// and connection, which relay in bulk: they keep only the latest chunk and record no event per
// chunk. Allocations are counted by this program's operator new; the sim's own share (its queue
// items) is measured apart by driving the same platform calls without a session, so that the
// session's own share is the difference.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "direct/ProxySession.h"
#include "platform/Data.h"
#include "platform/Log.h"
#include "platform/Network.h"
#include "platform/System.h"
#include "sim/SimSystem.h"
#include "support/DiscardingLogSink.h"

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::int64_t> liveBytes{0};

}  // namespace

void* operator new(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  allocations.fetch_add(1, std::memory_order_relaxed);
  liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(memory)),
                      std::memory_order_relaxed);
  return memory;
}

// The memory came from malloc in the operator new above, which GCC cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(memory)),
                      std::memory_order_relaxed);
  std::free(memory);
}
#pragma GCC diagnostic pop

void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace {

using forkgate::ProxySession;
using platform::Data;
using ContentContext = platform::NWConnection::ContentContext;

// A simulated OS with one application flow and one outgoing connection, logging nothing.
class RelayRig {
 public:
  explicit RelayRig(std::size_t chunkBytes) : chunk_(chunkBytes, 0x5A) {
    platform::setLogSink(&sink_);
  }
  ~RelayRig() { platform::setLogSink(&system_.logSink()); }

  // Bulk relays: a record of every byte and an event per chunk would make the sim's bookkeeping,
  // not the relay, what is measured.
  std::shared_ptr<sim::SimTCPFlow> makeFlow() {
    auto flow = std::make_shared<sim::SimTCPFlow>(
        platform::NEFlowMetaData{"com.example.app", std::nullopt},
        platform::NWHostEndpoint::endpointWithHostname("93.184.216.34", "443"));
    flow->setBulkRelay(true);
    return flow;
  }
  std::shared_ptr<sim::SimConnection> makeConnection(const sim::SimTCPFlow& flow) {
    auto connection = std::make_shared<sim::SimConnection>(
        system_.dispatcher(), system_.eventLog(), platform::NWEndpoint::Host{"93.184.216.34"},
        platform::NWEndpoint::Port{443}, platform::NWParameters::tcp(), flow.id());
    connection->setBulkRelay(true);
    return connection;
  }

  // One chunk from the application and one from the remote, relayed until nothing is left to
  // run; the event record is emptied so that it does not grow with the iterations. The chunks
  // relayed last are sent again, so that the rig copies no bytes of its own.
  void pushOneChunkEachWay(sim::SimTCPFlow& flow, sim::SimConnection& connection) {
    std::optional<Data> fromApplication = connection.takeLatestSentContent();
    Data fromRemote = flow.takeLatestWrite();
    flow.appSend(fromApplication ? std::move(*fromApplication) : chunk_);
    connection.deliverReceive(fromRemote.empty() ? chunk_ : std::move(fromRemote));
    system_.runUntilIdle();
    system_.eventLog().clear();
  }

  sim::SimSystem& system() { return system_; }

 private:
  sim::SimSystem system_;
  platform::ScopedSystem installed_{system_};
  forkgate::bench::DiscardingLogSink sink_;
  const Data chunk_;
};

// The platform calls of a relay, issued without a session: completions that capture one pointer
// and so allocate nothing of their own.
class BareRelay {
 public:
  BareRelay(sim::SimTCPFlow& flow, sim::SimConnection& connection)
      : flow_(flow), connection_(connection) {}

  void start() {
    readFromFlow();
    receiveFromConnection();
  }

 private:
  void readFromFlow() {
    flow_.readData([this](std::optional<Data> data, std::optional<platform::Error>) {
      connection_.send(std::move(data), ContentContext::defaultMessage, true,
                       [this](std::optional<platform::Error>) { readFromFlow(); });
    });
  }
  void receiveFromConnection() {
    connection_.receive(1, ProxySession::maximumReceiveLength,
                        [this](std::optional<Data> content, bool, std::optional<platform::Error>) {
                          Data bytes;
                          if (content) bytes.swap(*content);
                          flow_.write(std::move(bytes), [this](std::optional<platform::Error>) {
                            receiveFromConnection();
                          });
                        });
  }

  sim::SimTCPFlow& flow_;
  sim::SimConnection& connection_;
};

// Every chunk went through, both ways.
void checkRelayed(benchmark::State& state, const sim::SimTCPFlow& flow,
                  const sim::SimConnection& connection) {
  const auto expected = static_cast<std::size_t>(state.iterations() * state.range(0));
  if (flow.writtenByteCount() != expected || connection.sentByteCount() != expected) {
    state.SkipWithError("not every chunk was relayed");
  }
}

void reportPerChunk(benchmark::State& state, std::uint64_t allocationsBefore) {
  const double chunks = 2.0 * static_cast<double>(state.iterations());
  state.counters["time_per_chunk"] =
      benchmark::Counter(chunks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_chunk"] = benchmark::Counter(
      static_cast<double>(allocations.load(std::memory_order_relaxed) - allocationsBefore) /
      chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(chunks) * state.range(0));
}

void BM_ProxySessionRelay(benchmark::State& state) {
  RelayRig rig(static_cast<std::size_t>(state.range(0)));
  std::shared_ptr<sim::SimTCPFlow> flow = rig.makeFlow();
  std::shared_ptr<sim::SimConnection> connection = rig.makeConnection(*flow);
  std::shared_ptr<ProxySession> session = ProxySession::create(
      flow, connection, platform::Logger("io.veltrow.Forkgate.Extension", "TransparentProxy"),
      "com.example.app", 1);
  session->start([] {});
  rig.system().runUntilIdle();
  connection->setState(platform::NWConnectionStateKind::ready);
  rig.system().runUntilIdle();
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) rig.pushOneChunkEachWay(*flow, *connection);
  reportPerChunk(state, before);
  checkRelayed(state, *flow, *connection);
  if (session->isCancelled()) state.SkipWithError("the session ended during the relay");
}
BENCHMARK(BM_ProxySessionRelay)->Name("ProxySession/relay")->Arg(65536);

// The sim's own cost of the same traffic, without a session.
void BM_SimRelayWithoutSession(benchmark::State& state) {
  RelayRig rig(static_cast<std::size_t>(state.range(0)));
  std::shared_ptr<sim::SimTCPFlow> flow = rig.makeFlow();
  std::shared_ptr<sim::SimConnection> connection = rig.makeConnection(*flow);
  BareRelay relay(*flow, *connection);
  relay.start();
  rig.system().runUntilIdle();
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) rig.pushOneChunkEachWay(*flow, *connection);
  reportPerChunk(state, before);
  checkRelayed(state, *flow, *connection);
}
BENCHMARK(BM_SimRelayWithoutSession)->Name("SimRelayWithoutSession/relay")->Arg(65536);

// The heap held per idle session (relaying, nothing in flight: one read and one receive
// outstanding), with and without its simulated flow and connection.
void BM_ProxySessionIdleHeap(benchmark::State& state) {
  constexpr int kSessions = 1000;
  for (auto _ : state) {
    RelayRig rig(1);
    const std::int64_t beforeFlows = liveBytes.load(std::memory_order_relaxed);
    std::vector<std::shared_ptr<sim::SimTCPFlow>> flows;
    std::vector<std::shared_ptr<sim::SimConnection>> connections;
    flows.reserve(kSessions);
    connections.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      flows.push_back(rig.makeFlow());
      connections.push_back(rig.makeConnection(*flows.back()));
    }
    rig.system().eventLog().clear();
    std::vector<std::shared_ptr<ProxySession>> sessions;
    sessions.reserve(kSessions);
    const std::int64_t beforeSessions = liveBytes.load(std::memory_order_relaxed);
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(ProxySession::create(
          flows[i], connections[i],
          platform::Logger("io.veltrow.Forkgate.Extension", "TransparentProxy"), "com.example.app",
          i + 1));
    }
    const std::int64_t afterCreation = liveBytes.load(std::memory_order_relaxed);
    for (int i = 0; i < kSessions; ++i) sessions[i]->start([] {});
    rig.system().runUntilIdle();
    for (int i = 0; i < kSessions; ++i) {
      connections[i]->setState(platform::NWConnectionStateKind::ready);
    }
    rig.system().runUntilIdle();
    rig.system().eventLog().clear();
    const std::int64_t idle = liveBytes.load(std::memory_order_relaxed);
    state.counters["session_object_bytes"] =
        static_cast<double>(afterCreation - beforeSessions) / kSessions;
    state.counters["idle_bytes_beyond_flow_and_connection"] =
        static_cast<double>(idle - beforeSessions) / kSessions;
    state.counters["idle_bytes_with_flow_and_connection"] =
        static_cast<double>(idle - beforeFlows) / kSessions;
  }
}
BENCHMARK(BM_ProxySessionIdleHeap)->Name("ProxySession/idleHeap")->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
