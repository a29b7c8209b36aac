// What taking a TCP connection over costs on loopback: the time from an application's connect
// to its first byte when the proxy's flow answers through the takeover listener (accept on the
// event loop, the match to the pending flow, the open and a write through the flow's socket),
// against a plain server thread that accepts and writes the same byte; and the rate at which a
// taken-over flow reads what the application sends, one read in flight.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "host/LinuxAppProxyFlows.h"
#include "host/TakeoverListener.h"

namespace {

using linuxhost::FlowAddress;
using linuxhost::FlowTuple;

// The address bytes are copied as they stand, in network order, but the port is turned to host
// order: the bytes 0x01 0xBB become 443.
FlowAddress addressOf(const sockaddr_in& in) {
  FlowAddress address;
  address.family = AF_INET;
  std::memcpy(address.bytes.data(), &in.sin_addr, sizeof in.sin_addr);
  address.port = ntohs(in.sin_port);
  return address;
}

// Stands in both the pending flow's tuple and the listener's lookup, so the two agree. No socket
// connects to it, as the clients go straight to the listener on loopback.
const FlowAddress kOriginalDestination = [] {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
  in.sin_port = htons(443);
  return addressOf(in);
}();

// Takes the port in host order. Port 0 leaves the choice to the kernel when the address is bound.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  return in;
}

// A client socket bound to a loopback port of its own, so its tuple is known before it connects.
int boundClient(FlowTuple& tuple) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // After the bind to port 0, getsockname overwrites `local` with the port the kernel chose, which
  // the tuple needs.
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  tuple = FlowTuple{IPPROTO_TCP, addressOf(local), kOriginalDestination};
  return fd;
}

// On loopback the kernel finishes the handshake from the listen backlog, so connect can return
// before anyone has called accept. The first byte is what shows that the connection was served.
bool connectTo(int fd, std::uint16_t port) {
  const sockaddr_in remote = loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

// The order of the members matters: the queue, the pending flows and the listener are built from
// the loop and the dispatcher above them, and destruction runs the other way round.
struct Takeover {
  std::shared_ptr<linuxhost::EventLoop> loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::ThreadDispatcher dispatcher{2};
  std::shared_ptr<platform::DispatchQueue> queue =
      dispatcher.makeSerialQueue("bench", platform::DispatchQoS::userInitiated);
  std::shared_ptr<linuxhost::PendingTakeovers> pending =
      std::make_shared<linuxhost::PendingTakeovers>(*loop, 30);
  // The callback ignores the descriptor and names the fixed destination, because these connections
  // were never redirected and carry no earlier destination to look up.
  std::unique_ptr<linuxhost::TakeoverListener> listener =
      linuxhost::TakeoverListener::open(*loop, pending, [](int) {
        return std::optional(kOriginalDestination);
      }).value();

  // Call it before the client connects, since the listener matches an accepted connection against
  // the flows already pending.
  std::shared_ptr<linuxhost::TakenOverTcpFlow> flowFor(const FlowTuple& tuple) {
    auto flow = std::make_shared<linuxhost::TakenOverTcpFlow>(tuple, platform::NEFlowMetaData{},
                                                              loop, *queue);
    if (!pending->add(flow, std::nullopt)) std::abort();
    return flow;
  }
};

void BM_FirstBytePlainServer(benchmark::State& state) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(server, 64);
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  std::atomic<bool> running{true};
  std::thread acceptor([&] {
    while (running) {
      const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept leads back to the test of `running`, which is how the thread ends after
      // the shutdown below.
      if (accepted < 0) continue;
      const char byte = 1;
      (void)!::send(accepted, &byte, 1, MSG_NOSIGNAL);
      ::close(accepted);
    }
  });
  for (auto _ : state) {
    FlowTuple tuple;
    const int client = boundClient(tuple);
    char byte = 0;
    // `address` holds the port in network order and connectTo wants host order, hence the ntohs.
    if (!connectTo(client, ntohs(address.sin_port)) || ::recv(client, &byte, 1, 0) != 1) {
      state.SkipWithError("no byte from the plain server");
    }
    ::close(client);
  }
  // The flag is cleared before the shutdown wakes the blocked accept, so the thread finds it
  // false. The descriptor is closed only after the join, while nobody uses it any more.
  running = false;
  ::shutdown(server, SHUT_RDWR);
  acceptor.join();
  ::close(server);
}
// Real time, because the wait for another thread's answer uses no CPU time of the benchmark
// thread.
BENCHMARK(BM_FirstBytePlainServer)->UseRealTime();

