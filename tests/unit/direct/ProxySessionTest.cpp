/*
 * Drives a ProxySession between a simulated application flow and a simulated remote connection,
 * from the open through relaying to the end. Tests script an event on one side, usually call run()
 * so that queued callbacks are worked off, then check the flow's recorded closes, the connection's
 * counters, the completion count and the log. Checks made before run() show what a call does
 * synchronously. Reading the log consumes it, so each log check covers only what was written since
 * the previous one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "direct/ProxySession.h"
#include "platform/ApplicationDeparture.h"
#include "platform/Data.h"
#include "platform/Network.h"
#include "sim/SimSystem.h"
#include "unit/direct/DirectSessionFixture.h"

namespace forkgate {
namespace {

using platform::Data;
using platform::LogLevel;
using platform::NWConnectionStateKind;
using ContentContext = platform::NWConnection::ContentContext;

// Given to each session here and expected as the argument of the "sid=%ld" lines, so a line logged
// under another id fails the comparison.
constexpr std::int64_t kSid = 7;

// Only the text varies, because it is the part that the expected "waiting" and "failed" log lines
// repeat.
platform::Error networkError(const char* text) {
  return platform::Error{platform::NWErrorDomain, 61, text};
}

// Repeatable content that differs by seed: seed 1 gives 1, 8, 15 and so on, wrapping at 256, so
// index 37 holds 260 - 256 = 4. The pattern repeats every 256 bytes.
Data bytes(std::size_t count, std::uint8_t seed) {
  Data data(count, 0);
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
  return data;
}

// Keeps the order of the chunks, so the result can be compared with the bytes a flow received
// however they were split on the way.
Data joined(const std::vector<Data>& chunks) {
  Data all;
  for (const Data& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  return all;
}

// Wires one flow, one connection and one session together. A test that needs another kind of flow
// replaces `flow` and creates the session again, over the same connection.
class ProxySessionTest : public DirectPathTest {
 protected:
  // Replaces the flow, connection and session but leaves `completions` alone, so a test that calls
  // this again has to zero the count itself. Nothing is started yet.
  void SetUp() override {
    DirectPathTest::SetUp();
    flow = makeFlow();
    connection = std::make_shared<sim::SimConnection>(
        system.dispatcher(), system.eventLog(), platform::NWEndpoint::Host{"93.184.216.34"},
        platform::NWEndpoint::Port{443}, platform::NWParameters::tcp(), flow->id());
    session = ProxySession::create(flow, connection, logger, "com.example.app", kSid);
  }

  void start() {
    // Counts instead of setting a flag, so a completion that is called twice shows as 2.
    session->start([this] { ++completions; });
  }
  // Started, the flow open and the connection ready, its relay running.
  void startRelaying() {
    start();
    run();
    // The run() before this lets the open complete and the connection start; only then does the
    // connection report ready.
    connection->setState(NWConnectionStateKind::ready);
    run();
    // Also consumes the ready line, so later log checks in a test start from an empty list. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(takeLines(), std::vector<LogLine>{readyLine()});
  }

  static LogLine readyLine() {
    return proxyLine(LogLevel::debug, "sid=%ld Connection ready, starting relay", {integer(kSid)});
  }

  // For sessions whose two flow sides end alike. Comparing whole lists checks the number of closes
  // as well as the error: kClosedCleanly is one entry without an error, so a side closed twice
  // fails just like one never closed. Where the sides end differently, a test compares them
  // itself.
  void expectEndedOnce(const Closes& closes) {
    EXPECT_TRUE(session->isCancelled());
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(flow->record().readCloses(), closes);
    EXPECT_EQ(flow->record().writeCloses(), closes);
    EXPECT_TRUE(connection->isCancelled());
  }

  std::shared_ptr<sim::SimTCPFlow> flow;
  std::shared_ptr<sim::SimConnection> connection;
  std::shared_ptr<ProxySession> session;
  int completions = 0;
};

TEST_F(ProxySessionTest, AFlowThatFailsToOpenNeverStartsTheConnection) {
  flow =
      makeFlow("93.184.216.34", "443",
               platform::Error{platform::NEAppProxyErrorDomain, 1, "The flow is not connected."});
  // The session from SetUp() was created over the first flow, so the replacement needs a session
  // of its own.
  session = ProxySession::create(flow, connection, logger, "com.example.app", kSid);
  start();
  run();
  EXPECT_EQ(takeLines(),
            std::vector<LogLine>{proxyLine(LogLevel::error, "Failed to open TCP flow: %{public}s",
                                           {text("The flow is not connected.")})});
  EXPECT_EQ(connection->startCount(), 0);
  // A failed open still has to close both sides, cancel the connection and complete, although the
  // connection was never started.
  expectEndedOnce(kClosedCleanly);
}

TEST_F(ProxySessionTest, OpensTheFlowWithoutLocalEndpointThenStartsTheConnection) {
  start();
  // start() only requests the open; its completion arrives during run().
  EXPECT_EQ(connection->startCount(), 0) << "nothing starts before the open completes";
  run();
  EXPECT_EQ(flow->record().openCount(), 1);
  EXPECT_EQ(flow->record().localEndpoint(), nullptr);
  EXPECT_EQ(connection->startCount(), 1);
  EXPECT_EQ(flow->readCount(), 0) << "the relay waits for ready";
  // A progress report, not an outcome: it must neither log anything nor end the session.
  connection->setState(NWConnectionStateKind::preparing);
  run();
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
  EXPECT_FALSE(session->isCancelled());
}

// A flow of a platform that tells when its application let go of its end.
class DepartingFlow : public sim::SimTCPFlow, public platform::ApplicationDeparture {
 public:
  using sim::SimTCPFlow::SimTCPFlow;
  // Only stores the callback. The queue is kept by address, so it has to outlive its use here, and
  // a second registration replaces the first.
  void whenApplicationGone(platform::DispatchQueue& queue, std::function<void()> gone) override {
    queue_ = &queue;
    gone_ = std::move(gone);
  }
  bool watched() const { return queue_ != nullptr; }
  void applicationLeaves() {
    // The callback is queued, not called inline, so the session reacts during the next run().
    // Without a registration nothing happens.
    if (queue_ != nullptr) queue_->async(std::exchange(gone_, nullptr));
  }

 private:
  platform::DispatchQueue* queue_ = nullptr;
  std::function<void()> gone_;
};

// The example application's flow to 93.184.216.34:443, telling when the application lets go.
std::shared_ptr<DepartingFlow> departingFlow() {
  return std::make_shared<DepartingFlow>(
      platform::NEFlowMetaData{"com.example.app", std::nullopt},
      platform::NWHostEndpoint::endpointWithHostname("93.184.216.34", "443"));
}

// The remote has not answered yet (it may drop the attempt) when the application lets go: the
// session ends at once instead of holding the connection until the attempt times out.
TEST_F(ProxySessionTest, ApplicationGoneBeforeTheConnectionIsReadyEndsTheSession) {
  // Kept under its own type, because `flow` is a pointer to the base class and offers neither
  // watched() nor applicationLeaves().
  const auto departing = departingFlow();
  flow = departing;
  session = ProxySession::create(flow, connection, logger, "com.example.app", kSid);
  start();
  run();
  connection->setState(NWConnectionStateKind::preparing);
  run();
  // applicationLeaves() silently does nothing when no one registered, so a missing registration is
  // caught here and not as a puzzling failure further down.
  ASSERT_TRUE(departing->watched());
  departing->applicationLeaves();
  run();
  EXPECT_EQ(takeLines(), std::vector<LogLine>{proxyLine(
                             LogLevel::debug,
                             "sid=%ld Application gone before the connection was ready, cancelling",
                             {integer(kSid)})});
  expectEndedOnce(kClosedCleanly);
}

// Once the relay runs, the application's end is the relay's to follow.
TEST_F(ProxySessionTest, ApplicationGoneOnceRelayingIsLeftToTheRelay) {
  const auto departing = departingFlow();
  flow = departing;
  session = ProxySession::create(flow, connection, logger, "com.example.app", kSid);
  startRelaying();
  departing->applicationLeaves();
  run();
  EXPECT_FALSE(session->isCancelled());
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(ProxySessionTest, WaitingThenReadyWithinThirtySecondsKeepsRelaying) {
  start();
  run();
  connection->setState(NWConnectionStateKind::waiting, networkError("Connection refused"));
  run();
  system.advance(10);
  connection->setState(NWConnectionStateKind::ready);
  // 10 s of waiting plus these 25 s make 35 s, past the thirty-second check that the waiting state
  // set off. The check has to find the connection ready and leave it alone.
  system.advance(25);
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{
                             proxyLine(LogLevel::error, "sid=%ld Connection waiting: %{public}s",
                                       {integer(kSid), text("Connection refused")}),
                             readyLine()}));
  EXPECT_FALSE(session->isCancelled());
  // Shows that the relay still carries data, beyond the session merely not being cancelled.
  flow->appSend(platform::dataFromString("hello"));
  run();
  EXPECT_EQ(connection->sentBytes(), platform::dataFromString("hello"));
  EXPECT_EQ(completions, 0);
}

TEST_F(ProxySessionTest, StuckWaitingIsEndedByItsThirtySecondCheck) {
  start();
  run();
  connection->setState(NWConnectionStateKind::waiting, networkError("No route to host"));
  // Brackets the limit: still alive at 29.9 s, ended once the next step brings the total to 30 s.
  system.advance(29.9);
  EXPECT_FALSE(session->isCancelled());
  system.advance(0.1);
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{
                proxyLine(LogLevel::error, "sid=%ld Connection waiting: %{public}s",
                          {integer(kSid), text("No route to host")}),
                proxyLine(LogLevel::error, "sid=%ld Connection stuck in .waiting(), cancelling",
                          {integer(kSid)})}));
  expectEndedOnce(kClosedCleanly);
}

TEST_F(ProxySessionTest, AFailedConnectionEndsTheSession) {
  start();
  run();
  connection->setState(NWConnectionStateKind::failed, networkError("Connection reset by peer"));
  run();
  EXPECT_EQ(takeLines(),
            std::vector<LogLine>{proxyLine(LogLevel::error, "sid=%ld Connection failed: %{public}s",
                                           {integer(kSid), text("Connection reset by peer")})});
  // The application sees the remote's failure as a reset, not as the end of the answer.
  expectEndedOnce(kClosedWithReset);
  connection->setState(NWConnectionStateKind::cancelled);
  run();
  EXPECT_EQ(completions, 1)
      << "the cancelled report after the session's own cancel changes nothing";
}

TEST_F(ProxySessionTest, ADuplicateReadyStartsTheRelayOnce) {
  startRelaying();
  connection->setState(NWConnectionStateKind::ready);
  run();
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
  // One read and one pending receive: a relay started twice would have asked twice on each side.
  EXPECT_EQ(flow->readCount(), 1);
  EXPECT_EQ(connection->pendingReceiveCount(), 1u);
  // A minimum of one byte lets a receive complete as soon as anything arrives, while the maximum
  // bounds how much one piece holds.
  EXPECT_EQ(connection->lastMinimumIncompleteLength(), 1u);
  EXPECT_EQ(connection->lastMaximumLength(), 65536u);
}

TEST_F(ProxySessionTest, TheNextReadWaitsForThePreviousSend) {
  // Leaves each send pending until the test completes it, which makes the wait between two reads
  // visible.
  connection->setAutoCompleteSends(false);
  startRelaying();
  flow->appSend(platform::dataFromString("first"));
  flow->appSend(platform::dataFromString("second"));
  run();
  EXPECT_EQ(connection->pendingSendCount(), 1u);
  // Both chunks are already available, yet the second is not read while the first is in flight.
  // This keeps the order and stops a fast application from piling up data in the session.
  EXPECT_EQ(flow->readCount(), 1);
  connection->completePendingSends();
  run();
  // Two and not three, because the send of the second chunk is now the pending one.
  EXPECT_EQ(flow->readCount(), 2);
  ASSERT_EQ(connection->sends().size(), 2u);
  for (const sim::SimSend& send : connection->sends()) {
    EXPECT_EQ(send.context, ContentContext::defaultMessage);
    EXPECT_TRUE(send.isComplete);
  }
  EXPECT_EQ(connection->sentBytes(), platform::dataFromString("firstsecond"));
}

TEST_F(ProxySessionTest, ApplicationHalfCloseStillDeliversTheWholeAnswer) {
  startRelaying();
  flow->appSend(platform::dataFromString("GET / HTTP/1.0\r\n\r\n"));
  flow->appClose();
  run();
  ASSERT_EQ(connection->sends().size(), 2u);
  // The application's end travels as a send without content in the final message context, which
  // for TCP closes the sending direction only. The receiving direction stays open for the answer.
  EXPECT_EQ(connection->sends()[1].content, std::nullopt);
  EXPECT_EQ(connection->sends()[1].context, ContentContext::finalMessage);
  EXPECT_TRUE(connection->sends()[1].isComplete);
  EXPECT_FALSE(session->isCancelled()) << "the answer is still to come";

  // Larger than one receive: the connection hands it over in pieces of at most 64 KiB.
  const std::vector<Data> answer = {bytes(1000, 1), bytes(150000, 2), bytes(70000, 3)};
  // With at most 65536 bytes per piece, the 150000 bytes need at least three (65536 + 65536 +
  // 18928) and the 70000 at least two (65536 + 4464).
  connection->deliverReceive(answer[0]);
  run();
  connection->deliverReceive(answer[1]);
  run();
  EXPECT_EQ(flow->record().writeCloses(), kNotClosed);
  // The completion comes along with data, so the flow may be closed only after the last piece is
  // written; closing earlier would cut off the answer's tail.
  connection->deliverReceive(answer[2], /*isComplete=*/true);
  run();
  EXPECT_EQ(flow->writtenBytes(), joined(answer));
  for (const Data& write : flow->writes()) EXPECT_LE(write.size(), 65536u);
  expectEndedOnce(kClosedCleanly);
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
}

