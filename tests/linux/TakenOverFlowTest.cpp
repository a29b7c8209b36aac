#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "host/LinuxAppProxyFlows.h"
#include "host/TakeoverListener.h"
#include "platform/Log.h"
#include "support/AwaitCompletion.h"
#include "support/FakeInterception.h"
#include "support/ScopedCapturingLog.h"
#include "support/Synchronization.h"

namespace {

using forkgate_test::EventCount;
using forkgate_test::ipv4Address;
using forkgate_test::Journal;
using forkgate_test::ScopedCapturingLog;
using linuxhost::TakenOverTcpFlow;

// The answer to I/O before the open or on a side already closed, to a second open, and to an open
// the bound has overtaken.
const platform::Error kNotConnected{platform::NEAppProxyErrorDomain,
                                    platform::NEAppProxyFlowErrorNotConnected,
                                    "the flow is not connected"};
// Handed to a close to make it a reset; a close given no error ends the stream in order instead.
const platform::Error kReset{platform::NEAppProxyErrorDomain,
                             platform::NEAppProxyFlowErrorPeerReset, "connection reset"};

// Where every connection of the test was going before the kernel redirected it.
const linuxhost::FlowAddress kOriginalDestination = ipv4Address("192.0.2.1", 443);

// The application's side: a blocking loopback socket with a bounded wait on every read.
class Application {
 public:
  // A receive buffer of the size given (the kernel's default when 0) keeps what the flow writes
  // beyond it in the flow's own socket until the application reads.
  explicit Application(int receiveBufferBytes = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Ten seconds: a read that finds nothing by then fails with EAGAIN and is reported as an
    // errno, so a missing byte fails the test instead of hanging it.
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Has to precede connect(), so that the small buffer limits the window offered from the
    // handshake on.
    if (receiveBufferBytes > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    // Port 0 lets the kernel pick a free port at bind(). tuple() can then name the local end
    // before any connection exists, which is what allows a flow to be registered first.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~Application() { ::close(fd_); }

  // The flow the kernel would have held for this socket's connection.
  linuxhost::FlowTuple tuple() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    // The address is already in network order, so its four bytes are copied as they stand, 127
    // first; only the port is turned to host order. The remote end is the original destination,
    // not the listener, because that is what the listener's lookup reports for the connection.
    linuxhost::FlowAddress address;
    address.family = AF_INET;
    std::memcpy(address.bytes.data(), &local.sin_addr, sizeof local.sin_addr);
    address.port = ntohs(local.sin_port);
    return linuxhost::FlowTuple{IPPROTO_TCP, address, kOriginalDestination};
  }
  // Goes straight to the listener's loopback port, which stands in for the kernel's redirect. It
  // can return before the listener has accepted, so a test that needs the accepted state must wait
  // for it.
  bool connect(std::uint16_t port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  // A partial send counts as failure, and MSG_NOSIGNAL turns a write to a closed connection into
  // false rather than SIGPIPE.
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What a read finds: the bytes, "EOF", or the errno's name for the errors a test expects.
  std::string receive(std::size_t size) {
    std::string buffer(size, '\0');
    // MSG_WAITALL gathers a text that arrives in several segments; fewer bytes come back only when
    // the stream ends, fails or times out part-way.
    const ssize_t received = ::recv(fd_, buffer.data(), size, MSG_WAITALL);
    if (received == 0) return "EOF";
    if (received < 0) return errno == ECONNRESET ? "ECONNRESET" : "errno " + std::to_string(errno);
    buffer.resize(static_cast<std::size_t>(received));
    return buffer;
  }
  // Ends only the sending half: the flow reads an end of stream while this socket can still
  // receive.
  void finishSending() { ::shutdown(fd_, SHUT_WR); }

 private:
  const int fd_;
};

class TakenOverFlowTest : public ::testing::Test {
 protected:
  void openListener(double openBoundSeconds, linuxhost::PendingTakeoversLimits limits = {}) {
    pending =
        std::make_shared<linuxhost::PendingTakeovers>(*loop, openBoundSeconds, std::move(limits));
    platform::Expected<std::unique_ptr<linuxhost::TakeoverListener>> opened =
        linuxhost::TakeoverListener::open(*loop, pending,
                                          [](int) { return std::optional(kOriginalDestination); });
    ASSERT_TRUE(opened.hasValue()) << opened.error().localizedDescription;
    listener = std::move(*opened);
  }

  std::shared_ptr<TakenOverTcpFlow> takeOver(const Application& application) {
    auto flow = std::make_shared<TakenOverTcpFlow>(application.tuple(), platform::NEFlowMetaData{},
                                                   loop, *queue);
    EXPECT_TRUE(pending->add(flow, 1000));
    return flow;
  }

  // Blocks the test's thread until the completion runs; nullopt means success, as it does for
  // write(). A test that must act between the request and its answer calls the flow directly.
  std::optional<platform::Error> open(TakenOverTcpFlow& flow) {
    return forkgate_test::awaitCompletion(
        [&](auto done) { flow.openWithLocalEndpoint(nullptr, done); });
  }
  std::optional<platform::Error> write(TakenOverTcpFlow& flow, const std::string& text) {
    return forkgate_test::awaitCompletion(
        [&](auto done) { flow.write(platform::dataFromString(text), done); });
  }
  // The bytes read as text, "EOF" for an empty read, or the error.
  std::variant<std::string, platform::Error> read(TakenOverTcpFlow& flow) {
    Journal<std::variant<std::string, platform::Error>> reads;
    EventCount done;
    flow.readData([&](std::optional<platform::Data> data, std::optional<platform::Error> error) {
      if (error) {
        reads.add(*error);
      } else {
        // Missing data without an error and empty data both count as the end of the stream.
        reads.add(data && !data->empty() ? platform::stringFromData(*data) : "EOF");
      }
      done.add();
    });
    EXPECT_TRUE(done.waitFor(1));
    // "none" matches no expected outcome, so a read that was never answered also fails the
    // caller's comparison.
    return reads.entries().empty() ? std::variant<std::string, platform::Error>("none")
                                   : reads.entries().front();
  }
  // Waits, bounded, until the flow has its connection.
  void waitForState(const TakenOverTcpFlow& flow, TakenOverTcpFlow::State state) {
    // 3000 turns of 10 ms give the flow about 30 seconds; the assertion then reports the state it
    // was left in.
    for (int turn = 0; turn < 3000 && flow.state() != state; ++turn) ::usleep(10000);
    ASSERT_EQ(flow.state(), state);
  }

  // Members are destroyed in reverse order, so the listener and the pending flows go before the
  // queue, the dispatcher and the loop they were built on.
  std::shared_ptr<linuxhost::EventLoop> loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::ThreadDispatcher dispatcher{2};
  std::shared_ptr<platform::DispatchQueue> queue =
      dispatcher.makeSerialQueue("flows", platform::DispatchQoS::userInitiated);
  std::shared_ptr<linuxhost::PendingTakeovers> pending;
  std::unique_ptr<linuxhost::TakeoverListener> listener;
};

TEST_F(TakenOverFlowTest, CarriesBytesBothWaysAndClosesEachSideCleanly) {
  openListener(30);
  Application application;
  const std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
  ASSERT_TRUE(application.connect(listener->port()));
  // No wait for the accepted state is needed: an open given too early is completed when the
  // connection arrives.
  EXPECT_EQ(open(*flow), std::nullopt);

  ASSERT_TRUE(application.send("hello"));
  EXPECT_EQ(read(*flow), (std::variant<std::string, platform::Error>("hello")));
  EXPECT_EQ(write(*flow, "world"), std::nullopt);
  EXPECT_EQ(application.receive(5), "world");

  // Closes writing alone. The application sees the end of the stream and further writes are
  // refused, yet the flow can still read.
  flow->closeWriteWithError(std::nullopt);
  EXPECT_EQ(application.receive(1), "EOF");
  EXPECT_EQ(write(*flow, "late"), kNotConnected);

  application.finishSending();
  EXPECT_EQ(read(*flow), (std::variant<std::string, platform::Error>("EOF")));
  // Having read the end of the stream does not close the flow; the proxy must close this side too.
  // Later reads then answer not connected instead of "EOF".
  flow->closeReadWithError(std::nullopt);
  waitForState(*flow, TakenOverTcpFlow::State::closed);
  EXPECT_EQ(read(*flow), (std::variant<std::string, platform::Error>(kNotConnected)));
}

// A proxy that closed both sides and lets go of the flow at once (its session ended) did not
// abandon it: what it wrote still reaches the application, followed by the end of the stream,
// even when the flow goes before the kernel took the end of the stream.
TEST_F(TakenOverFlowTest, FlowClosedOnBothSidesAndReleasedAtOnceEndsCleanly) {
  openListener(30);
  Application application(4096);
  std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
  ASSERT_TRUE(application.connect(listener->port()));
  EXPECT_EQ(open(*flow), std::nullopt);
  application.finishSending();
  // Takes the application's end of stream first, so no received bytes are left unread; Linux
  // resets a connection closed with unread data.
  EXPECT_EQ(read(*flow), (std::variant<std::string, platform::Error>("EOF")));

  const std::string last(256 * 1024, 'x');
  // Completes although the application has read nothing yet: success means the bytes were taken
  // for sending, not that they arrived. 262144 bytes far exceed the 4096 asked for as receive
  // buffer, so many are still queued when the flow goes.
  EXPECT_EQ(write(*flow, last), std::nullopt);
  const std::weak_ptr<TakenOverTcpFlow> released = flow;
  flow->closeReadWithError(std::nullopt);
  flow->closeWriteWithError(std::nullopt);
  flow.reset();
  // A completion that ran on another thread may hold the flow a moment longer.
  ASSERT_TRUE(forkgate_test::waitUntil([&] { return released.expired(); }));

  const std::string received = application.receive(last.size());
  // On a mismatch this prints at most 16 characters, enough for "ECONNRESET"; the next check
  // compares with == so that a failure does not print both long strings.
  EXPECT_EQ(received.size(), last.size()) << received.substr(0, 16);
  EXPECT_TRUE(received == last);
  EXPECT_EQ(application.receive(1), "EOF");
}

TEST_F(TakenOverFlowTest, OpenGivenBeforeTheConnectionArrivesCompletesWhenItDoes) {
  openListener(30);
  Application application;
  const std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
  Journal<std::optional<platform::Error>> answers;
  EventCount opened;
  // Calls the flow directly because the open() helper would block here, before the connection it
  // waits for is made.
  flow->openWithLocalEndpoint(nullptr, [&](std::optional<platform::Error> error) {
    answers.add(error);
    opened.add();
  });
  EXPECT_EQ(flow->state(), TakenOverTcpFlow::State::opening);
  ASSERT_TRUE(application.connect(listener->port()));
  ASSERT_TRUE(opened.waitFor(1));
  // Comparing the whole list also checks that the completion ran once.
  EXPECT_EQ(answers.entries(), std::vector<std::optional<platform::Error>>{std::nullopt});
  EXPECT_EQ(open(*flow), kNotConnected);  // a second open
}

// A flow that opened needs its bound no more: nothing of it waits on the loop for the bound's
// length, whether the proxy opened it before or after its connection arrived.
TEST_F(TakenOverFlowTest, FlowThatOpenedLeavesNoBoundWaiting) {
  openListener(30);
  for (const bool openFirst : {true, false}) {
    SCOPED_TRACE(openFirst ? "opened before its connection arrived" : "opened after");
    Application application;
    const std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
    // The bound's timer starts when the flow is added, not when it connects. Exactly one in the
    // second round also shows that the first round left none behind.
    EXPECT_EQ(loop->pendingTimers(), 1u);
    EventCount opened;
    const auto openFlow = [&] {
      flow->openWithLocalEndpoint(nullptr, [&](std::optional<platform::Error>) { opened.add(); });
    };
    if (openFirst) openFlow();
    ASSERT_TRUE(application.connect(listener->port()));
    if (!openFirst) {
      // connect() may return before the flow has its connection; without this wait the second
      // round could repeat the order of the first.
      waitForState(*flow, TakenOverTcpFlow::State::accepted);
      openFlow();
    }
    ASSERT_TRUE(opened.waitFor(1));
    EXPECT_EQ(flow->state(), TakenOverTcpFlow::State::open);
    EXPECT_EQ(loop->pendingTimers(), 0u);
  }
}

struct ResetCase {
  const char* name;
  // Takes the shared pointer by reference so that the "released" case can drop the test's own hold
  // on the flow.
  std::function<void(std::shared_ptr<TakenOverTcpFlow>&)> end;
};

class TakenOverFlowResets : public TakenOverFlowTest,
                            public ::testing::WithParamInterface<ResetCase> {};

// Closing either side with an error, or the proxy letting go of the flow, resets the application.
TEST_P(TakenOverFlowResets, TheApplicationSeesAReset) {
  openListener(30);
  Application application;
  std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
  ASSERT_TRUE(application.connect(listener->port()));
  ASSERT_EQ(open(*flow), std::nullopt);
  // The flow is open with nothing written, so the read that follows can find only how the
  // connection ended.
  GetParam().end(flow);
  EXPECT_EQ(application.receive(1), "ECONNRESET");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakenOverFlowResets,
    ::testing::Values(ResetCase{"closeReadWithError",
                                [](std::shared_ptr<TakenOverTcpFlow>& flow) {
                                  flow->closeReadWithError(kReset);
                                }},
                      ResetCase{"closeWriteWithError",
                                [](std::shared_ptr<TakenOverTcpFlow>& flow) {
                                  flow->closeWriteWithError(kReset);
                                }},
                      ResetCase{"released",
                                [](std::shared_ptr<TakenOverTcpFlow>& flow) { flow.reset(); }}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

// The connection arrives but the proxy does not open the flow, so the 50 ms bound resets it, logs
// one error and refuses the open that comes afterwards.
TEST_F(TakenOverFlowTest, FlowNotOpenedWithinTheBoundIsReset) {
  ScopedCapturingLog log;
  openListener(0.05);
  Application application;
  const std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
  ASSERT_TRUE(application.connect(listener->port()));
  EXPECT_EQ(application.receive(1), "ECONNRESET");
  EXPECT_EQ(open(*flow), kNotConnected);

  const std::vector<platform::LogRecord> records = log.sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::LogLevel::error);
  EXPECT_EQ(records[0].format, "Taken-over flow to %{public}s:%ld not opened within %g s; reset");
  EXPECT_EQ(records[0].arguments,
            (std::vector<platform::LogValue>{std::string("192.0.2.1"), std::int64_t{443}, 0.05}));
}

// The application never connects, so only the bound can answer the waiting open.
TEST_F(TakenOverFlowTest, OpenWaitingForAConnectionThatNeverComesFailsAtTheBound) {
  ScopedCapturingLog quiet;
  openListener(0.05);
  Application application;
  const std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
  EXPECT_EQ(open(*flow), kNotConnected);
  EXPECT_EQ(flow->state(), TakenOverTcpFlow::State::closed);
}

TEST_F(TakenOverFlowTest, ConnectionMatchingNoFlowIsClosedWithALogLine) {
  ScopedCapturingLog log;
  openListener(30);
  Application application;
  // Taken for its port, which the kernel chose and the log line must repeat; no flow is registered
  // under this tuple.
  const linuxhost::FlowTuple tuple = application.tuple();
  ASSERT_TRUE(application.connect(listener->port()));
  EXPECT_EQ(application.receive(1), "EOF");

  const std::vector<platform::LogRecord> records = log.sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].format,
            "Takeover connection from %{public}s:%ld to %{public}s:%ld matches no flow; closed");
  EXPECT_EQ(records[0].arguments,
            (std::vector<platform::LogValue>{std::string("127.0.0.1"),
                                             static_cast<std::int64_t>(tuple.local.port),
                                             std::string("192.0.2.1"), std::int64_t{443}}));
}

// Two applications' flows to one server wait together; their connections arrive in the other
// order. Each is matched by its own source as well as the destination, so each flow carries its
// own application's bytes.
TEST_F(TakenOverFlowTest, FlowsToOneServerEachGetTheirOwnApplicationsConnection) {
  openListener(30);
  Application first;
  Application second;
  const std::shared_ptr<TakenOverTcpFlow> firstFlow = takeOver(first);
  const std::shared_ptr<TakenOverTcpFlow> secondFlow = takeOver(second);
  ASSERT_TRUE(second.connect(listener->port()));
  ASSERT_TRUE(second.send("from the second"));
  waitForState(*secondFlow, TakenOverTcpFlow::State::accepted);
  ASSERT_TRUE(first.connect(listener->port()));
  ASSERT_TRUE(first.send("from the first"));
  waitForState(*firstFlow, TakenOverTcpFlow::State::accepted);

  ASSERT_EQ(open(*firstFlow), std::nullopt);
  ASSERT_EQ(open(*secondFlow), std::nullopt);
  EXPECT_EQ(read(*firstFlow), (std::variant<std::string, platform::Error>("from the first")));
  EXPECT_EQ(read(*secondFlow), (std::variant<std::string, platform::Error>("from the second")));
  EXPECT_EQ(write(*firstFlow, "to the first"), std::nullopt);
  EXPECT_EQ(first.receive(12), "to the first");
}

// A clock that moves only when the test moves it.
class HeldClock : public platform::MonotonicClock {
 public:
  platform::MonotonicTime now() override {
    std::lock_guard lock(mutex_);
    return {seconds_};
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    seconds_ += seconds;
  }