void BM_FirstByteTakenOver(benchmark::State& state) {
  Takeover takeover;
  for (auto _ : state) {
    FlowTuple tuple;
    const int client = boundClient(tuple);
    std::shared_ptr<linuxhost::TakenOverTcpFlow> flow = takeover.flowFor(tuple);
    // The open is asked for before the connect. The handler holds its own reference to the flow
    // and writes only if the open succeeded.
    flow->openWithLocalEndpoint(nullptr, [flow](std::optional<platform::Error> error) {
      if (!error) flow->write(platform::Data{1}, [](std::optional<platform::Error>) {});
    });
    char byte = 0;
    if (!connectTo(client, takeover.listener->port()) || ::recv(client, &byte, 1, 0) != 1) {
      state.SkipWithError("no byte from the taken-over flow");
    }
    flow->closeWriteWithError(std::nullopt);
    flow->closeReadWithError(std::nullopt);
    ::close(client);
  }
}
BENCHMARK(BM_FirstByteTakenOver)->UseRealTime();

// Reads until `remaining` bytes have come, one read in flight, then fulfils `done`.
void readAll(const std::shared_ptr<linuxhost::TakenOverTcpFlow>& flow, std::size_t remaining,
             std::shared_ptr<std::promise<bool>> done) {
  // The next read is issued only from this handler, which keeps one in flight, and the captured
  // copies keep the flow and the promise alive between reads.
  flow->readData([flow, remaining, done](std::optional<platform::Data> data,
                                         std::optional<platform::Error> error) {
    if (error || !data || data->empty()) {
      done->set_value(false);
      return;
    }
    // This test also keeps the subtraction below from wrapping. With 4194304 bytes remaining, a
    // chunk of 65536 leaves 4128768 for the next read.
    if (data->size() >= remaining) {
      done->set_value(true);
      return;
    }
    readAll(flow, remaining - data->size(), done);
  });
}

void BM_TakenOverFlowReads(benchmark::State& state) {
  constexpr std::size_t kBatch = 4 << 20;
  Takeover takeover;
  FlowTuple tuple;
  const int client = boundClient(tuple);
  std::shared_ptr<linuxhost::TakenOverTcpFlow> flow = takeover.flowFor(tuple);
  std::promise<void> opened;
  // Capturing `opened` by reference holds because the function waits for it before going on.
  flow->openWithLocalEndpoint(nullptr, [&](std::optional<platform::Error>) { opened.set_value(); });
  connectTo(client, takeover.listener->port());
  opened.get_future().wait();
  const std::vector<char> bytes(kBatch, 'x');
  for (auto _ : state) {
    // A promise can be fulfilled only once, so each batch gets its own.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> finished = done->get_future();
    // Reading starts before the sending: with no reader, the blocking send would stall once the
    // socket buffers were full.
    readAll(flow, kBatch, done);
    std::size_t sent = 0;
    while (sent < kBatch) {
      const ssize_t n = ::send(client, bytes.data() + sent, kBatch - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (!finished.get()) state.SkipWithError("the flow stopped reading");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  flow->closeReadWithError(std::nullopt);
  flow->closeWriteWithError(std::nullopt);
  ::close(client);
}
BENCHMARK(BM_TakenOverFlowReads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
