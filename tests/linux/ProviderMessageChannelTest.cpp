#include "forkgate_linux/ProviderMessageChannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "support/DescriptorsExhausted.h"
#include "support/PeerUsers.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"
#include "support/sandbox/SocketIo.h"

namespace {

using forkgate_test::TemporaryDirectory;

using forkgate_test::kHostUid;
using forkgate_test::kOtherUid;

constexpr std::size_t kLargeAnswerBytes = 64 * 1024;

// A monotonic clock that moves only when told to, and counts how often it was read: the channel
// reads it whenever it has taken in bytes of an unfinished request, so a test knows when those
// bytes have arrived.
class SteppedClock : public platform::MonotonicClock {
 public:
  platform::MonotonicTime now() override {
    const platform::MonotonicTime time{seconds_.load()};
    reads_.add();
    return time;
  }
  void advance(double seconds) { seconds_ = seconds_.load() + seconds; }
  bool waitForReads(int count) { return reads_.waitFor(count); }
  int reads() { return reads_.count(); }

 private:
  std::atomic<double> seconds_{1000.0};
  forkgate_test::EventCount reads_;
};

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

// The client's side of the framing; what a forked child uses of it makes system calls only.

sockaddr_un channelAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

bool connectToChannel(int fd, const sockaddr_un& address) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// An answer's header: its kind, then the length of its bytes.
constexpr std::size_t kAnswerHeaderBytes = 5;

std::uint32_t answerLength(const char* header) {
  std::uint32_t length = 0;
  for (std::size_t i = 1; i < kAnswerHeaderBytes; ++i) {
    length = (length << 8) | static_cast<std::uint8_t>(header[i]);
  }
  return length;
}

bool readExactly(int fd, std::size_t count, std::string& into) {
  into.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, into.data() + got, count - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The next whole answer on `fd`, a socket or a pipe that a child copied one to.
Answer readAnswer(int fd) {
  std::string header;
  if (!readExactly(fd, kAnswerHeaderBytes, header)) return {};
  Answer answer{static_cast<std::uint8_t>(header[0]), ""};
  if (!readExactly(fd, answerLength(header.data()), answer.bytes)) return {};
  return answer;
}

// A blocking client whose reads give up after ten seconds.
class Client {
 public:
  // Connected to `path`; an empty path leaves it for connectTo.
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!path.empty()) connectTo(path);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool connectTo(const std::string& path) {
    connected_ = connectToChannel(fd_, channelAddress(path));
    return connected_;
  }

  bool send(const std::string& bytes) { return sandbox::writeAll(fd_, bytes); }

  Answer read() { return readAnswer(fd_); }

  // True when the channel has closed the connection (and sent nothing more).
  bool closedByPeer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A client in a forked child: connects to the channel at `address`, sends `frame` and copies the
// one answer that comes back to `out` as it came, giving up on a read after ten seconds. System
// calls only: the child of a process with threads may find a lock held forever by a thread it
// did not copy (the allocator's above all).
bool copyOneAnswer(const sockaddr_un& address, const std::string& frame, int out) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval timeout{10, 0};
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      !connectToChannel(fd, address)) {
    return false;
  }
  // A refused client may find the connection closed before its request goes; the refusal is
  // there to read all the same.
  (void)sandbox::writeAll(fd, frame);
  char header[kAnswerHeaderBytes];
  if (::recv(fd, header, sizeof header, MSG_WAITALL) != sizeof header ||
      ::write(out, header, sizeof header) != sizeof header) {
    return false;
  }
  char buffer[4096];
  for (std::size_t left = answerLength(header); left > 0;) {
    const ssize_t n = ::recv(fd, buffer, std::min(left, sizeof buffer), 0);
    if (n <= 0 || ::write(out, buffer, static_cast<std::size_t>(n)) != n) return false;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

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

  // Answers "none" with no data, "empty" with empty data, "large" with kLargeAnswerBytes and
  // anything else with its echo, noting whether it ran on the loop's thread. The peers' users are
  // what the kernel says, or peerUid when set (kNoCredentials: the kernel says nothing).
  void open(linuxhost::ProviderMessageChannelOptions options = {}) {
    options.socketPath = path;
    options.clock = clock;
    options.peerCredentials = [this](int socket) -> std::optional<linuxhost::PeerCredentials> {
      std::optional<linuxhost::PeerCredentials> peer = linuxhost::socketPeerCredentials(socket);
      const std::int64_t forced = peerUid.load();
      if (forced == kNoCredentials) return std::nullopt;
      if (peer && forced != kKernelsWord) peer->uid = static_cast<std::uint32_t>(forced);
      return peer;
    };
    platform::Expected<std::unique_ptr<linuxhost::ProviderMessageChannel>> opened =
        linuxhost::ProviderMessageChannel::open(
            loop, dispatcher.globalQueue(platform::DispatchQoS::defaultQoS),
            [] { return kHostUid; },
            [this](platform::Data request,
                   std::function<void(std::optional<platform::Data>)> answer) {
              if (loop.isLoopThread()) handledOnLoopThread = true;
              handled.add();
              const std::string text = platform::stringFromData(request);
              if (text == "large") {
                answer(platform::Data(kLargeAnswerBytes, 'a'));
              } else if (text == "none") {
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
  // Everything the child needs is made before the fork.
  Answer answerForClientAs(std::uint32_t uid, const std::string& request) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const sockaddr_un address = channelAddress(path);
    const std::string frame = requestFrame(request);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
      ::_exit(copyOneAnswer(address, frame, pipeFds[1]) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    const Answer answer = readAnswer(pipeFds[0]);
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return answer;
  }

  TemporaryDirectory directory;
  const std::string path = directory / "run-forkgate/provider.sock";
  platform::CapturingLogSink log;
  linuxhost::EventLoop loop;
  linuxhost::ThreadDispatcher dispatcher{2};
  std::atomic<bool> handledOnLoopThread{false};
  forkgate_test::EventCount handled;
  static constexpr std::int64_t kKernelsWord = -2;
  static constexpr std::int64_t kNoCredentials = -1;
  std::atomic<std::int64_t> peerUid{kKernelsWord};
  const std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  std::unique_ptr<linuxhost::ProviderMessageChannel> channel;
};

std::string lengthHeader(std::uint32_t length) {
  std::string header;
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(length >> shift));
  return header;
}

const char* const kNotPermittedLine =
    "Refused message channel client pid %ld uid %ld: only root and the host user may use it";
const char* const kUnloggedLine =
    "Message channel refusals of uid %ld not logged one by one: %ld more";
const std::string kNotPermitted =
    "not permitted: only root and the host user may talk to the provider";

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

// The kernel's word on the peer decides; a test needs no second user for it.
TEST_F(ProviderMessageChannelTest, ClientsNeitherRootNorTheHostUserAreRefusedAndNothingIsServed) {
  open();
  struct Case {
    std::int64_t uid;
    Answer expected;
    std::int64_t loggedUid;  // in the refusal's line; 0 when served
  };
  const Case cases[] = {
      {kOtherUid, refused(kNotPermitted), kOtherUid},
      {kNoCredentials, refused(kNotPermitted), -1},
      {kHostUid + 1, refused(kNotPermitted), kHostUid + 1},
      {kHostUid, data("echo:request"), 0},
      {0, data("echo:request"), 0},
  };
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    peerUid = c.uid;
    Client client(path);
    if (c.loggedUid == 0) {
      ASSERT_TRUE(client.send(requestFrame("request")));
      EXPECT_EQ(client.read(), c.expected);
      ++served;
      continue;
    }
    // Refused at once, before it sends anything.
    EXPECT_EQ(client.read(), c.expected);
    EXPECT_TRUE(client.closedByPeer());
    const std::vector<platform::LogRecord> refusals = log.take();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].format, kNotPermittedLine);
    EXPECT_EQ(refusals[0].arguments,
              (std::vector<platform::LogValue>{std::int64_t{c.loggedUid == -1 ? 0 : ::getpid()},
                                               std::int64_t{c.loggedUid}}));
    clock->advance(1.0);  // the next refusal is not one more of the same second
  }
  EXPECT_EQ(handled.count(), served);
}

TEST_F(ProviderMessageChannelTest, RequestLengthsUpToOneMebibyteAreServedLongerOnesRefused) {
  open();
  struct Case {
    std::uint32_t length;
    Answer expected;
  };
  const Case cases[] = {
      {1024 * 1024, data("echo:" + std::string(1024 * 1024, 'z'))},
      {1024 * 1024 + 1, refused("request too large: 1048577 bytes, at most 1048576")},
      {0xffffffffu, refused("request too large: 4294967295 bytes, at most 1048576")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Client client(path);
    const bool refusedLength = c.expected.kind == 2;
    // A refused length is refused on its header alone: no bytes of it need to follow.
    ASSERT_TRUE(client.send(lengthHeader(c.length) +
                            (refusedLength ? std::string() : std::string(c.length, 'z'))));
    EXPECT_EQ(client.read(), c.expected);
    const std::vector<platform::LogRecord> records = log.take();
    if (!refusedLength) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    EXPECT_TRUE(client.closedByPeer());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].format, "Refused a request of %ld bytes from pid %ld: at most %ld bytes");
    EXPECT_EQ(records[0].arguments,
              (std::vector<platform::LogValue>{std::int64_t{c.length}, std::int64_t{::getpid()},
                                               std::int64_t{1024 * 1024}}));
    clock->advance(1.0);
  }
  EXPECT_EQ(handled.count(), 1);
}

