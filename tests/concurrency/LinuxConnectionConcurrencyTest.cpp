/*
 * Drives real loopback connections of the Linux network stack against a small echo server. Six
 * connections each queue 256 KiB and a final message, their receive handlers re-arm themselves,
 * and three threads cancel every other connection. Handlers run on a concurrent queue, so what
 * they update is atomic or an event count. The test waits for all receivers and sends to finish
 * before it compares exact counts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/LinuxNetworkStack.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "support/Synchronization.h"

namespace {

using platform::NWConnection;

// Echoes every connection it accepts on loopback until the peer finishes, each on a thread.
class EchoServer {
 public:
  explicit EchoServer(int connections) {
    // Port 0 in the zeroed address lets the kernel choose a free one, which getsockname reads
    // back. The socket is listening before the constructor returns, so clients may connect at
    // once.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(listener_, connections);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    for (int i = 0; i < connections; ++i) {
      threads_.emplace_back([this] {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        const timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::array<char, 65536> buffer;
        for (;;) {
          const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
          // Zero means the peer finished, a negative count an error or the ten-second receive
          // timeout. MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a
          // SIGPIPE that would end the test process.
          if (count <= 0 ||
              ::send(fd, buffer.data(), static_cast<std::size_t>(count), MSG_NOSIGNAL) != count) {
            break;
          }
        }
        ::close(fd);
      });
    }
  }
  // The threads use the listener, so they are joined before it is closed.
  ~EchoServer() {
    for (std::thread& thread : threads_) thread.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Connections echo data through loopback on a concurrent queue while other threads cancel some
// of them midway: every completion runs exactly once and the echoed bytes of the survivors are
// complete.
TEST(LinuxConnectionConcurrencyTest, EchoAndCancelAcrossThreads) {
  constexpr int kConnections = 6;
  constexpr int kChunks = 16;
  constexpr std::size_t kChunk = 16384;
  linuxhost::ThreadDispatcher dispatcher(4);
  const auto loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::LinuxNetworkStack stack(dispatcher, loop);
  EchoServer server(kConnections);
  platform::DispatchQueue& queue = dispatcher.globalQueue(platform::DispatchQoS::userInitiated);

  forkgate_test::EventCount sendsDone;
  // Sums all six connections, including what a cancelled one received before its cancel, so the
  // test can only demand a minimum: 3 * 16 * 16384 = 786432 bytes.
  std::atomic<std::size_t> echoedBytes{0};
  forkgate_test::EventCount finished;
  std::vector<std::shared_ptr<NWConnection>> connections;
  // Sized up front because handlers call receivers[c] from other threads while the loop is still
  // filling later slots; a growing vector would move the functions under them.
  std::vector<std::function<void()>> receivers(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    const std::shared_ptr<NWConnection> connection =
        stack.makeConnection({"127.0.0.1"}, {server.port()}, platform::NWParameters::tcp());
    connections.push_back(connection);
    connection->start(queue);
    for (int i = 0; i < kChunks; ++i) {
      connection->send(platform::Data(kChunk, static_cast<std::uint8_t>(i)),
                       NWConnection::ContentContext::defaultMessage, true,
                       [&](std::optional<platform::Error>) { sendsDone.add(); });
    }
    // Sends no bytes but ends the outgoing stream, so the server's recv returns 0, it closes, and
    // the receiver sees completion. It counts as a send too, making 17 per connection.
    connection->send(std::nullopt, NWConnection::ContentContext::finalMessage, true,
                     [&](std::optional<platform::Error>) { sendsDone.add(); });
    NWConnection* raw = connection.get();
    receivers[c] = [&, raw, c] {
      raw->receive(1, 65536,
                   [&, c](std::optional<platform::Data> content, bool isComplete,
                          std::optional<platform::Error> error) {
                     // Bytes are counted before the end is checked, since the last content may
                     // arrive together with isComplete. Ending without re-arming lets each
                     // connection add to finished just once.
                     if (content) echoedBytes += content->size();
                     if (error || isComplete || !content) {
                       finished.add();
                       return;
                     }
                     receivers[c]();
                   });
    };
    receivers[c]();
  }
  std::vector<std::thread> cancellers;
  // Picks connections 0, 2 and 4, leaving three to echo everything.
  for (int c = 0; c < kConnections; c += 2) {
    cancellers.emplace_back([&, c] { connections[c]->cancel(); });
  }
  for (std::thread& canceller : cancellers) canceller.join();
  ASSERT_TRUE(finished.waitFor(kConnections));
  for (const std::shared_ptr<NWConnection>& connection : connections) connection->cancel();
  // Every send completed, whichever way its connection ended, and nothing completed twice.
  constexpr int kSends = kConnections * (kChunks + 1);
  ASSERT_TRUE(sendsDone.waitFor(kSends));
  forkgate_test::EventCount drained;
  // A marker task sent through the same queue gives a surplus completion a chance to be counted
  // before the exact comparisons.
  queue.async([&] { drained.add(); });
  ASSERT_TRUE(drained.waitFor(1));
  EXPECT_EQ(sendsDone.count(), kSends);
  EXPECT_EQ(finished.count(), kConnections);
  // The connections nobody cancelled echoed everything.
  EXPECT_GE(echoedBytes.load(), (kConnections / 2) * kChunks * kChunk);
  loop->stop();
}

}  // namespace
