#include "forkgate_linux/ProviderMessageChannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "support/PeerUsers.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::TemporaryDirectory;

using forkgate_test::kHostUid;
using forkgate_test::kOtherUid;

// An answer as a client reads it off the socket; the client side of the framing is written
// here on its own, as a host application would write it.
struct Answer {
  int kind = -1;  // -1: the connection ended (or stayed silent) before a whole answer
  std::string bytes;

  friend bool operator==(const Answer&, const Answer&) = default;
};

void PrintTo(const Answer& answer, std::ostream* out) {
  *out << "{kind " << answer.kind << ", \"" << answer.bytes << "\"}";
}

Answer data(std::string bytes) { return {0, std::move(bytes)}; }
Answer noData() { return {1, ""}; }
Answer refused(std::string reason) { return {2, std::move(reason)}; }

std::string requestFrame(const std::string& bytes) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  return frame + bytes;
}

// A blocking client whose reads give up after ten seconds.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Answer read() {
    std::string header;
    if (!readExactly(5, header)) return {};
    std::uint32_t length = 0;
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<std::uint8_t>(header[i]);
    Answer answer{static_cast<std::uint8_t>(header[0]), ""};
    if (!readExactly(length, answer.bytes)) return {};
    return answer;
  }

  // True when the channel has closed the connection (and sent nothing more).
  bool closedByPeer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  bool readExactly(std::size_t count, std::string& into) {
    into.resize(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(fd_, into.data() + got, count - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

class ProviderMessageChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory.path().empty());
    platform::setLogSink(&log);
  }
  void TearDown() override {
    channel.reset();
    platform::setLogSink(nullptr);
  }

  // Answers "none" with no data, "empty" with empty data and anything else with its echo,
  // noting whether it ran on the loop's thread.
  void open(linuxhost::ProviderMessageChannelOptions options = {}) {
    options.socketPath = path;
    platform::Expected<std::unique_ptr<linuxhost::ProviderMessageChannel>> opened =
        linuxhost::ProviderMessageChannel::open(
            loop, dispatcher.globalQueue(platform::DispatchQoS::defaultQoS),
            [] { return kHostUid; },
            [this](platform::Data request,
                   std::function<void(std::optional<platform::Data>)> answer) {
              if (loop.isLoopThread()) handledOnLoopThread = true;
              const std::string text = platform::stringFromData(request);
              if (text == "none") {
                answer(std::nullopt);
              } else if (text == "empty") {
                answer(platform::Data{});
              } else {
                answer(platform::dataFromString("echo:" + text));
                answer(platform::dataFromString("a second answer is dropped"));
              }
            },
            options);
    ASSERT_TRUE(opened) << opened.error().localizedDescription;
    channel = std::move(*opened);
  }

  std::vector<platform::LogRecord> errors() {
    std::vector<platform::LogRecord> found;
    for (const platform::LogRecord& record : log.records()) {
      if (record.level == platform::LogLevel::error) found.push_back(record);
    }
    return found;
  }

  // Runs a client as another user in a child process; the answer comes back through a pipe.
  Answer answerForClientAs(std::uint32_t uid, const std::string& request) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
      Client client(path);
      client.send(requestFrame(request));
      const Answer answer = client.read();
      const std::string report = std::to_string(answer.kind) + ":" + answer.bytes;
      (void)!::write(pipeFds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    const std::size_t colon = report.find(':');
    if (colon == std::string::npos) return {};
    return {std::stoi(report.substr(0, colon)), report.substr(colon + 1)};
  }

  TemporaryDirectory directory;
  const std::string path = directory / "run-forkgate/provider.sock";
  platform::CapturingLogSink log;
  linuxhost::EventLoop loop;
  linuxhost::ThreadDispatcher dispatcher{2};
  std::atomic<bool> handledOnLoopThread{false};
  std::unique_ptr<linuxhost::ProviderMessageChannel> channel;
};

TEST_F(ProviderMessageChannelTest, AnswersEveryRequestInOrderTellingNoDataFromEmptyData) {
  open();
  Client client(path);
  ASSERT_TRUE(client.connected());
  // Sent in one go: the channel still answers one request after the other.
  ASSERT_TRUE(client.send(requestFrame("hello") + requestFrame("none") + requestFrame("empty") +
                          requestFrame("")));
  EXPECT_EQ(client.read(), data("echo:hello"));
  EXPECT_EQ(client.read(), noData());
  EXPECT_EQ(client.read(), data(""));
  EXPECT_EQ(client.read(), data("echo:"));
  EXPECT_FALSE(handledOnLoopThread.load());
  EXPECT_TRUE(errors().empty());
}

TEST_F(ProviderMessageChannelTest, OnlyRootAndTheHostUserAreServedOthersAreRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
  ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
  open();
  EXPECT_EQ(answerForClientAs(kHostUid, "from the host user"), data("echo:from the host user"));
  EXPECT_EQ(answerForClientAs(kOtherUid, "from someone else"),
            refused("not permitted: only root and the host user may talk to the provider"));
  const std::vector<platform::LogRecord> refusals = errors();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].format,
            "Refused message channel client pid %ld uid %ld: only root and the host user may use "
            "it");
  ASSERT_EQ(refusals[0].arguments.size(), 2u);
  EXPECT_EQ(refusals[0].arguments[1], platform::LogValue(std::int64_t{kOtherUid}));
}

