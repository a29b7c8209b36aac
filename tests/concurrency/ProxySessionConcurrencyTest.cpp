// Direct sessions on real dispatch threads: a thousand flows proxied at once, their relays
// completing on worker threads while eight threads cancel and reset them and a stop empties the
// registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/LinuxSystemWithOverrides.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "direct/ProxySession.h"
#include "direct/SessionRegistry.h"
#include "platform/Dispatch.h"
#include "platform/Network.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"
#include "support/Synchronization.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

constexpr int kSessions = 1000;
constexpr int kCancellingThreads = 8;
// Half the sessions are short and mostly finish by themselves; the others are still relaying
// when they are cancelled.
constexpr int kShortChunks = 2;
constexpr int kLongChunks = 100;
constexpr std::size_t kChunkBytes = 256;
constexpr std::size_t kMaximumSid = 1 << 16;

constexpr std::string_view kCreatedFormat =
    "Session created: sid=%ld flowHash=%ld bundleId=%{public}s totalSessions=%ld";
constexpr std::string_view kEndedFormat =
    "Session ended: sid=%ld flowHash=%ld bundleId=%{public}s remainingSessions=%ld";

platform::DispatchQueue& workers() {
  return platform::DispatchQueue::global(platform::DispatchQoS::userInitiated);
}

// Counts, per session number, the sessions created and ended, with relaxed atomics rather than a
// lock, which would order the threads and hide races from ThreadSanitizer.
class SessionLineCounter : public platform::LogSink {
 public:
  bool isEnabled(platform::LogLevel) const override { return true; }
  void write(const platform::LogRecord& record) override {
    const bool created = record.format == kCreatedFormat;
    if (!created && record.format != kEndedFormat) return;
    const auto sid = static_cast<std::size_t>(std::get<std::int64_t>(record.arguments[0]));
    if (sid >= kMaximumSid) {
      outOfRange_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    (created ? created_ : ended_)[sid].fetch_add(1, std::memory_order_relaxed);
    if (!created) endedTotal_.add();
  }

  int created(std::int64_t sid) const { return created_[sid].load(std::memory_order_relaxed); }
  int ended(std::int64_t sid) const { return ended_[sid].load(std::memory_order_relaxed); }
  int outOfRange() const { return outOfRange_.load(std::memory_order_relaxed); }
  forkgate_test::EventCount& endedTotal() { return endedTotal_; }

 private:
  std::unique_ptr<std::atomic<int>[]> created_ = std::make_unique<std::atomic<int>[]>(kMaximumSid);
  std::unique_ptr<std::atomic<int>[]> ended_ = std::make_unique<std::atomic<int>[]>(kMaximumSid);
  std::atomic<int> outOfRange_{0};
  forkgate_test::EventCount endedTotal_;
};

// An application that sends its chunks and then closes its sending side. Every
// completion runs later on a worker thread, as the system's flow machinery runs them.
class ThreadedFlow : public platform::NEAppProxyTCPFlow {
 public:
  explicit ThreadedFlow(int chunks) : chunksLeft_(chunks) {}
  const platform::NEFlowMetaData& metaData() const override { return metaData_; }
  std::shared_ptr<platform::NWEndpoint> remoteEndpoint() const override { return remote_; }
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint>,
                             Completion completion) override {
    workers().async([completion = std::move(completion)] { completion(std::nullopt); });
  }
  void readData(ReadCompletion completion) override {
    const bool more = chunksLeft_.fetch_sub(1, std::memory_order_relaxed) > 0;
    workers().async([completion = std::move(completion), more] {
      completion(more ? platform::Data(kChunkBytes, 0x41) : platform::Data{}, std::nullopt);
    });
  }
  void write(platform::Data, Completion completion) override {
    workers().async([completion = std::move(completion)] { completion(std::nullopt); });
  }
  void closeReadWithError(std::optional<platform::Error>) override {
    readCloses_.fetch_add(1, std::memory_order_relaxed);
  }
  void closeWriteWithError(std::optional<platform::Error>) override {
    writeCloses_.fetch_add(1, std::memory_order_relaxed);
  }

  int readCloses() const { return readCloses_.load(std::memory_order_relaxed); }
  int writeCloses() const { return writeCloses_.load(std::memory_order_relaxed); }

 private:
  const platform::NEFlowMetaData metaData_{"com.example.app", std::nullopt};
  const std::shared_ptr<platform::NWEndpoint> remote_ =
      platform::NWHostEndpoint::endpointWithHostname("192.0.2.10", "443");
  std::atomic<int> chunksLeft_;
  std::atomic<int> readCloses_{0};
  std::atomic<int> writeCloses_{0};
};

// An application flow whose open never completes: its session stays started, with nothing of
// its own running, until something ends it.
class NeverOpeningFlow : public ThreadedFlow {
 public:
  NeverOpeningFlow() : ThreadedFlow(0) {}
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint>, Completion) override {}
};