TEST_F(ProxySessionTest, RemoteFinishingFirstLetsTheApplicationKeepSending) {
  startRelaying();
  connection->deliverReceive(platform::dataFromString("220 bye"), /*isComplete=*/true);
  run();
  EXPECT_EQ(flow->writtenBytes(), platform::dataFromString("220 bye"));
  // Sides are named from the proxy's view: closing the flow's write side ends what the application
  // reads, while its sending direction, the read side, stays open.
  EXPECT_EQ(flow->record().writeCloses(), kClosedCleanly);
  EXPECT_EQ(flow->record().readCloses(), kNotClosed);
  EXPECT_FALSE(session->isCancelled());

  flow->appSend(platform::dataFromString("QUIT"));
  run();
  EXPECT_EQ(connection->sentBytes(), platform::dataFromString("QUIT"));
  flow->appClose();
  run();
  ASSERT_EQ(connection->sends().size(), 2u);
  EXPECT_EQ(connection->sends()[1].context, ContentContext::finalMessage);
  expectEndedOnce(kClosedCleanly);
}

TEST_F(ProxySessionTest, AnEmptyCompletingReceiveClosesTheApplicationsReadingEnd) {
  startRelaying();
  connection->deliverRemoteClose();
  run();
  // An end that brings no data closes the side without first writing an empty chunk.
  EXPECT_TRUE(flow->writes().empty());
  EXPECT_EQ(flow->record().writeCloses(), kClosedCleanly);
  EXPECT_FALSE(session->isCancelled());
  flow->appClose();
  run();
  expectEndedOnce(kClosedCleanly);
}

