// What clients that pipeline requests and never read the answers cost the extension: 63 such
// clients (as many as are served at once) each send a number of small requests whose answers are
// 4 KiB (the size of a getActiveApps answer with 100 bundle identifiers) and read nothing back.
// Once the channel has stopped handling requests, the benchmark reports how much the process's
// resident memory grew and how many requests were handled, per number of requests sent by each
// client: memory that stays the same as the number grows is the channel holding back.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "support/DiscardingLogSink.h"
#include "support/TemporaryDirectory.h"

namespace {

constexpr int kClients = 63;
constexpr std::size_t kAnswerBytes = 4096;
// The channel counts as done once no request was handled for this long.
constexpr auto kQuiet = std::chrono::milliseconds(300);
constexpr auto kGiveUp = std::chrono::seconds(120);

long residentKibibytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string requests(std::int64_t count) {
  const std::string body = R"({"type":"getActiveApps"})";
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>(body.size() >> shift));
  }
  frame += body;
  std::string all;
  for (std::int64_t i = 0; i < count; ++i) all += frame;
  return all;
}

void BM_ClientsThatNeverReadTheirAnswers(benchmark::State& state) {
  forkgate::bench::DiscardingLogSink quiet;
  platform::setLogSink(&quiet);
  const forkgate_test::TemporaryDirectory directory;
  linuxhost::EventLoop loop;
  linuxhost::ThreadDispatcher dispatcher{2};
  std::atomic<std::int64_t> handled{0};
  linuxhost::ProviderMessageChannelOptions options;
  options.socketPath = directory / "provider.sock";
  auto channel = linuxhost::ProviderMessageChannel::open(
      loop, dispatcher.globalQueue(platform::DispatchQoS::defaultQoS), [] { return 0u; },
      [&handled](platform::Data, std::function<void(std::optional<platform::Data>)> answer) {
        handled.fetch_add(1);
        answer(platform::Data(kAnswerBytes, 'a'));
      },
      options);
  if (!channel) {
    state.SkipWithError("the channel did not open");
    return;
  }
  const std::string sent = requests(state.range(0));
  for (auto _ : state) {
    const long before = residentKibibytes();
    handled = 0;
    std::vector<int> clients;
    std::vector<std::thread> senders;
    for (int i = 0; i < kClients; ++i) clients.push_back(connectTo(options.socketPath));
    // Each sends on a thread of its own: a send blocks once the channel stops reading.
    for (const int fd : clients) {
      senders.emplace_back([fd, &sent] {
        std::size_t offset = 0;
        while (offset < sent.size()) {
          const ssize_t n = ::send(fd, sent.data() + offset, sent.size() - offset, MSG_NOSIGNAL);
          if (n <= 0) return;
          offset += static_cast<std::size_t>(n);
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::int64_t seen = -1;
    while (handled.load() != seen && std::chrono::steady_clock::now() - start < kGiveUp) {
      seen = handled.load();
      std::this_thread::sleep_for(kQuiet);
    }
    state.counters["rss_growth_MiB"] = static_cast<double>(residentKibibytes() - before) / 1024.0;
    state.counters["requests_handled"] = static_cast<double>(seen);
    for (const int fd : clients) ::shutdown(fd, SHUT_RDWR);  // ends the blocked sends
    for (std::thread& sender : senders) sender.join();
    for (const int fd : clients) ::close(fd);
  }
  channel->reset();
  platform::setLogSink(nullptr);
}

BENCHMARK(BM_ClientsThatNeverReadTheirAnswers)
    ->Arg(500)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