// A remote that is ready at once, answers with its chunks, the last one flagged complete, and
// reports a cancel through its state handler like the real one.
class ThreadedConnection : public platform::NWConnection,
                           public std::enable_shared_from_this<ThreadedConnection> {
 public:
  explicit ThreadedConnection(int chunks) : chunksLeft_(chunks) {}
  void setStateUpdateHandler(StateUpdateHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void start(platform::DispatchQueue& queue) override {
    queue.async(
        [self = shared_from_this()] { self->moveTo(platform::NWConnectionStateKind::ready); });
  }
  platform::NWConnectionState state() const override {
    std::lock_guard lock(mutex_);
    return {kind_, std::nullopt};
  }
  void cancel() override {
    cancels_.fetch_add(1, std::memory_order_relaxed);
    workers().async(
        [self = shared_from_this()] { self->moveTo(platform::NWConnectionStateKind::cancelled); });
  }
  void send(std::optional<platform::Data>, ContentContext, bool,
            SendCompletion completion) override {
    workers().async([completion = std::move(completion)] { completion(std::nullopt); });
  }
  int cancels() const { return cancels_.load(std::memory_order_relaxed); }

  void receive(std::size_t, std::size_t, ReceiveCompletion completion) override {
    const int left = chunksLeft_.fetch_sub(1, std::memory_order_relaxed);
    workers().async([completion = std::move(completion), left] {
      completion(platform::Data(kChunkBytes, 0x42), left <= 1, std::nullopt);
    });
  }

 private:
  void moveTo(platform::NWConnectionStateKind kind) {
    StateUpdateHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (kind_ == platform::NWConnectionStateKind::cancelled) return;
      kind_ = kind;
      handler = handler_;
    }
    if (handler) handler({kind, std::nullopt});
  }

  mutable std::mutex mutex_;
  StateUpdateHandler handler_;
  platform::NWConnectionStateKind kind_ = platform::NWConnectionStateKind::setup;
  std::atomic<int> chunksLeft_;
  std::atomic<int> cancels_{0};
};

// A path with one Wi-Fi interface, reported once on start; threaded connections.
class ThreadedNetworkStack : public platform::NetworkStack {
  class WifiPathMonitor : public platform::NWPathMonitor {
   public:
    void setPathUpdateHandler(PathUpdateHandler handler) override { handler_ = std::move(handler); }
    void start(platform::DispatchQueue& queue) override {
      queue.async([handler = handler_] {
        handler(platform::NWPath{{{"en0", platform::NWInterfaceType::wifi}}});
      });
    }
    void cancel() override {}

   private:
    PathUpdateHandler handler_;
  };

 public:
  std::shared_ptr<platform::NWPathMonitor> makePathMonitor() override {
    return std::make_shared<WifiPathMonitor>();
  }
  std::shared_ptr<platform::NWConnection> makeConnection(platform::NWEndpoint::Host,
                                                         platform::NWEndpoint::Port,
                                                         platform::NWParameters) override {
    const bool isShort = made_.fetch_add(1, std::memory_order_relaxed) % 2 == 0;
    auto connection = std::make_shared<ThreadedConnection>(isShort ? kShortChunks : kLongChunks);
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    return connection;
  }

  std::vector<std::shared_ptr<ThreadedConnection>> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  std::atomic<int> made_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ThreadedConnection>> connections_;
};

bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + forkgate_test::kGenerousWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A provider on threaded flows and connections whose path has its Wi-Fi interface.
class ProxySessionConcurrencyTest : public testing::Test {
 protected:
  void SetUp() override {
    provider->startPathMonitor();
    ASSERT_TRUE(waitUntil([&] { return provider->physicalInterface() != nullptr; }));
  }

  SessionRegistry& registry() { return TransparentProxyProviderTestAccess::sessions(*provider); }
  // The sessions still registered, seen without taking them out.
  std::vector<std::shared_ptr<ProxySession>> registeredSessions() {
    std::vector<std::shared_ptr<ProxySession>> sessions;
    (void)registry().takeMatching([&sessions](const SessionRegistry::Entry& entry) {
      sessions.push_back(entry.session);
      return false;
    });
    return sessions;
  }

  SessionLineCounter lines;
  ThreadedNetworkStack network;
  forkgate_test::LinuxSystemWithOverrides system{lines, {.network = &network}};
  platform::ScopedSystem installed{system};
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
};