TEST_F(ProviderMessageChannelTest, RequestOverOneMebibyteIsRefusedAndOthersGoOn) {
  open();
  Client big(path);
  Client atTheLimit(path);
  ASSERT_TRUE(big.connected() && atTheLimit.connected());
  std::string header = requestFrame(std::string(1, 'x')).substr(0, 4);
  const std::uint32_t tooLong = 1024 * 1024 + 1;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(tooLong >> (24 - 8 * i));
  ASSERT_TRUE(big.send(header));
  EXPECT_EQ(big.read(), refused("request too large: 1048577 bytes, at most 1048576"));
  EXPECT_TRUE(big.closedByPeer());

  const std::string largest(1024 * 1024 - 5, 'y');
  ASSERT_TRUE(atTheLimit.send(requestFrame(largest)));
  EXPECT_EQ(atTheLimit.read(), data("echo:" + largest));
  const std::vector<platform::LogRecord> refusals = errors();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].format, "Refused a request of %ld bytes from pid %ld: at most %ld bytes");
  EXPECT_EQ(refusals[0].arguments,
            (std::vector<platform::LogValue>{std::int64_t{tooLong}, std::int64_t{::getpid()},
                                             std::int64_t{1024 * 1024}}));
}

TEST_F(ProviderMessageChannelTest, ClientStallingMidRequestIsRefusedWithoutHoldingUpOthers) {
  linuxhost::ProviderMessageChannelOptions options;
  options.stallTimeoutSeconds = 0.2;
  open(options);
  Client stalling(path);
  Client prompt(path);
  ASSERT_TRUE(stalling.connected() && prompt.connected());
  ASSERT_TRUE(stalling.send(requestFrame("never finished").substr(0, 7)));
  ASSERT_TRUE(prompt.send(requestFrame("meanwhile")));
  EXPECT_EQ(prompt.read(), data("echo:meanwhile"));
  EXPECT_EQ(stalling.read(), refused("request incomplete after 0.2 seconds"));
  EXPECT_TRUE(stalling.closedByPeer());

  // A client idle between requests is no stall.
  ASSERT_TRUE(prompt.send(requestFrame("later")));
  EXPECT_EQ(prompt.read(), data("echo:later"));
  const std::vector<platform::LogRecord> refusals = errors();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].format, "Refused the request of pid %ld: incomplete after %g seconds");
}

TEST_F(ProviderMessageChannelTest, SixtyFourthClientAtOnceIsRefusedAndTheOthersAreServed) {
  open();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 63; ++i) {
    clients.push_back(std::make_unique<Client>(path));
    ASSERT_TRUE(clients.back()->send(requestFrame(std::to_string(i))));
  }
  for (int i = 0; i < 63; ++i) {
    ASSERT_EQ(clients[i]->read(), data("echo:" + std::to_string(i))) << "client " << i;
  }
  Client oneTooMany(path);
  ASSERT_TRUE(oneTooMany.connected());
  EXPECT_EQ(oneTooMany.read(), refused("too many clients: 63 are served at once"));
  EXPECT_TRUE(oneTooMany.closedByPeer());
  ASSERT_TRUE(clients[10]->send(requestFrame("still served")));
  EXPECT_EQ(clients[10]->read(), data("echo:still served"));

  clients.pop_back();                                   // one leaves: the next one is let in
  ASSERT_TRUE(clients[0]->send(requestFrame("sync")));  // its leaving has been seen by now
  EXPECT_EQ(clients[0]->read(), data("echo:sync"));
  Client next(path);
  ASSERT_TRUE(next.send(requestFrame("next")));
  EXPECT_EQ(next.read(), data("echo:next"));
  const std::vector<platform::LogRecord> refusals = errors();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].format,
            "Refused message channel client pid %ld: %ld clients are served at once");
}

TEST_F(ProviderMessageChannelTest, StaleSocketIsReplacedOtherFilesAreNotAndTheSocketGoesAtTheEnd) {
  // What a run that crashed leaves: a socket file nobody listens on.
  ASSERT_EQ(::mkdir((directory / "run-forkgate").c_str(), 0755), 0);
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  open();
  {
    Client client(path);
    ASSERT_TRUE(client.send(requestFrame("again")));
    EXPECT_EQ(client.read(), data("echo:again"));
  }
  channel.reset();
  struct stat status {};
  EXPECT_NE(::lstat(path.c_str(), &status), 0);

  ASSERT_TRUE(forkgate_test::writeBytes(path, "not a socket"));
  const platform::Expected<std::unique_ptr<linuxhost::ProviderMessageChannel>> refusedOpen =
      linuxhost::ProviderMessageChannel::open(
          loop, dispatcher.globalQueue(platform::DispatchQoS::defaultQoS), [] { return 0u; },
          [](platform::Data, std::function<void(std::optional<platform::Data>)>) {},
          linuxhost::ProviderMessageChannelOptions{path});
  ASSERT_FALSE(refusedOpen);
  EXPECT_EQ(refusedOpen.error(), platform::posixError(EEXIST));
  EXPECT_EQ(forkgate_test::readBytes(path), "not a socket");
}

}  // namespace