// Ten seconds after its first byte a request must be whole, however the client spaces its bytes.
TEST_F(ProviderMessageChannelTest, RequestSentSlowlyIsRefusedTenSecondsAfterItsFirstByte) {
  open();
  struct Case {
    double secondsLater;
    bool finished;  // the rest of the request comes then, or one more byte of it
    Answer expected;
  };
  const Case cases[] = {
      {9.9, true, data("echo:trickled")},
      {9.9, false, Answer{}},
      {10.0, false, refused("request incomplete after 10 seconds")},
      {10.0, true, refused("request incomplete after 10 seconds")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.secondsLater) + (c.finished ? " finished" : " one byte"));
    const std::string frame = requestFrame("trickled");
    Client client(path);
    const int reads = clock->reads();
    ASSERT_TRUE(client.send(frame.substr(0, 3)));
    ASSERT_TRUE(clock->waitForReads(reads + 1));  // the channel has those bytes
    clock->advance(c.secondsLater);
    ASSERT_TRUE(client.send(c.finished ? frame.substr(3) : frame.substr(3, 1)));
    if (c.expected.kind == -1) {
      // Still waiting for the rest: what comes next is read, and the request is served.
      ASSERT_TRUE(clock->waitForReads(reads + 2));
      ASSERT_TRUE(client.send(frame.substr(4)));
      EXPECT_EQ(client.read(), data("echo:trickled"));
      continue;
    }
    EXPECT_EQ(client.read(), c.expected);
    if (c.expected.kind == 2) {
      EXPECT_TRUE(client.closedByPeer());
    }
    clock->advance(1.0);
  }
  const std::vector<platform::LogRecord> refusals = errors();
  ASSERT_EQ(refusals.size(), 2u);
  for (const platform::LogRecord& refusal : refusals) {
    EXPECT_EQ(refusal.format, "Refused the request of pid %ld: incomplete after %g seconds");
    EXPECT_EQ(refusal.arguments, (std::vector<platform::LogValue>{std::int64_t{::getpid()}, 10.0}));
  }
  EXPECT_EQ(handled.count(), 2);
}

