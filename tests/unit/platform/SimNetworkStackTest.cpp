/*
 * Drives simulated path monitors and connections through the platform interface and checks what
 * their callbacks see. The fixture installs a simulated system, so the ordinary make functions
 * return simulated objects, and the tests play the network and the remote end through them.
 * Callbacks are queued rather than run inside the call that causes them, so nothing arrives until
 * runUntilIdle. Many tests rely on this by acting between the cause and the run, or by checking
 * that results are still empty. Events and counters, in contrast, can be read straight after the
 * calls.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Network.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace {

using platform::Data;
using platform::DispatchQoS;
using platform::DispatchQueue;
using platform::NWConnection;
using platform::NWConnectionStateKind;
using platform::NWInterfaceType;

class SimNetworkStackTest : public ::testing::Test {
 protected:
  // Reported paths carry only names, and their types are looked up in this list. A name that is
  // not in it, such as utun3, comes out as other.
  void SetUp() override {
    system.interfaceAddresses().setInterfaces({{"en0", NWInterfaceType::wifi, {"192.168.1.20"}},
                                               {"en1", NWInterfaceType::wiredEthernet, {}}});
  }

  // A monitor started on the utility queue that writes down each path as "name:type,...".
  std::shared_ptr<platform::NWPathMonitor> startMonitor(std::vector<std::string>& paths) {
    auto monitor = platform::NWPathMonitor::make();
    // The handler holds a reference to paths, so the vector must outlive any run that can deliver
    // to this monitor. Every interface ends with a comma, so a path without interfaces is written
    // as an empty string.
    monitor->setPathUpdateHandler([&paths](const platform::NWPath& path) {
      std::string text;
      for (const platform::NWInterface& interface : path.availableInterfaces) {
        text += interface.name + ":" + platform::interfaceTypeName(interface.type) + ",";
      }
      paths.push_back(text);
    });
    monitor->start(DispatchQueue::global(DispatchQoS::utility));
    return monitor;
  }

  std::shared_ptr<sim::SimConnection> connect(std::string flowId = "f1") {
    // The flow id is taken from the context in force while the connection is made. The context
    // ends when this function returns, so later calls on the connection do not depend on it.
    sim::ScopedFlowContext context(system.dispatcher(), std::move(flowId));
    platform::NWParameters parameters = platform::NWParameters::tcp();
    parameters.requiredInterface = platform::NWInterface{"en0", NWInterfaceType::wifi};
    auto connection =
        NWConnection::make(platform::NWEndpoint::Host{"17.42.251.41"},
                           *platform::NWEndpoint::Port::fromText("993"), std::move(parameters));
    // The cast is unchecked and holds only because the installed system makes simulated
    // connections.
    return std::static_pointer_cast<sim::SimConnection>(connection);
  }

  // Starts a receive that writes down what completes it.
  void receiveInto(sim::SimConnection& connection, std::vector<std::string>& results,
                   std::size_t maximum = 65536) {
    connection.receive(1, maximum,
                       [&results](std::optional<Data> content, bool isComplete,
                                  std::optional<platform::Error> error) {
                         std::string text = content ? platform::stringFromData(*content) : "<none>";
                         text += isComplete ? " complete" : "";
                         if (error) text += " error " + std::to_string(error->code);
                         results.push_back(text);
                       });
  }

  // Declared before installed because members are destroyed in reverse order: the system has to be
  // uninstalled while it still exists.
  sim::SimSystem system;
  platform::ScopedSystem installed{system};
};

TEST_F(SimNetworkStackTest, NewMonitorsReportTheInitialPathOnceStarted) {
  system.network().setInitialPath(std::vector<std::string>{"utun3", "en1", "en0"});
  std::vector<std::string> paths;
  auto monitor = startMonitor(paths);
  // Starting only queues the initial path, so the handler has not run yet.
  EXPECT_TRUE(paths.empty());
  system.runUntilIdle();
  // The order given to setInitialPath is kept, not sorted by name or type.
  EXPECT_EQ(paths, std::vector<std::string>{"utun3:other,en1:wiredEthernet,en0:wifi,"});
}

TEST_F(SimNetworkStackTest, WithoutAnInitialPathMonitorsWaitForAReport) {
  std::vector<std::string> paths;
  auto monitor = startMonitor(paths);
  system.runUntilIdle();
  EXPECT_TRUE(paths.empty());
  // With no initial path there is nothing to send at start, so this report is the first thing the
  // monitor hears.
  system.network().reportPath({"en0"});
  system.runUntilIdle();
  EXPECT_EQ(paths, std::vector<std::string>{"en0:wifi,"});
}

TEST_F(SimNetworkStackTest, ReportsReachOnlyStartedMonitorsThatAreNotCancelled) {
  std::vector<std::string> first, cancelledEarly, cancelledInFlight, unstarted;
  auto live = startMonitor(first);
  auto early = startMonitor(cancelledEarly);
  auto inFlight = startMonitor(cancelledInFlight);
  // Has a handler but is never started, so the report must pass it by.
  auto idle = platform::NWPathMonitor::make();
  idle->setPathUpdateHandler([&](const platform::NWPath&) { unstarted.push_back("x"); });
  early->cancel();

  system.network().reportPath({});
  // The report is already queued for this monitor, so delivery has to check for cancellation again
  // when it runs, not only when it is queued.
  inFlight->cancel();
  system.runUntilIdle();

  // An empty path is still a report, and the handler is called once with no interfaces.
  EXPECT_EQ(first, std::vector<std::string>{""});
  EXPECT_TRUE(cancelledEarly.empty());
  EXPECT_TRUE(cancelledInFlight.empty());
  EXPECT_TRUE(unstarted.empty());
  // Live means still held by someone: cancelled and unstarted monitors count as long as the test
  // keeps their pointers.
  EXPECT_EQ(system.network().liveMonitors().size(), 4u);
}

TEST_F(SimNetworkStackTest, AMonitorTheSystemDroppedFallsSilent) {
  std::vector<std::string> dropped, held;
  // The returned pointer is discarded, so the monitor dies at the end of this statement. The
  // network must not keep it alive, or it would go on reporting.
  startMonitor(dropped);
  auto monitor = startMonitor(held);
  system.network().reportPath({"en0"});
  system.runUntilIdle();
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(held, std::vector<std::string>{"en0:wifi,"});
  // The created count includes the dropped monitor, while the live list below has only the held
  // one.
  EXPECT_EQ(system.network().createdMonitorCount(), 2u);
  EXPECT_EQ(system.network().liveMonitors(),
            std::vector<std::shared_ptr<sim::SimPathMonitor>>{
                std::static_pointer_cast<sim::SimPathMonitor>(monitor)});
}

TEST_F(SimNetworkStackTest, ALaterMonitorStartsWithTheLatestPath) {
  system.network().setInitialPath(std::vector<std::string>{"en0"});
  // No monitor exists yet, but the report is remembered and takes the place of the initial path
  // for later ones.
  system.network().reportPath({"en1"});
  std::vector<std::string> paths;
  auto monitor = startMonitor(paths);
  system.runUntilIdle();
  EXPECT_EQ(paths, std::vector<std::string>{"en1:wiredEthernet,"});
}

TEST_F(SimNetworkStackTest, ConnectionsAreRecordedWithTheirFlowAndEvents) {
  auto connection = connect("f1");
  EXPECT_EQ(connection->host(), "17.42.251.41");
  EXPECT_EQ(connection->port(), 993);
  EXPECT_EQ(connection->requiredInterface()->name, "en0");
  EXPECT_EQ(connection->flowId(), "f1");
  EXPECT_EQ(system.network().connectionForFlow("f1"), connection);
  EXPECT_EQ(system.network().connectionForFlow("f2"), nullptr);

  connection->start(DispatchQueue::global(DispatchQoS::userInitiated));
  // Both sends pass true for completion, yet only the one with finalMessage is logged as complete.
  // The flag ends a message; the final context ends the stream.
  connection->send(platform::dataFromString("hello"), NWConnection::ContentContext::defaultMessage,
                   true, [](std::optional<platform::Error>) {});
  // A send without content is logged with 0 bytes and adds nothing to sentBytes.
  connection->send(std::nullopt, NWConnection::ContentContext::finalMessage, true,
                   [](std::optional<platform::Error>) {});
  connection->cancel();

  // Events are recorded during the calls themselves, so they can be read without running the
  // dispatcher.
  std::vector<std::string> lines;
  for (const sim::SimEvent& event : system.events()) {
    lines.push_back(event.event + " " + event.fields.dump());
  }
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"(connectionCreated {"flow":"f1","host":"17.42.251.41","port":993,"requiredInterface":"en0"})",
          R"(connectionStarted {"flow":"f1"})", R"(sent {"bytes":5,"complete":false,"flow":"f1"})",
          R"(sent {"bytes":0,"complete":true,"flow":"f1"})",
          R"(connectionCancelled {"flow":"f1"})"}));
  EXPECT_EQ(connection->sentBytes(), platform::dataFromString("hello"));
  EXPECT_EQ(connection->startCount(), 1);
  EXPECT_EQ(connection->cancelCount(), 1);
}

TEST_F(SimNetworkStackTest, ABulkRelayKeepsTheLatestSendAndCountsEverySend) {
  auto connection = connect("f1");
  connection->start(DispatchQueue::global(DispatchQoS::userInitiated));
  int completed = 0;
  auto send = [&](const char* text) {
    connection->send(platform::dataFromString(text), NWConnection::ContentContext::defaultMessage,
                     true, [&](std::optional<platform::Error> error) {
                       EXPECT_EQ(error, std::nullopt);
                       ++completed;
                     });
  };
  // From here on sends leave no event and only the newest content is kept, so a long transfer does
  // not pile up in memory.
  connection->setBulkRelay(true);
  system.eventLog().clear();
  send("first");
  send("latest");
  system.runUntilIdle();

  EXPECT_TRUE(system.eventLog().named("sent").empty());
  // Completions are still delivered for each send, including the one whose content was replaced.
  EXPECT_EQ(completed, 2);
  EXPECT_EQ(connection->sentBytes(), platform::dataFromString("latest"));
  // The byte count covers both sends, 5 for "first" and 6 for "latest", although sentBytes holds
  // only the second.
  EXPECT_EQ(connection->sentByteCount(), 11u);
  EXPECT_EQ(connection->takeLatestSentContent(), platform::dataFromString("latest"));
  // Taking the content empties the slot, so a second take finds nothing.
  EXPECT_EQ(connection->takeLatestSentContent(), std::nullopt);
}

TEST_F(SimNetworkStackTest, StatesReachTheHandlerOnTheStartQueueOnceStarted) {
  auto connection = connect();
  std::vector<std::string> states;
  std::vector<const DispatchQueue*> queues;
  connection->setStateUpdateHandler([&](const platform::NWConnectionState& state) {
    states.push_back(std::string(platform::connectionStateName(state.kind)) +
                     (state.error ? " " + state.error->localizedDescription : ""));
    queues.push_back(system.dispatcher().currentQueue());
  });
  // A state set before start is not delivered, and it is not replayed after start either:
  // "preparing" is missing from the final list.
  connection->setState(NWConnectionStateKind::preparing);
  system.runUntilIdle();
  EXPECT_TRUE(states.empty());

  connection->start(DispatchQueue::global(DispatchQoS::userInitiated));
  connection->setState(NWConnectionStateKind::waiting, platform::posixError(ENETDOWN));
  connection->setState(NWConnectionStateKind::ready);
  connection->cancel();
  // The repeated cancel is counted but does not report "cancelled" a second time.
  connection->cancel();
  system.runUntilIdle();

  EXPECT_EQ(states, (std::vector<std::string>{"waiting Network is down", "ready", "cancelled"}));
  // Queues are compared by address, which works because global returns the same object for the
  // same class of service.
  EXPECT_EQ(queues, std::vector<const DispatchQueue*>(
                        3, &DispatchQueue::global(DispatchQoS::userInitiated)));
  EXPECT_EQ(connection->state().kind, NWConnectionStateKind::cancelled);
  EXPECT_EQ(connection->cancelCount(), 2);
}

TEST_F(SimNetworkStackTest, ReceivesTakeInboundDataInOrderUpToTheirMaximum) {
  auto connection = connect();
  connection->start(DispatchQueue::global(DispatchQoS::userInitiated));
  std::vector<std::string> results;
  receiveInto(*connection, results);
  system.runUntilIdle();
  EXPECT_TRUE(results.empty());
  // With no data the receive stays pending instead of completing empty.
  EXPECT_EQ(connection->pendingReceiveCount(), 1u);

  // This completes the waiting receive. The next delivery finds none waiting and is kept until one
  // is started.
  connection->deliverReceive(platform::dataFromString("abc"));
  connection->deliverReceive(platform::dataFromString("defgh"), true);
  // A maximum of 3 splits "defgh" into "def" and "gh". The end flag goes with the last piece only,
  // and the fourth receive, with nothing left, gets just the end.
  receiveInto(*connection, results, 3);
  receiveInto(*connection, results, 3);
  receiveInto(*connection, results);
  system.runUntilIdle();

  EXPECT_EQ(results, (std::vector<std::string>{"abc", "def", "gh complete", "<none> complete"}));
  EXPECT_EQ(connection->lastMinimumIncompleteLength(), 1u);
  // The value comes from the latest receive, which used the default maximum, not from the two
  // limited to 3.
  EXPECT_EQ(connection->lastMaximumLength(), 65536u);
}

TEST_F(SimNetworkStackTest, ReceiveEndingsAsTheTestGivesThem) {
  // Each case is one action of the remote end and the text that receiveInto should write for it.
  struct Case {
    const char* name;
    std::function<void(sim::SimConnection&)> remote;
    std::string result;
  };
  // The three endings differ in what they carry: a close sets only the end flag, an empty delivery
  // sets nothing but still completes the receive, and an error brings its code.
  const Case cases[] = {
      {"close", [](sim::SimConnection& c) { c.deliverRemoteClose(); }, "<none> complete"},
      {"empty", [](sim::SimConnection& c) { c.deliverReceive({}, false); }, "<none>"},
      {"error",
       [](sim::SimConnection& c) { c.deliverReceiveError(platform::posixError(ECONNRESET)); },
       "<none> error " + std::to_string(ECONNRESET)},
  };
  for (const Case& c : cases) {
    auto connection = connect(c.name);
    connection->start(DispatchQueue::global(DispatchQoS::userInitiated));
    std::vector<std::string> results;
    receiveInto(*connection, results);
    c.remote(*connection);
    system.runUntilIdle();
    EXPECT_EQ(results, std::vector<std::string>{c.result}) << c.name;
  }
}

TEST_F(SimNetworkStackTest, HeldSendsCompleteWhenTheTestSays) {
  auto connection = connect();
  connection->start(DispatchQueue::global(DispatchQoS::userInitiated));
  // Sends now stay pending, which lets a test look at the state between a send and its completion.
  connection->setAutoCompleteSends(false);
  std::vector<std::string> completions;
  auto send = [&](const char* name) {
    connection->send(platform::dataFromString(name), NWConnection::ContentContext::defaultMessage,
                     true, [&completions, name](std::optional<platform::Error> error) {
                       completions.push_back(std::string(name) + (error ? " failed" : " ok"));
                     });
  };
  send("one");
  send("two");
  system.runUntilIdle();
  EXPECT_TRUE(completions.empty());
  EXPECT_EQ(connection->pendingSendCount(), 2u);
  // One result is given to all pending sends, in the order they were made, and the completions
  // still go through the queue.
  connection->completePendingSends(platform::posixError(EPIPE));
  system.runUntilIdle();
  EXPECT_EQ(completions, (std::vector<std::string>{"one failed", "two failed"}));
}

TEST_F(SimNetworkStackTest, CancelFailsEveryOutstandingOperationOnce) {
  auto connection = connect();
  connection->start(DispatchQueue::global(DispatchQoS::userInitiated));
  connection->setAutoCompleteSends(false);
  std::vector<std::string> results;
  int sendFailures = 0;
  auto countFailure = [&](std::optional<platform::Error> error) {
    // Other errors and successes are left out, so the total below proves that each send failed
    // with exactly this code.
    if (error && error->code == ECANCELED) ++sendFailures;
  };
  connection->send(platform::dataFromString("held"), NWConnection::ContentContext::defaultMessage,
                   true, countFailure);
  receiveInto(*connection, results);
  // One send and one receive are outstanding here and must be failed by the cancel; otherwise
  // their callers would wait forever.
  connection->cancel();
  // Operations started after the cancel fail in the same way instead of being held.
  connection->send(platform::dataFromString("late"), NWConnection::ContentContext::defaultMessage,
                   true, countFailure);
  receiveInto(*connection, results);
  system.runUntilIdle();

  const std::string cancelled = "<none> error " + std::to_string(ECANCELED);
  EXPECT_EQ(results, (std::vector<std::string>{cancelled, cancelled}));
  // One failure for the held send and one for the late send; a repeated completion would push this
  // above 2.
  EXPECT_EQ(sendFailures, 2);
  // Only the held send is recorded, as the late one was turned away.
  EXPECT_EQ(connection->sends().size(), 1u);
}

TEST_F(SimNetworkStackTest, ConnectionCallbacksRunInTheContextOfTheirFlow) {
  auto connection = connect("f7");
  connection->start(DispatchQueue::global(DispatchQoS::userInitiated));
  std::string context;
  connection->setStateUpdateHandler([&](const platform::NWConnectionState&) {
    // The context opened in connect is over by now, so "f7" can only come from the connection
    // itself.
    context = system.dispatcher().currentFlowContext();
  });
  connection->setState(NWConnectionStateKind::ready);
  system.runUntilIdle();
  EXPECT_EQ(context, "f7");
}

}  // namespace