TEST_F(ProxySessionTest, AnEmptyReceiveWithoutCompletionEndsTheSession) {
  startRelaying();
  // Neither data nor an end, so there is nothing to relay; the session is expected to cancel
  // instead of asking again.
  connection->deliverReceive(Data{}, /*isComplete=*/false);
  run();
  EXPECT_EQ(takeLines(),
            std::vector<LogLine>{proxyLine(LogLevel::debug,
                                           "sid=%ld Empty receive without completion, cancelling",
                                           {integer(kSid)})});
  expectEndedOnce(kClosedCleanly);
}

// One way to break a running relay. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct RelayFailure {
  std::string name;
  std::function<void(sim::SimTCPFlow&, sim::SimConnection&, sim::SimSystem&)> inject;
  // A broken stream from the remote reaches the application as a reset; the rest close cleanly.
  bool remoteBrokeOff = false;
};

// Found by GoogleTest through the argument's namespace, so it has to stay beside RelayFailure; it
// makes a failing case print its name.
void PrintTo(const RelayFailure& failure, std::ostream* out) { *out << failure.name; }

class RelayFailureTest : public ProxySessionTest,
                         public testing::WithParamInterface<RelayFailure> {};

TEST_P(RelayFailureTest, EndsTheSessionOnceClosingTheFlowAsTheFailureSays) {
  startRelaying();
  GetParam().inject(*flow, *connection, system);
  run();
  expectEndedOnce(GetParam().remoteBrokeOff ? kClosedWithReset : kClosedCleanly);
  // These failures end the session without a log line, unlike a connection that reports the failed
  // state.
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
  // Whatever still arrives finds the session ended.
  flow->appSend(platform::dataFromString("late"));
  connection->deliverReceive(platform::dataFromString("late"));
  run();
  EXPECT_EQ(completions, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RelayFailureTest,
    testing::Values(
        RelayFailure{"FlowReadError",
                     [](sim::SimTCPFlow& flow, sim::SimConnection&, sim::SimSystem&) {
                       flow.appReadError(platform::Error{platform::NEAppProxyErrorDomain, 5, "x"});
                     }},
        RelayFailure{"FlowWriteError",
                     [](sim::SimTCPFlow& flow, sim::SimConnection& connection, sim::SimSystem&) {
                       // Set before the answer is delivered, so that the write of that answer is
                       // the one that fails.
                       flow.setWriteError(platform::Error{platform::NEAppProxyErrorDomain, 1, "x"});
                       connection.deliverReceive(platform::dataFromString("answer"));
                     }},
        RelayFailure{
            "ConnectionSendError",
            [](sim::SimTCPFlow& flow, sim::SimConnection& connection, sim::SimSystem& system) {
              connection.setAutoCompleteSends(false);
              flow.appSend(platform::dataFromString("request"));
              // Carries the request from the flow into a pending send; without this step there
              // would be no send to fail.
              system.runUntilIdle();
              connection.completePendingSends(platform::posixError(EPIPE));
            }},
        RelayFailure{
            "FinalSendError",
            [](sim::SimTCPFlow& flow, sim::SimConnection& connection, sim::SimSystem& system) {
              connection.setAutoCompleteSends(false);
              flow.appClose();
              // Turns the application's close into the pending final send, which then fails in
              // place of a data send.
              system.runUntilIdle();
              connection.completePendingSends(platform::posixError(EPIPE));
            }},
        RelayFailure{"ConnectionReceiveError",
                     [](sim::SimTCPFlow&, sim::SimConnection& connection, sim::SimSystem&) {
                       connection.deliverReceiveError(platform::posixError(ECONNRESET));
                     },
                     true}),
    [](const testing::TestParamInfo<RelayFailure>& info) { return info.param.name; });

TEST_F(ProxySessionTest, CancelBeforeTheOpenCompletesNeverStartsTheConnection) {
  start();
  session->cancel();
  // Checked before run(): cancel() completes within the call. The open's own result arrives
  // afterwards and must not start the connection.
  EXPECT_EQ(completions, 1);
  run();
  EXPECT_EQ(connection->startCount(), 0);
  expectEndedOnce(kClosedCleanly);
}

TEST_F(ProxySessionTest, OnlyTheFirstOfCancelAndCancelGracefullyEndsTheSession) {
  struct Case {
    const char* name;
    bool gracefulFirst;
    const Closes& closes;
  };
  // The recorded closes tell which call took effect: a reset for cancelGracefully(), a clean close
  // for cancel().
  const Case cases[] = {{"cancel first", false, kClosedCleanly},
                        {"cancelGracefully first", true, kClosedWithReset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case fresh objects, since an ended session cannot show a second first call.
    SetUp();
    completions = 0;
    startRelaying();
    if (c.gracefulFirst) {
      session->cancelGracefully();
      session->cancel();
    } else {
      session->cancel();
      session->cancelGracefully();
    }
    run();
    expectEndedOnce(c.closes);
    EXPECT_EQ(connection->cancelCount(), 1);
  }
}

TEST_F(ProxySessionTest, CancelAfterTheRemoteFinishedClosesOnlyTheReadingSide) {
  startRelaying();
  connection->deliverRemoteClose();
  run();
  session->cancelGracefully();
  // This side was already closed when the remote finished, so it keeps its single clean entry; the
  // reset reaches only the side that was still open.
  EXPECT_EQ(flow->record().writeCloses(), kClosedCleanly);
  EXPECT_EQ(flow->record().readCloses(), kClosedWithReset);
  EXPECT_EQ(completions, 1);
}

TEST_F(ProxySessionTest, AConnectionCancelledFromOutsideEndsTheSessionOnce) {
  startRelaying();
  // Cancels the connection behind the session's back; the session learns of it from the state
  // report during run().
  connection->cancel();
  run();
  expectEndedOnce(kClosedCleanly);
  session->cancel();
  EXPECT_EQ(completions, 1);
}

TEST_F(ProxySessionTest, ASessionEndedBeforeItsStartCompletesAtOnceAndOpensNothing) {
  session->cancel();
  start();
  // The completion still has to arrive, here within start() itself, or a caller waiting for it
  // would never hear that the session is over.
  EXPECT_EQ(completions, 1);
  run();
  EXPECT_EQ(flow->record().openCount(), 0);
  EXPECT_EQ(connection->startCount(), 0);
}

TEST_F(ProxySessionTest, CallbacksAfterTheSessionIsGoneDoNothing) {
  startRelaying();
  std::weak_ptr<ProxySession> released = session;
  // Drops the fixture's reference. If a callback registered with the flow or the connection owned
  // the session, the weak pointer would not expire.
  session.reset();
  EXPECT_TRUE(released.expired()) << "the platform's callbacks hold the session weakly";
  flow->appSend(platform::dataFromString("late"));
  connection->deliverReceive(platform::dataFromString("late"));
  connection->setState(NWConnectionStateKind::failed, networkError("gone"));
  run();
  EXPECT_TRUE(connection->sends().empty());
  EXPECT_TRUE(flow->writes().empty());
  // Releasing a session is not ending it: the completion is not called, neither on destruction nor
  // by the late events.
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(takeLines(), std::vector<LogLine>{});
}

}  // namespace
}  // namespace forkgate