// Someone connecting and closing in a loop gets one line a second, and a count of the rest.
TEST_F(ProviderMessageChannelTest, RefusalsOfOneUserGetOneLineASecondAndACountOfTheRest) {
  open();
  const auto refuseOne = [this](std::int64_t uid) {
    peerUid = uid;
    Client client(path);
    EXPECT_EQ(client.read(), refused(kNotPermitted));
  };
  const auto refusal = [](std::int64_t uid) {
    return std::vector<platform::LogValue>{std::int64_t{::getpid()}, std::int64_t{uid}};
  };
  const auto unlogged = [](std::int64_t uid, std::int64_t count) {
    return std::vector<platform::LogValue>{std::int64_t{uid}, std::int64_t{count}};
  };
  for (int i = 0; i < 5; ++i) refuseOne(kOtherUid);
  refuseOne(kOtherUid + 1);  // another user has a second of their own
  clock->advance(0.5);
  refuseOne(kOtherUid);
  clock->advance(0.5);
  refuseOne(kOtherUid);
  refuseOne(kOtherUid);
  std::vector<platform::LogRecord> records = log.take();
  std::vector<std::pair<std::string, std::vector<platform::LogValue>>> lines;
  for (const platform::LogRecord& record : records)
    lines.push_back({record.format, record.arguments});
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::vector<platform::LogValue>>>{
                       {kNotPermittedLine, refusal(kOtherUid)},
                       {kNotPermittedLine, refusal(kOtherUid + 1)},
                       {kUnloggedLine, unlogged(kOtherUid, 5)},
                       {kNotPermittedLine, refusal(kOtherUid)},
                   }));

  // When the refusals stop, the count still comes, once the second is over.
  clock->advance(1.0);
  std::vector<platform::LogRecord> later;
  for (int turn = 0; turn < 300 && later.empty(); ++turn) {  // bounded: thirty seconds at most
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later = log.take();
  }
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].format, kUnloggedLine);
  EXPECT_EQ(later[0].arguments, unlogged(kOtherUid, 1));
  EXPECT_EQ(handled.count(), 0);
}

