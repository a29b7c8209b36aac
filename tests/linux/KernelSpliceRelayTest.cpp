// Direct sessions over the real kernel on loopback, the application's connection taken over as
// the interception hands it and the outgoing one a connection of the back end: both can be joined
// in the kernel, so the bytes move by splice, and the session must see every end, error and
// cancel as it does when it relays by hand.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "direct/ProxySession.h"
#include "forkgate_linux/LinuxSystem.h"
#include "host/LinuxAppProxyFlows.h"
#include "platform/Log.h"
#include "platform/System.h"
#include "support/ScopedCapturingLog.h"
#include "support/Synchronization.h"

namespace {

using forkgate::ProxySession;
using forkgate_test::EventCount;

constexpr std::int64_t kSid = 7;
constexpr const char* kSubsystem = "com.forkgate.test";
constexpr const char* kCategory = "direct";
constexpr std::size_t kBulkBytes = 8u << 20;

// A blocking loopback socket with bounded waits, one end of a test connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool sendAll(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    return true;
  }
  // Everything until the end of the stream, then "|EOF"; or "|ECONNRESET" and the like.
  std::string receiveToEnd() {
    std::string received;
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (count == 0) return received + "|EOF";
      if (count < 0) return received + "|" + (errno == ECONNRESET ? "ECONNRESET" : "ERROR");
      received.append(buffer.data(), static_cast<std::size_t>(count));
    }
  }
  std::string receive(std::size_t size) {
    std::string buffer(size, '\0');
    const ssize_t count = ::recv(fd_, buffer.data(), size, MSG_WAITALL);
    buffer.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return buffer;
  }
  void finishSending() { ::shutdown(fd_, SHUT_WR); }
  void reset() {
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int loopbackListener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int acceptBounded(int listener, int flags) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | flags);
}

// Bytes whose every position matters, so a lost, doubled or reordered chunk shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The pipes this process holds: a splice runs through two.
int openPipes() {
  int pipes = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(fds)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::strncmp(target, "pipe:", 5) == 0) {
      ++pipes;
    }
  }
  ::closedir(fds);
  return pipes;
}

class KernelSpliceRelayTest : public ::testing::Test {
 protected:
  // The session relaying, the application's and the remote's ends connected.
  void SetUp() override {
    const int appListener = loopbackListener();
    const int remoteListener = loopbackListener();
    ASSERT_GE(appListener, 0);
    ASSERT_GE(remoteListener, 0);
    application = std::make_unique<Peer>(connectTo(portOf(appListener)));
    const int taken = acceptBounded(appListener, SOCK_NONBLOCK);
    ::close(appListener);
    ASSERT_GE(taken, 0);

    flow = std::make_shared<linuxhost::TakenOverTcpFlow>(
        linuxhost::FlowTuple{}, platform::NEFlowMetaData{}, system.eventLoop(),
        platform::DispatchQueue::global(platform::DispatchQoS::userInitiated));
    flow->socketAccepted(taken);
    pipesBefore = openPipes();
    session = ProxySession::create(
        flow,
        system.network().makeConnection({"127.0.0.1"}, {portOf(remoteListener)},
                                        platform::NWParameters::tcp()),
        platform::Logger(kSubsystem, kCategory), "com.example.app", kSid);
    session->start([this] { completions.add(); });
    remote = std::make_unique<Peer>(acceptBounded(remoteListener, 0));
    ::close(remoteListener);
    waitForTheReadyLine();
  }

  void waitForTheReadyLine() {
    for (int turn = 0; turn < 1000 && log.recordsOf(kSubsystem, kCategory).empty(); ++turn) {
      ::usleep(10000);
    }
  }

  // The session's lines: the relay starting, and nothing else for any of these ends.
  void expectOnlyTheReadyLine() {
    const std::vector<platform::LogRecord> records = log.recordsOf(kSubsystem, kCategory);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, platform::LogLevel::debug);
    EXPECT_EQ(records[0].format, "sid=%ld Connection ready, starting relay");
    EXPECT_EQ(records[0].arguments, std::vector<platform::LogValue>{kSid});
  }

  void expectOneCompletion() {
    ASSERT_TRUE(completions.waitFor(1));
    session.reset();  // nothing late may complete it again
    flow.reset();
    EXPECT_EQ(completions.count(), 1);
  }

  linuxhost::LinuxSystem system;
  platform::ScopedSystem installed{system};
  forkgate_test::ScopedCapturingLog log;
  std::unique_ptr<Peer> application;
  std::unique_ptr<Peer> remote;
  std::shared_ptr<linuxhost::TakenOverTcpFlow> flow;
  std::shared_ptr<ProxySession> session;
  int pipesBefore = 0;
  EventCount completions;
};