 private:
  std::mutex mutex_;
  double seconds_ = 100;
};

// A user connecting to the listener in a loop gets one line a second, the rest counted; another
// user's line is not held back by it.
TEST_F(TakenOverFlowTest, ConnectionsMatchingNoFlowAreLoggedOnceASecondPerUser) {
  ScopedCapturingLog log;
  auto clock = std::make_shared<HeldClock>();
  std::mutex usersMutex;
  std::map<std::uint16_t, std::uint32_t> userOfPort;
  openListener(30, {.refusalLogIntervalSeconds = 0.05,
                    .clock = clock,
                    .connectingUser = [&](const linuxhost::FlowTuple& tuple) {
                      std::lock_guard lock(usersMutex);
                      return std::optional(userOfPort.at(tuple.local.port));
                    }});
  std::vector<std::uint32_t> users{1000, 1000, 1000, 1000, 2000};
  for (const std::uint32_t user : users) {
    Application application;
    {
      std::lock_guard lock(usersMutex);
      userOfPort[application.tuple().local.port] = user;
    }
    ASSERT_TRUE(application.connect(listener->port()));
    EXPECT_EQ(application.receive(1), "EOF");
  }
  clock->advance(1);
  const std::string counted =
      "Takeover connections of uid %ld matching no flow not logged one by one: %ld more";
  ASSERT_TRUE(forkgate_test::waitUntil([&] {
    for (const platform::LogRecord& record : log.sink.records()) {
      if (record.format == counted) return true;
    }
    return false;
  }));
  std::vector<std::string> formats;
  for (const platform::LogRecord& record : log.sink.records()) formats.push_back(record.format);
  const std::string unmatched =
      "Takeover connection from %{public}s:%ld to %{public}s:%ld matches no flow; closed";
  EXPECT_EQ(formats, (std::vector<std::string>{unmatched, unmatched, counted}));
  EXPECT_EQ(log.sink.records().back().arguments,
            (std::vector<platform::LogValue>{std::int64_t{1000}, std::int64_t{3}}));
}

// One user's flows beyond its bound are refused and reset, logged; another user's are taken, and
// a place comes back once one of the user's flows has closed.
TEST_F(TakenOverFlowTest, AUsersTakenOverFlowsAreBounded) {
  ScopedCapturingLog log;
  openListener(30, {.pendingPerUser = 2, .alivePerUser = 3});
  std::vector<std::unique_ptr<Application>> applications;
  const auto flowOf = [&](std::uint32_t user) {
    applications.push_back(std::make_unique<Application>());
    auto flow = std::make_shared<TakenOverTcpFlow>(applications.back()->tuple(),
                                                   platform::NEFlowMetaData{}, loop, *queue);
    return std::pair{flow, pending->add(flow, user)};
  };
  auto [first, firstTaken] = flowOf(1000);
  auto [second, secondTaken] = flowOf(1000);
  auto [third, thirdTaken] = flowOf(1000);  // a third waiting at once: over the pending bound
  EXPECT_TRUE(firstTaken);
  EXPECT_TRUE(secondTaken);
  EXPECT_FALSE(thirdTaken);
  EXPECT_EQ(third->state(), TakenOverTcpFlow::State::closed);
  EXPECT_TRUE(flowOf(2000).second);

  ASSERT_TRUE(applications[0]->connect(listener->port()));
  waitForState(*first, TakenOverTcpFlow::State::accepted);
  ASSERT_EQ(open(*first), std::nullopt);
  EXPECT_TRUE(flowOf(1000).second);  // one pending went: three alive
  ASSERT_TRUE(applications[1]->connect(listener->port()));
  waitForState(*second, TakenOverTcpFlow::State::accepted);
  EXPECT_FALSE(flowOf(1000).second);  // one pending, but a fourth alive is over the bound
  first->closeReadWithError(platform::Error{"test", 1, "ended"});
  EXPECT_TRUE(flowOf(1000).second);  // its place came back

  std::vector<platform::LogRecord> refusals;
  for (const platform::LogRecord& record : log.sink.records()) {
    if (record.format.starts_with("Taken-over flow of uid")) refusals.push_back(record);
  }
  ASSERT_EQ(refusals.size(), 1u);  // the second refusal within the second is counted
  EXPECT_EQ(refusals[0].format,
            "Taken-over flow of uid %ld to %{public}s:%ld refused: %ld flows of that user are "
            "taken over at once; reset");
  EXPECT_EQ(refusals[0].arguments,
            (std::vector<platform::LogValue>{std::int64_t{1000}, std::string("192.0.2.1"),
                                             std::int64_t{443}, std::int64_t{2}}));
}

// An application that only finished sending still waits for its answer; one whose socket no
// process holds any more has gone, and the flow says so while nothing reads it.
TEST_F(TakenOverFlowTest, AnApplicationThatLetGoIsToldFromOneThatOnlyFinishedSending) {
  openListener(30);
  Application application;
  std::atomic<bool> held{true};
  EventCount looked;
  auto flow = std::make_shared<TakenOverTcpFlow>(application.tuple(), platform::NEFlowMetaData{},
                                                 loop, *queue, [&](const linuxhost::FlowTuple&) {
                                                   looked.add();
                                                   return held.load();
                                                 });
  ASSERT_TRUE(pending->add(flow, 1000));
  ASSERT_TRUE(application.connect(listener->port()));
  ASSERT_EQ(open(*flow), std::nullopt);
  EventCount gone;
  flow->whenApplicationGone(*queue, [&] { gone.add(); });
  application.finishSending();
  ASSERT_TRUE(looked.waitFor(2));  // looked at twice after its FIN, still held
  EXPECT_EQ(gone.count(), 0);
  held = false;
  EXPECT_TRUE(gone.waitFor(1));
}

// The real look: a socket its process holds has an inode; once closed it has none, or is gone.
TEST(ApplicationHoldsSocket, IsTrueWhileTheApplicationHoldsItsSocketAndFalseOnceClosed) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  sockaddr_in local{};
  length = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
  const linuxhost::FlowTuple tuple{IPPROTO_TCP, ipv4Address("127.0.0.1", ntohs(local.sin_port)),
                                   ipv4Address("127.0.0.1", ntohs(address.sin_port))};
  EXPECT_TRUE(linuxhost::applicationHoldsSocket(tuple));
  ::shutdown(client, SHUT_WR);
  EXPECT_TRUE(linuxhost::applicationHoldsSocket(tuple));  // finished sending, still held
  ::close(client);
  EXPECT_FALSE(linuxhost::applicationHoldsSocket(tuple));
  ::close(accepted);
  ::close(listener);
}

// A read given before the proxy closed reading is answered, once bytes come, as not connected:
// they are no longer the proxy's.
TEST_F(TakenOverFlowTest, ReadPendingWhenReadingClosesGetsNoBytes) {
  openListener(30);
  Application application;
  const std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
  ASSERT_TRUE(application.connect(listener->port()));
  ASSERT_EQ(open(*flow), std::nullopt);
  Journal<std::optional<platform::Error>> reads;
  EventCount done;
  flow->readData([&](std::optional<platform::Data> data, std::optional<platform::Error> error) {
    // Delivered bytes are recorded as nullopt, which differs from the expected error, so a read
    // that wrongly got "late" fails the test.
    reads.add(data ? std::nullopt : error);
    done.add();
  });
  // Nothing has been sent yet, so the read is still waiting when reading closes; sending
  // afterwards is what brings its answer.
  flow->closeReadWithError(std::nullopt);
  ASSERT_TRUE(application.send("late"));
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(reads.entries(), std::vector<std::optional<platform::Error>>{kNotConnected});
}

TEST_F(TakenOverFlowTest, IoBeforeTheOpenIsRefused) {
  openListener(30);
  Application application;
  const std::shared_ptr<TakenOverTcpFlow> flow = takeOver(application);
  ASSERT_TRUE(application.connect(listener->port()));
  // With the connection already there, the refusals can only come from the missing open. They do
  // no harm to the flow, which still opens afterwards.
  waitForState(*flow, TakenOverTcpFlow::State::accepted);
  EXPECT_EQ(read(*flow), (std::variant<std::string, platform::Error>(kNotConnected)));
  EXPECT_EQ(write(*flow, "early"), kNotConnected);
  EXPECT_EQ(open(*flow), std::nullopt);
}

}  // namespace