TEST_F(ProviderMessageChannelTest, ThousandClientsAtOnceLeaveSixtyThreeServedTheRestRefused) {
  open();
  constexpr int kClients = 1000;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(path));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (int i = 63; i < kClients; ++i) {
    ASSERT_EQ(clients[i]->read(), refused("too many clients: 63 are served at once")) << i;
    ASSERT_TRUE(clients[i]->closedByPeer()) << i;
  }
  for (int i = 0; i < 63; ++i) {
    ASSERT_TRUE(clients[i]->send(requestFrame(std::to_string(i))));
    ASSERT_EQ(clients[i]->read(), data("echo:" + std::to_string(i))) << i;
  }
  // The refused ones are gone: still 63 served, and one more refused.
  Client oneMore(path);
  EXPECT_EQ(oneMore.read(), refused("too many clients: 63 are served at once"));
  const std::vector<platform::LogRecord> refusals = errors();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].format,
            "Refused message channel client pid %ld: %ld clients are served at once");
  EXPECT_EQ(handled.count(), 63);
}

// A client that sends request after request and never reads: its answers are not piled up
// without end, and it gets every one of them, in order, once it reads.
TEST_F(ProviderMessageChannelTest, ClientThatDoesNotReadIsNotServedFurtherUntilItReads) {
  open();
  constexpr int kRequests = 200;
  Client client(path);
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += requestFrame("large");
  ASSERT_TRUE(client.send(requests));
  // One more answer than 1 MiB holds is queued before the channel stops reading; the socket's
  // own buffer takes a few more.
  constexpr int kQueued = 1024 * 1024 / kLargeAnswerBytes + 1;
  ASSERT_TRUE(handled.waitFor(kQueued));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room to go on, if it would
  EXPECT_LT(handled.count(), kQueued + 16);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(client.read(), data(std::string(kLargeAnswerBytes, 'a'))) << i;
  }
  EXPECT_EQ(handled.count(), kRequests);
}

int openDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count - 1;  // the iterator's own
}

// Out of descriptors, the channel neither spins nor floods the log: it rests, then serves the
// clients that waited.
TEST_F(ProviderMessageChannelTest, AcceptingRestsWhileTheProcessHasNoDescriptorLeft) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers' checks open pipes of their own, which a process without a descriptor left
  // cannot give them: they would report every call they check as a fault.
  GTEST_SKIP() << "needs descriptors the sanitizers take for themselves";
#endif
#endif
  open();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(""));
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  rlimit scarce = limits;
  scarce.rlim_cur = static_cast<rlim_t>(openDescriptors() + 1);  // room for one client
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
  for (const auto& client : clients) ASSERT_TRUE(client->connectTo(path));
  ASSERT_TRUE(clients[0]->send(requestFrame("first")));
  const Answer first = clients[0]->read();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room to spin, if it would
  const std::vector<platform::LogRecord> failures = errors();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
  EXPECT_EQ(first, data("echo:first"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].format, "Message channel could not accept a client: %{public}s");
  EXPECT_EQ(failures[0].arguments,
            std::vector<platform::LogValue>{platform::posixError(EMFILE).localizedDescription});
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(clients[i]->send(requestFrame("later")));
    EXPECT_EQ(clients[i]->read(), data("echo:later")) << i;
  }
}

// While other users' flows hold every descriptor, root and the host user still reach the
// provider: a reserve descriptor takes in one client at a time, and someone else's is refused and
// let go of at once, which frees the reserve for the next.
TEST_F(ProviderMessageChannelTest, RootIsServedWhenTheProcessHasNoDescriptorLeft) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "needs descriptors the sanitizers take for themselves";
#endif
#endif
  open();
  Client other("");
  Client root("");
  bool otherConnected = false;
  bool rootConnected = false;
  Answer otherAnswer;
  Answer rootAnswer;
  {
    const forkgate_test::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    peerUid = kOtherUid;
    otherConnected = other.connectTo(path) && other.send(requestFrame("mine"));
    otherAnswer = other.read();
    peerUid = 0;
    rootConnected = root.connectTo(path) && root.send(requestFrame("status"));
    rootAnswer = root.read();
  }
  ASSERT_TRUE(otherConnected);
  ASSERT_TRUE(rootConnected);
  EXPECT_EQ(otherAnswer, refused(kNotPermitted));
  EXPECT_EQ(rootAnswer, data("echo:status"));
}

}  // namespace