TEST_F(ProxySessionConcurrencyTest, EverySessionEndsOnceWhateverEndsItAndTheRegistryEmpties) {
  std::vector<std::shared_ptr<ThreadedFlow>> flows;
  for (int i = 0; i < kSessions; ++i) {
    flows.push_back(std::make_shared<ThreadedFlow>(i % 2 == 0 ? kShortChunks : kLongChunks));
  }

  // The flows arrive on eight threads at once; their relays start while others still arrive.
  std::vector<std::function<void()>> arrivals;
  std::atomic<int> taken{0};
  for (int t = 0; t < kCancellingThreads; ++t) {
    arrivals.push_back([&, t] {
      for (int i = t; i < kSessions; i += kCancellingThreads) {
        if (provider->proxyTCPFlowDirect(flows[i], "com.example.app")) {
          taken.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  forkgate_test::runTogether(arrivals);
  ASSERT_EQ(taken.load(), kSessions);

  std::vector<std::shared_ptr<ProxySession>> running = registeredSessions();

  // Eight threads end them, half with cancel() and half with cancelGracefully(), each in its own
  // order, while the relays go on and a stop empties the registry and cancels what it took.
  std::vector<std::function<void()>> enders;
  for (int t = 0; t < kCancellingThreads; ++t) {
    enders.push_back([&running, t] {
      std::vector<std::shared_ptr<ProxySession>> order = running;
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (const std::shared_ptr<ProxySession>& session : order) {
        if (t % 2 == 0) {
          session->cancel();
        } else {
          session->cancelGracefully();
        }
      }
    });
  }
  enders.push_back([this] {
    for (const SessionRegistry::Entry& entry : registry().takeAll()) entry.session->cancel();
  });
  forkgate_test::runTogether(enders);
  running.clear();

  ASSERT_TRUE(lines.endedTotal().waitFor(kSessions));
  ASSERT_EQ(lines.outOfRange(), 0);
  int sessionsSeen = 0;
  for (std::size_t sid = 0; sid < kMaximumSid; ++sid) {
    if (lines.created(static_cast<std::int64_t>(sid)) == 0) continue;
    ++sessionsSeen;
    EXPECT_EQ(lines.created(static_cast<std::int64_t>(sid)), 1) << "sid " << sid;
    EXPECT_EQ(lines.ended(static_cast<std::int64_t>(sid)), 1) << "sid " << sid;
  }
  EXPECT_EQ(sessionsSeen, kSessions);
  EXPECT_EQ(registry().count(), 0u);
  for (const std::shared_ptr<ThreadedFlow>& flow : flows) {
    EXPECT_EQ(flow->readCloses(), 1);
    EXPECT_EQ(flow->writeCloses(), 1);
  }
}

// Two enders released together on each of many sessions, one with cancel() and one with
// cancelGracefully(): the test and the set of the ended state are one step, so of every pair
// exactly one runs the ending sequence. The two threads meet at a spinning barrier before each
// session, which releases them within a few nanoseconds of each other, close enough for a check
// followed by a separate set to let both through on some of the sessions.
TEST_F(ProxySessionConcurrencyTest, TwoEndersReleasedTogetherEndEachSessionOnce) {
  constexpr int kRacedSessions = 20000;
  std::vector<std::shared_ptr<NeverOpeningFlow>> flows;
  for (int i = 0; i < kRacedSessions; ++i) {
    flows.push_back(std::make_shared<NeverOpeningFlow>());
    ASSERT_TRUE(provider->proxyTCPFlowDirect(flows.back(), "com.example.app"));
  }
  std::vector<std::shared_ptr<ProxySession>> sessions = registeredSessions();
  ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kRacedSessions));

  std::atomic<int> arrivals{0};
  auto ender = [&sessions, &arrivals](void (ProxySession::*end)()) {
    return [&sessions, &arrivals, end] {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        const int released = 2 * static_cast<int>(i + 1);
        arrivals.fetch_add(1, std::memory_order_acq_rel);
        while (arrivals.load(std::memory_order_acquire) < released) {
        }
        ((*sessions[i]).*end)();
      }
    };
  };
  forkgate_test::runTogether(
      {ender(&ProxySession::cancel), ender(&ProxySession::cancelGracefully)});
  sessions.clear();

  ASSERT_TRUE(lines.endedTotal().waitFor(kRacedSessions));
  ASSERT_EQ(lines.outOfRange(), 0);
  int endedTwice = 0;
  for (std::size_t sid = 0; sid < kMaximumSid; ++sid) {
    if (lines.created(static_cast<std::int64_t>(sid)) == 0) continue;
    if (lines.ended(static_cast<std::int64_t>(sid)) != 1) ++endedTwice;
  }
  EXPECT_EQ(endedTwice, 0);
  int connectionsCancelledTwice = 0;
  for (const std::shared_ptr<ThreadedConnection>& connection : network.connections()) {
    if (connection->cancels() != 1) ++connectionsCancelledTwice;
  }
  EXPECT_EQ(connectionsCancelledTwice, 0);
  EXPECT_EQ(registry().count(), 0u);
  for (const std::shared_ptr<NeverOpeningFlow>& flow : flows) {
    EXPECT_EQ(flow->readCloses(), 1);
    EXPECT_EQ(flow->writeCloses(), 1);
  }
}

}  // namespace
}  // namespace forkgate
