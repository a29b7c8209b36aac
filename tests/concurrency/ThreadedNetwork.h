/*
 * Simulates both ends of a proxied TCP relay in memory, the application's flow and the remote
 * connection, plus the network stack that makes the connections. An operation that completes
 * queues its completion and returns, so a caller is not re-entered from inside its own call. Chunk
 * counters decide when each side stops sending, and close and cancel counters let a test check how
 * often a session ended them. The stack shares ownership of the connections it made, so they can
 * still be examined after the sessions let go.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/NEAppProxyFlow.h"
#include "platform/Network.h"
#include "support/Synchronization.h"

namespace forkgate_test {

// Size of every chunk in both directions; a flow of 100 chunks therefore sends 25,600 bytes.
inline constexpr std::size_t kThreadedChunkBytes = 256;

// Where the threaded flows and connections run their completions.
inline platform::DispatchQueue& workers() {
  return platform::DispatchQueue::global(platform::DispatchQoS::userInitiated);
}

// An application that sends its chunks and then closes its sending side. Every
// completion runs later on a worker thread, as the system's flow machinery runs them.
class ThreadedFlow : public platform::NEAppProxyTCPFlow {
 public:
  explicit ThreadedFlow(int chunks, std::string signingIdentifier = "com.example.app")
      : metaData_{std::move(signingIdentifier), std::nullopt}, chunksLeft_(chunks) {}
  const platform::NEFlowMetaData& metaData() const override { return metaData_; }
  std::shared_ptr<platform::NWEndpoint> remoteEndpoint() const override { return remote_; }
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint>,
                             Completion completion) override {
    workers().async([completion = std::move(completion)] { completion(std::nullopt); });
  }
  // The count is taken in the calling thread, so the order of calls, not of workers, decides which
  // read is the last. With 2 chunks, the reads find 2, 1 and 0: two deliver data and the third an
  // empty buffer, which marks the end. Later reads find negative counts and stay empty.
  void readData(ReadCompletion completion) override {
    const bool more = chunksLeft_.fetch_sub(1, std::memory_order_relaxed) > 0;
    workers().async([completion = std::move(completion), more] {
      completion(more ? platform::Data(kThreadedChunkBytes, 0x41) : platform::Data{}, std::nullopt);
    });
  }
  void write(platform::Data, Completion completion) override {
    workers().async([completion = std::move(completion)] { completion(std::nullopt); });
  }
  // Counts every call, repeated ones included, so a double close shows up as 2.
  void closeReadWithError(std::optional<platform::Error>) override {
    readCloses_.fetch_add(1, std::memory_order_relaxed);
  }
  void closeWriteWithError(std::optional<platform::Error>) override {
    writeCloses_.fetch_add(1, std::memory_order_relaxed);
  }

  int readCloses() const { return readCloses_.load(std::memory_order_relaxed); }
  int writeCloses() const { return writeCloses_.load(std::memory_order_relaxed); }

 private:
  const platform::NEFlowMetaData metaData_;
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
  // Drops the completion without calling it, so whatever it captured is released here.
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint>, Completion) override {}
};

// A remote that is ready at once, answers with its chunks, the last one flagged complete, and
// reports a cancel through its state handler like the real one.
class ThreadedConnection : public platform::NWConnection,
                           public std::enable_shared_from_this<ThreadedConnection> {
 public:
  explicit ThreadedConnection(int chunks) : chunksLeft_(chunks) {}
  // A handler set after a state change is not told of it; only later changes reach it.
  void setStateUpdateHandler(StateUpdateHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // The queued task holds a shared reference, so the connection must be owned by a shared_ptr and
  // outlives its caller's release until the task has run.
  void start(platform::DispatchQueue& queue) override {
    queue.async(
        [self = shared_from_this()] { self->moveTo(platform::NWConnectionStateKind::ready); });
  }
  platform::NWConnectionState state() const override {
    std::lock_guard lock(mutex_);
    return {kind_, std::nullopt};
  }
  // Counted at once, but state() keeps its old value until a worker runs the move.
  void cancel() override {
    cancels_.fetch_add(1, std::memory_order_relaxed);
    workers().async(
        [self = shared_from_this()] { self->moveTo(platform::NWConnectionStateKind::cancelled); });
  }
  void send(std::optional<platform::Data>, ContentContext, bool,
            SendCompletion completion) override {
    workers().async([completion = std::move(completion)] { completion(std::nullopt); });
  }
  // Ignores both size limits and the connection's state, so data still arrives after a cancel.
  // Unlike the flow's end, the last chunk carries data and the flag together: with 2 chunks, the
  // calls find 2 (not complete) and 1 (complete).
  void receive(std::size_t, std::size_t, ReceiveCompletion completion) override {
    const int left = chunksLeft_.fetch_sub(1, std::memory_order_relaxed);
    workers().async([completion = std::move(completion), left] {
      completion(platform::Data(kThreadedChunkBytes, 0x42), left <= 1, std::nullopt);
    });
  }
  int cancels() const { return cancels_.load(std::memory_order_relaxed); }

 private:
  void moveTo(platform::NWConnectionStateKind kind) {
    StateUpdateHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Cancelled is final: a ready still queued when the cancel ran is dropped, and a second
      // cancel does not reach the handler again.
      if (kind_ == platform::NWConnectionStateKind::cancelled) return;
      kind_ = kind;
      handler = handler_;
    }
    // Called on a copy with the mutex released, because a handler that calls state() or replaces
    // itself would otherwise deadlock. A handler replaced meanwhile can still get this one call.
    if (handler) handler({kind, std::nullopt});
  }

  // Guards handler_ and kind_; the counters are atomic and need no lock.
  mutable std::mutex mutex_;
  StateUpdateHandler handler_;
  platform::NWConnectionStateKind kind_ = platform::NWConnectionStateKind::setup;
  std::atomic<int> chunksLeft_;
  std::atomic<int> cancels_{0};
};

// A path with one Wi-Fi interface, reported once on start; threaded connections, every other one
// answering with few chunks and the rest with many.
class ThreadedNetworkStack : public platform::NetworkStack {
  class WifiPathMonitor : public platform::NWPathMonitor {
   public:
    void setPathUpdateHandler(PathUpdateHandler handler) override { handler_ = std::move(handler); }
    void start(platform::DispatchQueue& queue) override {
      // Copies the handler now, so it must be set before start. The task does not refer to the
      // monitor, which may be gone by the time it runs.
      queue.async([handler = handler_] {
        handler(platform::NWPath{{{"en0", platform::NWInterfaceType::wifi}}});
      });
    }
    void cancel() override {}

   private:
    PathUpdateHandler handler_;
  };

 public:
  ThreadedNetworkStack(int shortChunks, int longChunks)
      : shortChunks_(shortChunks), longChunks_(longChunks) {}

  std::shared_ptr<platform::NWPathMonitor> makePathMonitor() override {
    return std::make_shared<WifiPathMonitor>();
  }
  std::shared_ptr<platform::NWConnection> makeConnection(platform::NWEndpoint::Host,
                                                         platform::NWEndpoint::Port,
                                                         platform::NWParameters) override {
    // Connections numbered 0, 2, 4 and so on are short. The number is drawn before the lock is
    // taken, so under concurrent calls a position in connections_ does not tell which kind it
    // holds.
    const bool isShort = made_.fetch_add(1, std::memory_order_relaxed) % 2 == 0;
    auto connection = std::make_shared<ThreadedConnection>(isShort ? shortChunks_ : longChunks_);
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    return connection;
  }

  // Returns a copy, so the caller can walk it while other threads add connections.
  std::vector<std::shared_ptr<ThreadedConnection>> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  const int shortChunks_;
  const int longChunks_;
  std::atomic<int> made_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ThreadedConnection>> connections_;
};

}  // namespace forkgate_test
