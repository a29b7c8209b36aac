// A splice of two back-end sockets, started while the event loop is busy elsewhere: bytes the
// sockets already hold must move inside start() itself, on the caller's thread, and a destination
// already gone must be reported as the endpoint's failure, not end the process with SIGPIPE.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "dispatch/WatchedSocket.h"
#include "forkgate_linux/LinuxSystem.h"
#include "network/SocketSplice.h"
#include "platform/System.h"
#include "support/Synchronization.h"

namespace socket_splice_test {

using forkgate_test::EventCount;
using forkgate_test::Gate;

// A connected pair of stream sockets: `outer` plays the peer, `inner` the end that is spliced.
struct SocketPair {
  SocketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0) {
      outer = ends[0];
      inner = ends[1];
    }
  }
  ~SocketPair() {
    if (outer >= 0) ::close(outer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int outer = -1;
  int inner = -1;  // owned by the splice's WatchedSocket once handed over
};

// What has arrived at the socket right now, without waiting.
std::string receivedNow(int fd) {
  char buffer[256];
  const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

class SocketSpliceStartTest : public ::testing::Test {
 protected:
  // The loop runs a task that holds it until the test ends, so nothing the splice hands to the
  // loop can run meanwhile.
  void SetUp() override {
    ASSERT_GE(application.inner, 0);
    ASSERT_GE(remote.inner, 0);
    Gate busy;
    loop->post([&busy, this] {
      busy.open();
      (void)released.wait();
    });
    ASSERT_TRUE(busy.wait());
  }

  void TearDown() override {
    if (splice) splice->cancel();
    released.open();
  }

  void startSplice() {
    splice = linuxhost::SocketSplice::start(
        {loop, std::make_shared<linuxhost::WatchedSocket>(*loop, application.inner)},
        {loop, std::make_shared<linuxhost::WatchedSocket>(*loop, remote.inner)},
        platform::DispatchQueue::global(platform::DispatchQoS::userInitiated),
        {nullptr, nullptr, nullptr, [this](const platform::Error& error) {
           remoteError = error.code;
           remoteFailures.add();
         }});
    ASSERT_NE(splice, nullptr);
  }

  // Declared before the system, whose loop and workers use them until it is gone.
  Gate released;
  EventCount remoteFailures;
  std::optional<int> remoteError;
  linuxhost::LinuxSystem system;
  platform::ScopedSystem installed{system};
  const std::shared_ptr<linuxhost::EventLoop> loop = system.eventLoop();
  SocketPair application;
  SocketPair remote;
  std::shared_ptr<linuxhost::SocketSplice> splice;
};

struct WaitingBytes {
  const char* name;
  std::string fromApplication;
  std::string fromRemote;
};

void PrintTo(const WaitingBytes& waiting, std::ostream* out) { *out << waiting.name; }

class SocketSpliceWaitingBytes : public SocketSpliceStartTest,
                                 public ::testing::WithParamInterface<WaitingBytes> {};

TEST_P(SocketSpliceWaitingBytes, MoveBeforeTheLoopRuns) {
  const WaitingBytes& waiting = GetParam();
  if (!waiting.fromApplication.empty()) {
    ASSERT_EQ(::send(application.outer, waiting.fromApplication.data(),
                     waiting.fromApplication.size(), 0),
              static_cast<ssize_t>(waiting.fromApplication.size()));
  }
  if (!waiting.fromRemote.empty()) {
    ASSERT_EQ(::send(remote.outer, waiting.fromRemote.data(), waiting.fromRemote.size(), 0),
              static_cast<ssize_t>(waiting.fromRemote.size()));
  }
  startSplice();
  EXPECT_EQ(receivedNow(remote.outer), waiting.fromApplication);
  EXPECT_EQ(receivedNow(application.outer), waiting.fromRemote);
}

INSTANTIATE_TEST_SUITE_P(
    EitherSideOrBoth, SocketSpliceWaitingBytes,
    ::testing::Values(WaitingBytes{"theRemotesGreeting", "", "220 ready\r\n"},
                      WaitingBytes{"theApplicationsRequest", "GET / HTTP/1.1\r\n\r\n", ""},
                      WaitingBytes{"both", "EHLO client\r\n", "220 ready\r\n"}),
    [](const ::testing::TestParamInfo<WaitingBytes>& info) { return info.param.name; });

TEST_F(SocketSpliceStartTest, ADestinationAlreadyGoneIsItsEndpointsFailure) {
  ::close(std::exchange(remote.outer, -1));
  ASSERT_EQ(::send(application.outer, "request", 7, 0), 7);
  startSplice();  // the process survives the write into the closed socket
  ASSERT_TRUE(remoteFailures.waitFor(1));
  EXPECT_EQ(remoteError, EPIPE);
}

}  // namespace socket_splice_test