struct HalfCloseCase {
  const char* name;
  bool applicationFinishesFirst;
};

class KernelSpliceHalfClose : public KernelSpliceRelayTest,
                              public ::testing::WithParamInterface<HalfCloseCase> {};

// Megabytes both ways arrive whole and in order; the side that finishes first has its end
// relayed while the other keeps sending, and the session ends once both have.
TEST_P(KernelSpliceHalfClose, CarriesBothWaysAndRelaysEachEndInOrder) {
  // Two pipes, one per direction: the bytes go through the kernel.
  for (int turn = 0; turn < 1000 && openPipes() != pipesBefore + 4; ++turn) ::usleep(10000);
  EXPECT_EQ(openPipes(), pipesBefore + 4);
  const std::string upstream = pattern(kBulkBytes, 1);
  const std::string downstream = pattern(kBulkBytes, 2);
  Peer& first = GetParam().applicationFinishesFirst ? *application : *remote;
  Peer& second = GetParam().applicationFinishesFirst ? *remote : *application;
  const std::string& firstSends = GetParam().applicationFinishesFirst ? upstream : downstream;
  const std::string& secondSends = GetParam().applicationFinishesFirst ? downstream : upstream;

  std::string secondReceived;
  std::thread secondReader([&] { secondReceived = second.receiveToEnd(); });
  ASSERT_TRUE(first.sendAll(firstSends));
  first.finishSending();
  secondReader.join();
  EXPECT_TRUE(secondReceived == firstSends + "|EOF") << "received " << secondReceived.size();

  std::string firstReceived;
  std::thread firstReader([&] { firstReceived = first.receiveToEnd(); });
  ASSERT_TRUE(second.sendAll(secondSends));
  second.finishSending();
  firstReader.join();
  EXPECT_TRUE(firstReceived == secondSends + "|EOF") << "received " << firstReceived.size();

  expectOneCompletion();
  expectOnlyTheReadyLine();
  EXPECT_EQ(openPipes(), pipesBefore);
}

INSTANTIATE_TEST_SUITE_P(EachSideFirst, KernelSpliceHalfClose,
                         ::testing::Values(HalfCloseCase{"applicationFirst", true},
                                           HalfCloseCase{"remoteFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The remote resetting ends the session at once, as on the byte path: the connection's failure
// is logged and the application sees the reset, not an end that would pass for a whole answer.
TEST_F(KernelSpliceRelayTest, AResetFromTheRemoteFailsTheConnectionAndResetsTheApplication) {
  ASSERT_TRUE(remote->sendAll("before the reset"));
  EXPECT_EQ(application->receive(16), "before the reset");
  remote->reset();
  EXPECT_EQ(application->receiveToEnd(), "|ECONNRESET");
  expectOneCompletion();
  const std::vector<platform::LogRecord> records = log.recordsOf(kSubsystem, kCategory);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].format, "sid=%ld Connection ready, starting relay");
  EXPECT_EQ(records[1].level, platform::LogLevel::error);
  EXPECT_EQ(records[1].format, "sid=%ld Connection failed: %{public}s");
  EXPECT_EQ(records[1].arguments,
            (std::vector<platform::LogValue>{
                kSid, platform::posixError(ECONNRESET).localizedDescription}));
}

// A cancel in the middle of a transfer stops the bytes and closes both ends; what the
// application had got is a prefix of what was sent.
TEST_F(KernelSpliceRelayTest, ACancelMidTransferClosesBothEnds) {
  const std::string downstream = pattern(kBulkBytes, 3);
  std::thread sender([&] { remote->sendAll(downstream); });
  const std::string head = application->receive(65536);
  EXPECT_EQ(head, downstream.substr(0, head.size()));
  session->cancel();
  const std::string rest = application->receiveToEnd();
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(rest.substr(rest.size() - 4), "|EOF");
  EXPECT_EQ(head + rest.substr(0, rest.size() - 4),
            downstream.substr(0, head.size() + rest.size() - 4));
  sender.join();  // the remote's socket was closed under it, so its send fails
  expectOneCompletion();
  expectOnlyTheReadyLine();
}

// The application closing while the answer is still coming: its end reaches the remote, the
// next answer meets the closed socket, and the session ends once.
TEST_F(KernelSpliceRelayTest, TheApplicationClosingEarlyEndsTheSessionOnce) {
  application->close();
  EXPECT_EQ(remote->receiveToEnd(), "|EOF");
  std::thread sender([&] {
    for (int chunk = 0; chunk < 64 && completions.count() == 0; ++chunk) {
      if (!remote->sendAll(pattern(65536, 4))) break;
    }
  });
  expectOneCompletion();
  sender.join();
  expectOnlyTheReadyLine();
}

}  // namespace
