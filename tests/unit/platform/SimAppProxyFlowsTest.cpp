/*
 * Drives simulated TCP and UDP proxy flows from both ends: the application's side sends, fails or
 * closes, and the provider's side opens, reads, writes and closes. Operations are queued, and
 * their completions run once the test calls runUntilIdle on the simulated system. The tests then
 * compare the collected completions with the flow's own record and with the events that the system
 * logged. The system is installed process-wide for the length of each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/NEAppProxyFlow.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace {

using platform::Data;
using platform::NEAppProxyErrorDomain;

// Its code is 2, which is what the read texts show as "error 2" and the close event as "code":2.
platform::Error resetError() {
  return platform::Error{NEAppProxyErrorDomain, platform::NEAppProxyFlowErrorPeerReset, ""};
}

class SimAppProxyFlowsTest : public ::testing::Test {
 protected:
  // The flow hands openError to the completion of its open call; without one the open succeeds.
  // The fixed id f1 is what the expected events name as the flow.
  std::shared_ptr<sim::SimTCPFlow> makeFlow(std::optional<platform::Error> openError = {}) {
    return std::make_shared<sim::SimTCPFlow>(
        platform::NEFlowMetaData{"com.apple.mail", sim::auditTokenFor(700, 501)},
        platform::NWHostEndpoint::endpointWithHostname("17.42.251.41", "993"), std::move(openError),
        "f1");
  }

  // Starts a read that writes down what completes it.
  void readInto(sim::SimTCPFlow& flow, std::vector<std::string>& results) {
    // The completion holds a reference to results, so the vector has to live until the dispatcher
    // has run the read.
    flow.readData([&results](std::optional<Data> data, std::optional<platform::Error> error) {
      // Appended piece by piece: GCC 12 mistakes `"\"" + string` for an overlapping copy
      // (-Werror=restrict) in optimized builds.
      std::string text = "<none>";
      if (data) text = std::string("\"").append(platform::stringFromData(*data)).append("\"");
      if (error) text += " error " + std::to_string(error->code);
      results.push_back(text);
    });
  }

  std::vector<std::string> eventLines() const {
    std::vector<std::string> lines;
    for (const sim::SimEvent& event : system.events()) {
      // One line is the event name, a space and the fields as JSON, so a test can compare names,
      // values and order in one step.
      lines.push_back(event.event + " " + event.fields.dump());
    }
    return lines;
  }

  // The system has to come before the installation: members are built in this order and destroyed
  // in reverse, so the installation ends while its system still exists.
  sim::SimSystem system;
  platform::ScopedSystem installed{system};
};

TEST_F(SimAppProxyFlowsTest, OpenCompletesLaterWithTheConfiguredResult) {
  struct Case {
    std::optional<platform::Error> openError;
    std::string event;
  };
  const Case cases[] = {
      {std::nullopt, R"(flowOpened {"error":null,"flow":"f1"})"},
      {platform::Error{NEAppProxyErrorDomain, 1, "refused"},
       R"(flowOpened {"error":"refused","flow":"f1"})"},
  };
  for (const Case& c : cases) {
    // The cases share the fixture's system, so events of the previous case have to go before this
    // one is compared.
    system.eventLog().clear();
    auto flow = makeFlow(c.openError);
    std::vector<std::optional<platform::Error>> completions;
    flow->openWithLocalEndpoint(
        nullptr, [&](std::optional<platform::Error> error) { completions.push_back(error); });
    // The open must not complete inside the call itself; the result arrives when the dispatcher
    // runs.
    EXPECT_TRUE(completions.empty());
    system.runUntilIdle();
    EXPECT_EQ(completions, std::vector<std::optional<platform::Error>>{c.openError});
    EXPECT_EQ(eventLines(), std::vector<std::string>{c.event});
    // A refused open leaves the flow not open but still counts as one open call.
    EXPECT_EQ(flow->record().isOpen(), !c.openError);
    EXPECT_EQ(flow->record().openCount(), 1);
  }
}

TEST_F(SimAppProxyFlowsTest, ReadsTakeWhatTheApplicationSendsInOrder) {
  auto flow = makeFlow();
  std::vector<std::string> results;
  // Data sent before there is a read is kept and goes to the first read that asks.
  flow->appSend(platform::dataFromString("early"));
  readInto(*flow, results);
  readInto(*flow, results);
  system.runUntilIdle();
  EXPECT_EQ(results, std::vector<std::string>{"\"early\""});
  // The first read took the early data, so the second is still waiting.
  EXPECT_EQ(flow->pendingReadCount(), 1u);

  // The waiting read gets this data and the read started after the error gets the error. Once the
  // application has closed, the last two reads both complete with empty data.
  flow->appSend(platform::dataFromString("late"));
  flow->appReadError(resetError());
  readInto(*flow, results);
  flow->appClose();
  readInto(*flow, results);
  readInto(*flow, results);
  system.runUntilIdle();

  EXPECT_EQ(results,
            (std::vector<std::string>{"\"early\"", "\"late\"", "<none> error 2", "\"\"", "\"\""}));
  EXPECT_EQ(flow->readCount(), 5);
}

TEST_F(SimAppProxyFlowsTest, WritesAreRecordedAndCompleteSuccessfully) {
  auto flow = makeFlow();
  std::vector<std::optional<platform::Error>> completions;
  auto record = [&](std::optional<platform::Error> error) { completions.push_back(error); };
  flow->write(platform::dataFromString("one"), record);
  flow->write(platform::dataFromString("two"), record);
  // The error applies to writes made after this call. The two before it still succeed, although
  // their completions have not run yet.
  flow->setWriteError(resetError());
  flow->write(platform::dataFromString("lost"), record);
  system.runUntilIdle();

  EXPECT_EQ(completions, (std::vector<std::optional<platform::Error>>{std::nullopt, std::nullopt,
                                                                      resetError()}));
  // The failed write leaves no trace here: the bytes are just "one" and "two", and there are two
  // written events of three bytes.
  EXPECT_EQ(flow->writtenBytes(), platform::dataFromString("onetwo"));
  EXPECT_EQ(eventLines(), (std::vector<std::string>{R"(written {"bytes":3,"flow":"f1"})",
                                                    R"(written {"bytes":3,"flow":"f1"})"}));
}

TEST_F(SimAppProxyFlowsTest, ABulkRelayKeepsTheLatestWriteAndCountsEveryWrite) {
  auto flow = makeFlow();
  std::vector<std::optional<platform::Error>> completions;
  auto record = [&](std::optional<platform::Error> error) { completions.push_back(error); };
  // In bulk mode a write replaces the stored bytes, adds to the count and logs no event. After 5
  // and 6 bytes the count is 11, but only "latest" is held.
  flow->setBulkRelay(true);
  flow->write(platform::dataFromString("first"), record);
  flow->write(platform::dataFromString("latest"), record);
  system.runUntilIdle();

  EXPECT_EQ(completions, (std::vector<std::optional<platform::Error>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(flow->writtenBytes(), platform::dataFromString("latest"));
  EXPECT_EQ(flow->writtenByteCount(), 11u);
  EXPECT_EQ(eventLines(), std::vector<std::string>{});
  // Taking the bytes empties the store, so the second call returns empty data.
  EXPECT_EQ(flow->takeLatestWrite(), platform::dataFromString("latest"));
  EXPECT_EQ(flow->takeLatestWrite(), platform::Data{});
}

TEST_F(SimAppProxyFlowsTest, ClosesAreRecordedAndEndWaitingAndLaterOperations) {
  auto flow = makeFlow();
  std::vector<std::string> results;
  readInto(*flow, results);
  // The read that is already waiting is ended by this close, and one started later ends the same
  // way. Both get error 1, although the close itself carried no error.
  flow->closeReadWithError(std::nullopt);
  flow->closeWriteWithError(resetError());
  readInto(*flow, results);
  std::optional<platform::Error> writeResult;
  flow->write(platform::dataFromString("after"),
              [&](std::optional<platform::Error> error) { writeResult = error; });
  system.runUntilIdle();

  EXPECT_EQ(results, (std::vector<std::string>{"<none> error 1", "<none> error 1"}));
  // Ends the test if the write never completed, since the next line reads through the optional.
  ASSERT_TRUE(writeResult);
  EXPECT_EQ(writeResult->code, platform::NEAppProxyFlowErrorNotConnected);
  EXPECT_TRUE(flow->writes().empty());
  // The rejected write logs nothing, so the two closes are the whole list. A close event carries
  // its error as code and domain, while an open event carries the message.
  EXPECT_EQ(
      eventLines(),
      (std::vector<std::string>{
          R"(flowClosed {"error":null,"flow":"f1","side":"read"})",
          R"(flowClosed {"error":{"code":2,"domain":"NEAppProxyErrorDomain"},"flow":"f1","side":"write"})"}));
  EXPECT_EQ(flow->record().writeCloses(),
            std::vector<std::optional<platform::Error>>{resetError()});
}

TEST_F(SimAppProxyFlowsTest, UdpFlowsRecordOpenAndCloses) {
  auto flow = std::make_shared<sim::SimUDPFlow>(platform::NEFlowMetaData{"com.example", {}},
                                                std::nullopt, "u1");
  bool opened = false;
  flow->openWithLocalEndpoint(nullptr,
                              [&](std::optional<platform::Error> error) { opened = !error; });
  // The close is made before the dispatcher has run, and the open still reports success
  // afterwards.
  flow->closeReadWithError(std::nullopt);
  system.runUntilIdle();
  EXPECT_TRUE(opened);
  EXPECT_EQ(flow->metaData().sourceAppSigningIdentifier, "com.example");
  EXPECT_EQ(flow->record().readCloses().size(), 1u);
  EXPECT_EQ(sim::simFlowId(*flow), "u1");
}

TEST_F(SimAppProxyFlowsTest, FlowsWithoutAnIdAreNumbered) {
  auto first = std::make_shared<sim::SimTCPFlow>(platform::NEFlowMetaData{}, nullptr);
  auto second = std::make_shared<sim::SimUDPFlow>(platform::NEFlowMetaData{});
  // TCP and UDP flows draw from one counter, so the second flow is number 2 although it is the
  // first of its kind.
  EXPECT_EQ(first->id(), "flow1");
  EXPECT_EQ(second->id(), "flow2");
}

TEST_F(SimAppProxyFlowsTest, CompletionsRunInTheContextOfTheirFlow) {
  auto flow = makeFlow();
  std::string context;
  flow->openWithLocalEndpoint(nullptr, [&](std::optional<platform::Error>) {
    // The context can be read only while the completion runs, so it is copied out for the check
    // below.
    context = system.dispatcher().currentFlowContext();
  });
  system.runUntilIdle();
  EXPECT_EQ(context, "f1");
}

}  // namespace
