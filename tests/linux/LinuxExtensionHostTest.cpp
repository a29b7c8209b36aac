/*
 * Starts a LinuxExtensionHost on fake interception rules, a fake flow queue and fake socket
 * owners, feeds it settings, flows, sleeps and stops, and compares what comes out. The scripted
 * providers and the scripted sleep-wake source write into one shared journal, so a test can assert
 * the order across them as well as the content. A typical test starts the host, applies settings
 * through the providers, sets the verdicts they will give, and then calls hold or send on the
 * queue. The proxy hears of new flows once its settings are in force, so settings come before
 * flows. The last part needs no host: it hands edited proxy rules to proxyInterceptionFor and
 * checks the meaning or the refusal.
 */
#include "forkgate_linux/LinuxExtensionHost.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/ThreadDispatcher.h"
#include "host/HeldFlowRouter.h"
#include "host/InterceptionSettings.h"
#include "platform/Log.h"
#include "support/AwaitCompletion.h"
#include "support/CapturedLogLines.h"
#include "support/FakeInterception.h"
#include "support/ProviderSettings.h"
#include "support/ScopedCapturingLog.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::EventCount;
using forkgate_test::FakeFlowQueue;
using forkgate_test::FakeInterceptionRules;
using forkgate_test::FakeSocketOwners;
using forkgate_test::filterSettings;
using forkgate_test::flowTuple;
using forkgate_test::Journal;
using forkgate_test::LogLine;
using forkgate_test::proxySettings;
using forkgate_test::ScopedCapturingLog;
using linuxhost::InterceptionRuleSet;
using linuxhost::NewFlowVerdict;
using linuxhost::PayloadVerdict;
using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

// Records are picked by this subsystem together with the category "ExtensionHost", so a change of
// either name in the host empties hostRecords and fails the size checks of the tests that use it.
constexpr const char* kHostSubsystem = "io.veltrow.Forkgate.Platform";

// The extension host's own log records, in order.
std::vector<platform::LogRecord> hostRecords(forkgate_test::ScopedCapturingLog& log) {
  return log.recordsOf(kHostSubsystem, "ExtensionHost");
}

// What the providers saw, in order, shared by both.
using Calls = Journal<std::string>;

// The metadata the test names an owner by: the pid as the one byte of its audit token, and in
// its signing identifier.
platform::NEFlowMetaData metaDataOfPid(pid_t pid) {
  // The cast keeps the low eight bits, so test pids have to stay below 256 to be told apart: 42
  // gives the byte 42 and "app42", while 300 would give the byte 44 and "app300".
  return platform::NEFlowMetaData{"app" + std::to_string(pid),
                                  platform::Data{static_cast<std::uint8_t>(pid)}};
}

// Gives "host:port", or "none" both for a null pointer and for an endpoint of another kind,
// because the cast yields null in either case.
std::string endpointText(const std::shared_ptr<platform::NWEndpoint>& endpoint) {
  const auto host = std::dynamic_pointer_cast<platform::NWHostEndpoint>(endpoint);
  return host ? host->hostname() + ":" + host->port() : "none";
}

// A filter whose verdicts the test sets per remote port.
class ScriptedFilter : public platform::NEFilterDataProvider {
 public:
  // Holds a reference, so the journal has to outlive the filter; the fixture declares calls before
  // filter for that.
  explicit ScriptedFilter(Calls& calls) : calls_(calls) {}

  void startFilter(std::function<void(std::optional<platform::Error>)> completion) override {
    calls_.add("startFilter");
    // Answers before returning, so the start has no pending filter step once this call is over.
    completion(std::nullopt);
  }
  void stopFilter(platform::NEProviderStopReason reason,
                  std::function<void()> completion) override {
    calls_.add("stopFilter " + std::to_string(reason));
    completion();
  }
  NEFilterNewFlowVerdict handleNewFlow(
      const std::shared_ptr<platform::NEFilterFlow>& flow) override {
    // The result is used without a null check: this filter expects its flows to be socket flows,
    // TCP and UDP alike.
    const auto socket = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
    calls_.add(
        "filter newFlow " + endpointText(socket->remoteEndpoint()) + " type " +
        std::to_string(socket->socketType()) + " token " +
        (flow->sourceAppAuditToken() ? std::to_string((*flow->sourceAppAuditToken())[0]) : "none"));
    // Taken after the journal entry and for the verdict alone; the test may change the answer from
    // a thread other than the one asking.
    std::lock_guard lock(mutex_);
    return newFlowVerdict_;
  }
  NEFilterDataVerdict handleOutboundData(const std::shared_ptr<platform::NEFilterFlow>& flow,
                                         std::uint64_t offset,
                                         const platform::Data& bytes) override {
    const auto socket = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
    // Records the size and the offset but not the content, which lets a test recognise an empty
    // batch ("bytes 0") and the offset the host has counted up to.
    calls_.add("filter outbound " + endpointText(socket->remoteEndpoint()) + " offset " +
               std::to_string(offset) + " bytes " + std::to_string(bytes.size()));
    std::lock_guard lock(mutex_);
    return dataVerdict_;
  }

  // The verdict stays until it is set again and applies to whichever flow comes next; a test that
  // needs two different answers changes it between two holds.
  void answerNewFlows(NEFilterNewFlowVerdict verdict) {
    std::lock_guard lock(mutex_);
    newFlowVerdict_ = verdict;
  }
  void answerData(NEFilterDataVerdict verdict) {
    std::lock_guard lock(mutex_);
    dataVerdict_ = verdict;
  }

 private:
  Calls& calls_;
  std::mutex mutex_;
  // Both answers start as allow, so a test that sets none has a filter that neither drops nor
  // watches.
  NEFilterNewFlowVerdict newFlowVerdict_ = NEFilterNewFlowVerdict::allowVerdict();
  NEFilterDataVerdict dataVerdict_ = NEFilterDataVerdict::allowVerdict();
};

// A proxy that takes the flows the test tells it to and keeps them.
class ScriptedProxy : public platform::NETransparentProxyProvider {
 public:
  explicit ScriptedProxy(Calls& calls) : calls_(calls) {}

  void startProxy(std::optional<platform::PlistDictionary> /*options*/,
                  StartCompletion completion) override {
    calls_.add("startProxy");
    completion(std::nullopt);
  }
  void stopProxy(platform::NEProviderStopReason reason, std::function<void()> completion) override {
    calls_.add("stopProxy " + std::to_string(reason));
    completion();
  }
  void sleep(std::function<void()> completion) override {
    calls_.add("sleep");
    // The journal of names cannot show where a call ran, so the thread is kept beside it, one
    // entry per sleep and one per wake, in the order they came.
    threads_.add(std::this_thread::get_id());
    completion();
  }
  void wake() override {
    calls_.add("wake");
    threads_.add(std::this_thread::get_id());
  }
  bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) override {
    // A null result means a flow that is not TCP; its line says "udp" and leaves the endpoint out.
    const auto tcp = std::dynamic_pointer_cast<platform::NEAppProxyTCPFlow>(flow);
    const std::optional<platform::Data>& token = flow->metaData().sourceAppAuditToken;
    calls_.add(std::string("proxy newFlow ") +
               (tcp ? "tcp " + endpointText(tcp->remoteEndpoint()) : "udp") + " token " +
               (token ? std::to_string((*token)[0]) : "none") + " id " +
               flow->metaData().sourceAppSigningIdentifier);
    std::lock_guard lock(mutex_);
    // A declined flow is not kept, so this proxy adds no owner to it; only the question stays in
    // the journal.
    if (!takes_) return false;
    // Held until the proxy goes, as a proxy at work would hold it. The reference keeps alive what
    // the flow itself holds, which is why the fixture stops the loop explicitly in TearDown.
    kept_.push_back(flow);
    return true;
  }

  void takeFlows(bool takes) {
    std::lock_guard lock(mutex_);
    takes_ = takes;
  }
  // The threads its sleeps and wakes were called on.
  std::vector<std::thread::id> sleepWakeThreads() { return threads_.entries(); }

 private:
  Calls& calls_;
  Journal<std::thread::id> threads_;
  std::mutex mutex_;
  // Declines until takeFlows(true), so a test that says nothing about the proxy gets verdicts that
  // come from the filter alone.
  bool takes_ = false;
  std::vector<std::shared_ptr<platform::NEAppProxyFlow>> kept_;
};

// A sleep-wake source the test drives; its handlers stay callable after its stop, as a late
// event of a real one would be.
class ScriptedSleepWake : public linuxhost::SleepWakeSource {
 public:
  explicit ScriptedSleepWake(Calls& calls) : calls_(calls) {}

  void start(Handlers handlers) override {
    std::lock_guard lock(mutex_);
    // Stored under the lock before started_ is set, so whoever sees started() return true also
    // finds the handlers in place.
    handlers_ = std::move(handlers);
    started_ = true;
  }
  // Leaves handlers_ and started_ as they are. The journal entry gives the stop a place in the
  // order of the provider calls.
  void stop() override { calls_.add("sleepWake stopped"); }

  bool started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // May be called once start() has stored the handlers; a test waits for started() first. The
  // handler receives ready and decides whether to call it, so a test can count the sleeps that
  // were answered.
  void sleep(std::function<void()> ready) { handlers().sleeping(std::move(ready)); }
  void wake() { handlers().woke(); }

 private:
  // Returns a copy, so the lock is released before a handler runs and a handler that came back
  // into this object would not block on it.
  Handlers handlers() {
    std::lock_guard lock(mutex_);
    return handlers_;
  }

  Calls& calls_;
  std::mutex mutex_;
  Handlers handlers_;
  bool started_ = false;
};

// Watches outbound data and leaves inbound alone. The "inboundOnly" case has the two sides the
// other way round and is expected to pass unwatched.
const NEFilterNewFlowVerdict kWatch = NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1);

// Owns what a host refers to, while each test keeps the host itself in a local variable; the host
// is therefore destroyed at the end of the test body, before TearDown and before the fakes.
// Members go in reverse order of declaration, so the journal outlives the providers that write to
// it.
class LinuxExtensionHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty refusal makes the fake accept rule sets; a test that wants a failure sets an error
    // here and clears it again.
    rules.refuseWith(std::nullopt);
    // Only the TCP flow gets an owner. The UDP flow is left without one, which is where the "token
    // none" and the empty identifier in its expected lines come from.
    owners.own(tcpFlow, linuxhost::SocketOwner{42, 501, 7, "/usr/bin/app"});
  }
  // Taken-over flows hold the loop too: were a task of the loop to let go of the last one after
  // the fixture's reference went, the loop would be destroyed, and stopped, on its own thread.
  // Stopped here, it is joined and its pending work released on the test's thread.
  void TearDown() override { loop->stop(); }

  // Reads sleepWake and stopWaitSeconds when the host is made, so a test has to set them before
  // makeHost or startedHost; a later change does not reach the host.
  linuxhost::LinuxExtensionHostOptions options() {
    linuxhost::LinuxExtensionHostOptions options;
    options.channelPath = directory / "run/provider.sock";
    options.lockPath = directory / "run/extension.lock";
    // Records the status and returns, which keeps the test process alive. The host's code after
    // the exit call therefore goes on running in a test, unlike after a real exit.
    options.exitProcess = [this](int status) { exits.add(status); };
    options.sleepWake = sleepWake;
    options.stopWaitSeconds = stopWaitSeconds;
    return options;
  }

  // Passes rules, queue and owners by reference to the fixture's own fakes. Two hosts made here
  // share them, together with the lock and the channel path; the second-instance test relies on
  // that.
  std::unique_ptr<linuxhost::LinuxExtensionHost> makeHost() {
    return std::make_unique<linuxhost::LinuxExtensionHost>(
        dispatcher, noRegistration, loop,
        linuxhost::InterceptionParts{
            rules, queue, owners,
            [](const linuxhost::SocketOwner& owner) { return metaDataOfPid(owner.pid); }},
        options());
  }

  // Creates both providers and waits until the proxy has started.
  std::unique_ptr<linuxhost::LinuxExtensionHost> startedHost() {
    std::unique_ptr<linuxhost::LinuxExtensionHost> host = makeHost();
    platform::NEProviderClasses classes;
    // The factories hand out the fixture's own instances instead of new ones, so a test can set
    // verdicts on, and apply settings through, the very objects the host uses.
    classes.transparentProxyProvider = [this] { return proxy; };
    classes.filterDataProvider = [this] { return filter; };
    host->startSystemExtensionMode(classes);
    // On a timeout the failure is recorded inside waitForCall and this function goes on to return
    // the host, so the test body still runs and may report further failures.
    waitForCall("startProxy");
    return host;
  }

  // Polls the journal up to 3000 times with 10 ms between, about 30 seconds at the least before it
  // gives up. The whole text has to match: waiting for "stopProxy" would not find "stopProxy 1".
  void waitForCall(const std::string& call) {
    for (int turn = 0; turn < 3000; ++turn) {
      for (const std::string& seen : calls.entries()) {
        if (seen == call) return;
      }
      ::usleep(10000);
    }
    FAIL() << "never called: " << call;
  }

  // Asks through the provider, as its own code would, and turns the completion into a return
  // value: nothing for success, the error otherwise. A null pointer takes the proxy's settings
  // away.
  std::optional<platform::Error> applyProxy(
      std::shared_ptr<platform::NETransparentProxyNetworkSettings> settings) {
    return forkgate_test::awaitCompletion([&](forkgate_test::ErrorCompletion done) {
      proxy->setTunnelNetworkSettings(std::move(settings), std::move(done));
    });
  }
  // The filter's counterpart of applyProxy. When it returns, the answer has arrived, so a flow
  // held next meets the new settings.
  std::optional<platform::Error> applyFilter(std::shared_ptr<platform::NEFilterSettings> settings) {
    return forkgate_test::awaitCompletion([&](forkgate_test::ErrorCompletion done) {
      filter->applySettings(std::move(settings), std::move(done));
    });
  }
  // Calls that came after the start (the proxy's start is the last of it).
  std::vector<std::string> callsAfterStart() {
    std::vector<std::string> all = calls.entries();
    std::vector<std::string> later;
    bool started = false;
    // The push comes before the flag is set, which leaves the start line itself out:
    // "startFilter", "startProxy", "sleep" gives just "sleep". Without a "startProxy" in the
    // journal the result is empty.
    for (const std::string& call : all) {
      if (started) later.push_back(call);
      if (call == "startProxy") started = true;
    }
    return later;
  }

  forkgate_test::TemporaryDirectory directory;
  // Names a file that is not created here, in a directory made for the test.
  linuxhost::RegistrationSource noRegistration{directory / "missing.json"};
  std::shared_ptr<linuxhost::EventLoop> loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::ThreadDispatcher dispatcher{2};
  FakeInterceptionRules rules;
  FakeFlowQueue queue;
  FakeSocketOwners owners;
  Journal<int> exits;
  Calls calls;
  // None unless a test gives one.
  std::shared_ptr<ScriptedSleepWake> sleepWake;
  // Long enough that providers which answer at once never meet the bound; tests about the bound
  // lower it to 0.05 before making the host.
  double stopWaitSeconds = 5;
  std::shared_ptr<ScriptedFilter> filter = std::make_shared<ScriptedFilter>(calls);
  std::shared_ptr<ScriptedProxy> proxy = std::make_shared<ScriptedProxy>(calls);
  const linuxhost::FlowTuple tcpFlow = flowTuple(IPPROTO_TCP, 40000, "192.0.2.1", 443);
  const linuxhost::FlowTuple udpFlow = flowTuple(IPPROTO_UDP, 40001, "192.0.2.2", 53);
};

// The scripted providers apply no settings when they start, so the single removal is the whole
// rule history here and can be compared exactly.
TEST_F(LinuxExtensionHostTest, StartRemovesLeftRulesThenStartsTheFilterBeforeTheProxy) {
  ScopedCapturingLog log;
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  host->startSystemExtensionMode(platform::NEProviderClasses{});  // a second start changes nothing

  EXPECT_EQ(host->transparentProxyProvider(), proxy);
  EXPECT_EQ(host->filterDataProvider(), filter);
  EXPECT_EQ(rules.events(), std::vector<std::string>{"removeAll"});
  EXPECT_EQ(calls.entries(), (std::vector<std::string>{"startFilter", "startProxy"}));
  // An assertion rather than an expectation: the port is part of the log arguments compared below,
  // and zero would mean there is no takeover port to speak of.
  ASSERT_NE(host->takeoverPort(), 0);
  struct stat status {};
  EXPECT_EQ(::stat((directory / "run/provider.sock").c_str(), &status), 0);

  const std::vector<platform::LogRecord> records = hostRecords(log);
  // The exact count shows that the second start logged nothing. It also guards the two index
  // accesses that follow.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].format,
            "Providers created (proxy=%{bool}d filter=%{bool}d); takeover port %ld");
  EXPECT_EQ(records[0].arguments,
            (std::vector<platform::LogValue>{true, true,
                                             static_cast<std::int64_t>(host->takeoverPort())}));
  EXPECT_EQ(records[1].format, "Proxy started; the extension is ready");
}

// Both providers' settings make one rule set; each request is applied whole.
TEST_F(LinuxExtensionHostTest, SettingsOfBothProvidersBecomeOneRuleSet) {
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  const std::uint16_t port = host->takeoverPort();
  // A request and the rule set that has to be in force after it. The steps build on one another,
  // so their order matters: each expectation includes what earlier steps left behind.
  struct Step {
    const char* name;
    std::function<std::optional<platform::Error>()> request;
    InterceptionRuleSet expected;
  };
  // The proxy's settings turn on the first two flags and bring the port, the filter's turn on the
  // third. Removing the proxy's goes back to {false, false, true, 0}: the filter's part survives
  // and the port returns to 0.
  const std::vector<Step> steps = {
      {"filter", [&] { return applyFilter(filterSettings()); }, {false, false, true, 0}},
      {"proxy", [&] { return applyProxy(proxySettings(false)); }, {true, true, true, port}},
      {"sentinel", [&] { return applyProxy(proxySettings(true)); }, {true, true, true, port}},
      {"proxy removed", [&] { return applyProxy(nullptr); }, {false, false, true, 0}},
      {"filter removed", [&] { return applyFilter(nullptr); }, {false, false, false, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.request(), std::nullopt);
    // Asserted before back() is called, which is undefined on an empty vector.
    ASSERT_FALSE(rules.applied().empty());
    EXPECT_EQ(rules.applied().back(), step.expected);
  }
  // Five requests, five rule sets: no request is split into several steps, and the sentinel
  // request installs its set again although it equals the one before.
  EXPECT_EQ(rules.applied().size(), steps.size());
}

// A refused rule set reaches the provider as its error and leaves the settings in force as they
// were; settings the rules cannot express are refused before any rule is touched.
TEST_F(LinuxExtensionHostTest, RefusedSettingsLeaveTheSettingsInForce) {
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  // Gives the host something in force first, so that the refusals below have a state they could
  // damage.
  ASSERT_EQ(applyFilter(filterSettings()), std::nullopt);

  const platform::Error refusal{"iptables", 4, "resource problem"};
  rules.refuseWith(refusal);
  // The error comes back field for field as the rules gave it, without being wrapped in an error
  // domain of the provider.
  EXPECT_EQ(applyProxy(proxySettings(false)), refusal);
  rules.refuseWith(std::nullopt);

  // Starts from settings that would be accepted and narrows one rule to a /24 remote network, so
  // the refusal can only be due to that network.
  auto narrow = proxySettings(false);
  narrow->includedNetworkRules[0]->remoteNetwork =
      platform::NWHostEndpoint::endpointWithHostname("198.51.100.0", "0");
  narrow->includedNetworkRules[0]->remotePrefix = 24;
  EXPECT_EQ(applyProxy(narrow),
            (platform::Error{platform::NEVPNErrorDomain, EINVAL,
                             "only outgoing rules for every network are supported"}));
  // A default action of drop is refused too, with an error from the filter's domain rather than
  // the VPN one.
  EXPECT_EQ(applyFilter(std::make_shared<platform::NEFilterSettings>(
                std::vector<platform::NEFilterRule>{}, platform::NEFilterAction::drop)),
            (platform::Error{platform::NEFilterErrorDomain, EINVAL,
                             "only the default actions filterData and allow are supported"}));
  ASSERT_EQ(rules.applied().size(), 2u);  // the filter's, then the refused one

  // The refused proxy settings are not in force: new flows do not reach the proxy.
  EXPECT_EQ(queue.hold(tcpFlow), NewFlowVerdict::pass);
  for (const std::string& call : callsAfterStart()) {
    // A search from position 0 backwards can match only at the very start, so this tests for the
    // prefix "proxy"; a line such as "filter newFlow ..." gives npos.
    EXPECT_EQ(call.rfind("proxy", 0), std::string::npos) << call;
  }
}

// One pairing of answers and its outcome. proxyAsked is separate from the verdict because the same
// verdict can come about with or without the proxy having been asked.
struct NewFlowCase {
  const char* name;
  NEFilterNewFlowVerdict filterVerdict;
  bool proxyTakes;
  NewFlowVerdict expected;
  bool proxyAsked;
};

class NewFlowVerdicts : public LinuxExtensionHostTest,
                        public ::testing::WithParamInterface<NewFlowCase> {};

// The filter judges first; the proxy sees what the filter let live.
TEST_P(NewFlowVerdicts, FilterThenProxyDecideTheFlow) {
  // Both settings are applied before the answers are scripted, so the journal after the start
  // holds nothing but the questions about this one flow.
  const NewFlowCase& c = GetParam();
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  ASSERT_EQ(applyFilter(filterSettings()), std::nullopt);
  ASSERT_EQ(applyProxy(proxySettings(false)), std::nullopt);
  filter->answerNewFlows(c.filterVerdict);
  proxy->takeFlows(c.proxyTakes);

  EXPECT_EQ(queue.hold(tcpFlow), c.expected);
  std::vector<std::string> expected = {"filter newFlow 192.0.2.1:443 type 1 token 42"};
  // The identifier "app42" comes from metaDataOfPid, so this line also proves that the owner
  // looked up for the socket reached the proxy's flow.
  if (c.proxyAsked) expected.push_back("proxy newFlow tcp 192.0.2.1:443 token 42 id app42");
  EXPECT_EQ(callsAfterStart(), expected);
}

// The dropped case has a willing proxy, to show that the filter's drop wins and the proxy is not
// asked. Watched and taken gives takeOver, so the proxy's claim outranks the watching; where the
// proxy declines, the filter's verdict decides between watch and pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewFlowVerdicts,
    ::testing::Values(NewFlowCase{"dropped", NEFilterNewFlowVerdict::dropVerdict(), true,
                                  NewFlowVerdict::reject, false},
                      NewFlowCase{"watchedDeclined", kWatch, false, NewFlowVerdict::watch, true},
                      NewFlowCase{"watchedTaken", kWatch, true, NewFlowVerdict::takeOver, true},
                      NewFlowCase{"allowedTaken", NEFilterNewFlowVerdict::allowVerdict(), true,
                                  NewFlowVerdict::takeOver, true},
                      NewFlowCase{"allowedDeclined", NEFilterNewFlowVerdict::allowVerdict(), false,
                                  NewFlowVerdict::pass, true},
                      NewFlowCase{"inboundOnly",
                                  NEFilterNewFlowVerdict::filterDataVerdict(true, 1, false, 0),
                                  false, NewFlowVerdict::pass, true}),
    [](const ::testing::TestParamInfo<NewFlowCase>& info) { return info.param.name; });

// A datagram flow the proxy claims cannot be carried: it passes, and the flow's open fails.
TEST_F(LinuxExtensionHostTest, UdpFlowsReachBothProvidersAndPass) {
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  ASSERT_EQ(applyFilter(filterSettings()), std::nullopt);
  ASSERT_EQ(applyProxy(proxySettings(false)), std::nullopt);
  // The proxy says yes here, and the expected verdict is still pass; for a TCP flow the same
  // answer gives takeOver.
  proxy->takeFlows(true);
  EXPECT_EQ(queue.hold(udpFlow), NewFlowVerdict::pass);
  EXPECT_EQ(callsAfterStart(),
            (std::vector<std::string>{"filter newFlow 192.0.2.2:53 type 2 token none",
                                      "proxy newFlow udp token none id "}));
}

// The verdict the filter gives on a batch and what the queue is told to do with it.
struct PayloadCase {
  const char* name;
  NEFilterDataVerdict verdict;
  PayloadVerdict expected;
};

class PayloadVerdicts : public LinuxExtensionHostTest,
                        public ::testing::WithParamInterface<PayloadCase> {};

// The hold comes first because it is what makes the flow a watched one; a payload sent without it
// passes without a question. The offset and size that go into send, 1200 and 300, have to come out
// unchanged in the filter's line.
TEST_P(PayloadVerdicts, TheFilterJudgesEachBatchOfAWatchedFlow) {
  const PayloadCase& c = GetParam();
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  ASSERT_EQ(applyFilter(filterSettings()), std::nullopt);
  filter->answerNewFlows(kWatch);
  ASSERT_EQ(queue.hold(tcpFlow), NewFlowVerdict::watch);
  filter->answerData(c.verdict);

  EXPECT_EQ(queue.send(tcpFlow, 1200, std::vector<std::uint8_t>(300, 7)), c.expected);
  // Only the last line is compared, since the question about the new flow comes before it in the
  // journal.
  EXPECT_EQ(callsAfterStart().back(), "filter outbound 192.0.2.1:443 offset 1200 bytes 300");
}

// Allow ends the judging with passAll, whereas a data verdict gives pass for this batch alone and
// leaves the flow watched. In the last case 300 passed bytes cover exactly the batch of 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadVerdicts,
    ::testing::Values(
        PayloadCase{"allow", NEFilterDataVerdict::allowVerdict(), PayloadVerdict::passAll},
        PayloadCase{"drop", NEFilterDataVerdict::dropVerdict(), PayloadVerdict::kill},
        PayloadCase{"data", NEFilterDataVerdict::dataVerdict(300, 1), PayloadVerdict::pass}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

TEST_F(LinuxExtensionHostTest, PayloadOfAFlowNobodyWatchesPassesUnasked) {
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  ASSERT_EQ(applyFilter(filterSettings()), std::nullopt);
  // No hold came before, so the host has no memory of this flow. The filter's settings are in
  // force, which shows that they alone do not cause a question.
  EXPECT_EQ(queue.send(tcpFlow, 0, {1, 2, 3}), PayloadVerdict::passAll);
  EXPECT_TRUE(callsAfterStart().empty());
}

// Past the bound the oldest watched flow is forgotten, and its payload passes unwatched.
TEST_F(LinuxExtensionHostTest, MemoryOfWatchedFlowsIsBounded) {
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  ASSERT_EQ(applyFilter(filterSettings()), std::nullopt);
  filter->answerNewFlows(kWatch);
  // With a filter that drops all data, passAll can only mean that it was not asked, and kill shows
  // that the flow was still remembered.
  filter->answerData(NEFilterDataVerdict::dropVerdict());
  // Makes a distinct tuple for each number by spreading it over port and address: 59999 is port
  // 59999 at address 0, 60000 is port 0 at address 1. Without the carry into the address, two
  // numbers could share a tuple and the count of remembered flows would be off.
  const auto flowNumbered = [](std::size_t n) {
    return flowTuple(IPPROTO_TCP, static_cast<std::uint16_t>(n % 60000),
                     "198.51.100." + std::to_string(n / 60000), 443);
  };
  // The bound is included, so the loop holds one flow more than fits. That pushes out flow 0
  // alone, and flow 1 is still there.
  for (std::size_t n = 0; n <= linuxhost::HeldFlowRouter::kMaxTrackedFlows; ++n) {
    // Each flow needs an owner, since one without is not remembered and would not fill the memory.
    owners.own(flowNumbered(n), linuxhost::SocketOwner{42, 501, 7, "/usr/bin/app"});
    ASSERT_EQ(queue.hold(flowNumbered(n)), NewFlowVerdict::watch);
  }
  EXPECT_EQ(queue.send(flowNumbered(0), 0, {1}), PayloadVerdict::passAll);
  EXPECT_EQ(queue.send(flowNumbered(1), 0, {1}), PayloadVerdict::kill);
  EXPECT_EQ(queue.send(flowNumbered(linuxhost::HeldFlowRouter::kMaxTrackedFlows), 0, {1}),
            PayloadVerdict::kill);
}

// The sentinel settings ask the filter at once about every declined flow: a watched one for an
// empty batch at its next offset, an unwatched one for its verdict as a new flow. What the filter
// drops is destroyed; the rest lives on, and the proxy is not asked again.
TEST_F(LinuxExtensionHostTest, FlushResetsTheDeclinedFlowsTheFilterNowDrops) {
  ScopedCapturingLog log;
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  ASSERT_EQ(applyFilter(filterSettings()), std::nullopt);
  ASSERT_EQ(applyProxy(proxySettings(false)), std::nullopt);
  const linuxhost::FlowTuple watchedFlow = tcpFlow;
  const linuxhost::FlowTuple unwatchedFlow = flowTuple(IPPROTO_TCP, 40002, "192.0.2.3", 80);
  // Gets no owner, unlike the other two, and should therefore appear neither among the questions
  // of the flush nor among the destroyed flows.
  const linuxhost::FlowTuple unknownFlow = flowTuple(IPPROTO_TCP, 40003, "192.0.2.4", 80);
  owners.own(unwatchedFlow, linuxhost::SocketOwner{43, 501, 8, "/usr/bin/other"});

  filter->answerNewFlows(kWatch);
  ASSERT_EQ(queue.hold(watchedFlow), NewFlowVerdict::watch);
  filter->answerData(NEFilterDataVerdict::dataVerdict(500, 1));
  // Sends 500 bytes from offset 0 and has them passed, so the next offset is 500. The flush has to
  // ask at exactly that offset, which the expected line checks.
  ASSERT_EQ(queue.send(watchedFlow, 0, std::vector<std::uint8_t>(500, 1)), PayloadVerdict::pass);
  // Changed between the holds: the watched flow keeps the status it got, while the next two are
  // merely allowed and are declined by the proxy.
  filter->answerNewFlows(NEFilterNewFlowVerdict::allowVerdict());
  ASSERT_EQ(queue.hold(unwatchedFlow), NewFlowVerdict::pass);
  ASSERT_EQ(queue.hold(unknownFlow), NewFlowVerdict::pass);  // no owner: not remembered
  // Marks the end of the preparation in the journal, so that the calls of the flush can be cut out
  // by position.
  const std::size_t before = callsAfterStart().size();

  // The watched flow's application left the VPN route; the other one became blocked.
  filter->answerData(NEFilterDataVerdict::dropVerdict());
  // Both answers turn to drop before the flush, because a watched flow is judged by its data
  // verdict and an unwatched one by its new-flow verdict.
  filter->answerNewFlows(NEFilterNewFlowVerdict::dropVerdict());
  // The flush has run by the time this answer arrives: the calls and the destroyed flows are read
  // right after it without waiting.
  ASSERT_EQ(applyProxy(proxySettings(true)), std::nullopt);

  std::vector<std::string> flushCalls = callsAfterStart();
  flushCalls.erase(flushCalls.begin(), flushCalls.begin() + static_cast<long>(before));
  // The order in which the flows are asked about is not part of what is tested, so the lines are
  // sorted; "filter newFlow" sorts before "filter outbound". The destroyed flows are compared in
  // either order for the same reason.
  std::sort(flushCalls.begin(), flushCalls.end());
  EXPECT_EQ(flushCalls,
            (std::vector<std::string>{"filter newFlow 192.0.2.3:80 type 1 token 43",
                                      "filter outbound 192.0.2.1:443 offset 500 bytes 0"}));
  std::vector<linuxhost::FlowTuple> destroyed = queue.destroyed();
  // Stops the test on any other count, as both elements are read next.
  ASSERT_EQ(destroyed.size(), 2u);
  EXPECT_TRUE((destroyed[0] == watchedFlow && destroyed[1] == unwatchedFlow) ||
              (destroyed[1] == watchedFlow && destroyed[0] == unwatchedFlow));
  const std::vector<platform::LogRecord> records = hostRecords(log);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().format, "Declined-flow flush reset %ld flows");
  EXPECT_EQ(records.back().arguments, std::vector<platform::LogValue>{std::int64_t{2}});

  // Forgotten once reset: a second flush asks about nothing.
  ASSERT_EQ(applyProxy(proxySettings(true)), std::nullopt);
  // The count is cumulative, so two after a second flush means that the flush added none.
  EXPECT_EQ(queue.destroyed().size(), 2u);
}

TEST_F(LinuxExtensionHostTest, FlushLeavesFlowsTheFilterKeepsUntouched) {
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  ASSERT_EQ(applyFilter(filterSettings()), std::nullopt);
  ASSERT_EQ(applyProxy(proxySettings(false)), std::nullopt);
  filter->answerNewFlows(kWatch);
  ASSERT_EQ(queue.hold(tcpFlow), NewFlowVerdict::watch);
  // Passes nothing and asks for more, an answer that keeps the flow without allowing it for good.
  filter->answerData(NEFilterDataVerdict::dataVerdict(0, 1));
  const std::size_t before = callsAfterStart().size();

  ASSERT_EQ(applyProxy(proxySettings(true)), std::nullopt);
  // Going back to the ordinary settings asks the filter nothing: the journal below holds one
  // question for the two requests, at offset 0 because no payload was sent.
  ASSERT_EQ(applyProxy(proxySettings(false)), std::nullopt);
  EXPECT_TRUE(queue.destroyed().empty());
  const std::vector<std::string> after = callsAfterStart();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
            std::vector<std::string>{"filter outbound 192.0.2.1:443 offset 0 bytes 0"});
}

// The stop takes the filter down first, then the proxy, every rule (so that nothing is queued
// after the queue's last read), the queue and the channel.
TEST_F(LinuxExtensionHostTest, StopEndsEverythingInOrderOnce) {
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  std::vector<std::string> rulesAtQueueStop;
  // Copies the rule history at the moment the queue stops. Comparing only the final history would
  // not show whether the rules were gone before the queue or after it.
  queue.setWhenStopped([&] { rulesAtQueueStop = rules.events(); });
  EventCount done;
  host->stop([&] { done.add(); });
  // Comes while or after the first stop does its work. The count of one at the end shows that it
  // neither repeated a step nor had its own completion run by then.
  host->stop([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_EQ(callsAfterStart(), (std::vector<std::string>{"stopFilter 1", "stopProxy 1"}));
  EXPECT_EQ(queue.stops(), 1);
  // The first removal belongs to the start, the second to the stop.
  EXPECT_EQ(rules.events(), (std::vector<std::string>{"removeAll", "removeAll"}));
  EXPECT_EQ(rulesAtQueueStop, (std::vector<std::string>{"removeAll", "removeAll"}));
  struct stat status {};
  // The stat call has to fail now: the stop has removed the socket file that the start created.
  EXPECT_NE(::stat((directory / "run/provider.sock").c_str(), &status), 0);
  EXPECT_EQ(done.count(), 1);
}

// Providers that answer their stop at once, then a wait past the stop's bound: each bound's
// timer finds its step done and runs nothing again.
TEST_F(LinuxExtensionHostTest, StopAnsweredAtOnceRunsEachStepOnceAlsoPastItsBound) {
  stopWaitSeconds = 0.05;
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  EventCount done;
  host->stop([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(1));
  // Its deadline after every bound's: once it runs, the bounds' timers have fired.
  EventCount pastTheBounds;
  // Ten times the wait, so 0.5 seconds against a bound of 0.05; the margin lets the timers of
  // several steps expire before the checks run.
  dispatcher.globalQueue(platform::DispatchQoS::defaultQoS).asyncAfter(10 * stopWaitSeconds, [&] {
    pastTheBounds.add();
  });
  ASSERT_TRUE(pastTheBounds.waitFor(1));
  EXPECT_EQ(callsAfterStart(), (std::vector<std::string>{"stopFilter 1", "stopProxy 1"}));
  EXPECT_EQ(rules.events(), (std::vector<std::string>{"removeAll", "removeAll"}));
  EXPECT_EQ(queue.stops(), 1);
  EXPECT_EQ(done.count(), 1);
}

// Providers that start as the real ones do, applying their settings on the way; at the step the
// test names, the stop comes.
class StagedFilter : public platform::NEFilterDataProvider {
 public:
  // Takes a callback that gets the name of each point as the start reaches it. It runs on the
  // thread that got there, so a stop made from it happens in the middle of the start.
  explicit StagedFilter(std::function<void(const std::string&)> step) : step_(std::move(step)) {}
  void startFilter(std::function<void(std::optional<platform::Error>)> completion) override {
    step_("filter starts");
    // The start is answered from the settings' completion and carries its error, so the host
    // learns of a started filter only after the rules were accepted or refused. Capturing this
    // relies on the filter being alive when that answer comes.
    applySettings(forkgate_test::filterSettings(),
                  [this, completion](std::optional<platform::Error> error) {
                    step_("filter settings answered");
                    completion(error);
                  });
  }
  void stopFilter(platform::NEProviderStopReason, std::function<void()> completion) override {
    completion();
  }
  NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<platform::NEFilterFlow>&) override {
    return NEFilterNewFlowVerdict::allowVerdict();
  }

 private:
  const std::function<void(const std::string&)> step_;
};

class StagedProxy : public platform::NETransparentProxyProvider {
 public:
  explicit StagedProxy(std::function<void(const std::string&)> step) : step_(std::move(step)) {}
  void startProxy(std::optional<platform::PlistDictionary>, StartCompletion completion) override {
    step_("proxy starts");
    setTunnelNetworkSettings(forkgate_test::proxySettings(false),
                             [this, completion](std::optional<platform::Error> error) {
                               // Reported before the start is answered, so a stop made here comes
                               // between the accepted settings and the start's completion.
                               step_("proxy settings answered");
                               completion(error);
                               // Reported after the completion has returned. It is the last use of
                               // the callback, so a test that waits for it knows that this proxy
                               // no longer touches the objects the callback refers to.
                               step_("proxy start answered");
                             });
  }
  void stopProxy(platform::NEProviderStopReason, std::function<void()> completion) override {
    completion();
  }

 private:
  const std::function<void(const std::string&)> step_;
};

// The datagrams sent to $NOTIFY_SOCKET while the object lives, for sd_notify's messages.
class NotifySocket {
 public:
  // Bound to a path for datagrams. Non-blocking, so that reading the messages ends when none is
  // left instead of waiting for another.
  explicit NotifySocket(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the structure was zeroed, so the
    // terminating zero is there even for a path that fills it.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // Takes the variable out of the environment again, so a host made afterwards finds no address
  // left over from this object.
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> all;
    char buffer[256];
    // Each datagram becomes one string, and the loop ends at the first receive that gives no data.
    // Reading consumes them: a second call returns only what came since.
    for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
      all.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    return all;
  }

 private:
  const int fd_;
};

// A stop that comes at any step of the start leaves nothing of the start after it: no ready line,
// no READY=1 after STOPPING=1, no rule installed after the stop's removal.
TEST_F(LinuxExtensionHostTest, StopAtAnyStepOfTheStartLeavesNothingOfTheStartAfterIt) {
  // Four names match steps the staged providers report. "ready" is not one of them and is
  // recognised by the log line instead.
  for (const std::string stopAt : {"filter starts", "filter settings answered", "proxy starts",
                                   "proxy settings answered", "ready"}) {
    SCOPED_TRACE(stopAt);
    FakeInterceptionRules stagedRules;
    FakeFlowQueue stagedQueue;
    // The length of the name tells the sockets apart: 13, 24, 12, 23 and 5 are all different. The
    // fixture's directory is the same in all rounds and the files stay in it, so two names of one
    // length would make the second bind fail.
    NotifySocket notifications(directory / ("notify-" + std::to_string(stopAt.size())));
    forkgate_test::CapturedLogLines log;
    std::unique_ptr<linuxhost::LinuxExtensionHost> host;
    EventCount done;
    std::size_t rulesAtDone = 0;
    std::size_t linesAtDone = 0;
    // Notes how many rule events and log lines there are when the stop reports its end. The counts
    // are compared again later, and anything added in between would be a late piece of the start.
    const auto stop = [&] {
      host->stop([&] {
        rulesAtDone = stagedRules.events().size();
        linesAtDone = log.lines().size();
        done.add();
      });
    };
    EventCount proxyStartAnswered;
    // Refers to host, which the stop uses; that works because host is assigned before
    // startSystemExtensionMode can set off any step.
    const auto step = [&](const std::string& name) {
      if (name == stopAt) stop();
      if (name == "proxy start answered") proxyStartAnswered.add();
    };
    host = std::make_unique<linuxhost::LinuxExtensionHost>(
        dispatcher, noRegistration, loop,
        linuxhost::InterceptionParts{
            stagedRules, stagedQueue, owners,
            [](const linuxhost::SocketOwner& owner) { return metaDataOfPid(owner.pid); }},
        options());
    platform::NEProviderClasses classes;
    // New providers in each round, since the callback refers to that round's local variables and
    // must not be carried into the next.
    classes.transparentProxyProvider = [&] { return std::make_shared<StagedProxy>(step); };
    classes.filterDataProvider = [&] { return std::make_shared<StagedFilter>(step); };
    host->startSystemExtensionMode(classes);
    if (stopAt == "ready") {
      // Stopping before this line would be a stop within the start, which the other rounds cover;
      // here the start has to be complete first.
      ASSERT_TRUE(forkgate_test::waitUntil([&] {
        for (const LogLine& line : log.lines()) {
          if (line.format == "Proxy started; the extension is ready") return true;
        }
        return false;
      }));
      stop();
    }
    ASSERT_TRUE(done.waitFor(1));
    // Whatever of the start was still on its way has had its turn by then.
    EventCount settled;
    dispatcher.globalQueue(platform::DispatchQoS::defaultQoS).asyncAfter(0.2, [&] {
      settled.add();
    });
    ASSERT_TRUE(settled.waitFor(1));

    const std::vector<std::string> events = stagedRules.events();
    EXPECT_EQ(events.back(), "removeAll");
    // An installation after the stop's end would raise the count even if another removal followed
    // it, which the check of the last event would not notice.
    EXPECT_EQ(events.size(), rulesAtDone);
    const std::vector<LogLine> lines = log.lines();
    EXPECT_EQ(lines.size(), linesAtDone);
    const bool ready = std::any_of(lines.begin(), lines.end(), [](const LogLine& line) {
      return line.format == "Proxy started; the extension is ready";
    });
    // The ready line may appear in the one round where the stop came after it, and has to appear
    // there.
    EXPECT_EQ(ready, stopAt == "ready");
    const std::vector<std::string> expected =
        stopAt == "ready" ? std::vector<std::string>{"READY=1", "STOPPING=1"}
                          : std::vector<std::string>{"STOPPING=1"};
    // The whole list is compared, so a second STOPPING=1 or a READY=1 in the wrong place fails as
    // well.
    EXPECT_EQ(notifications.messages(), expected);
    // The proxy's thread is done with what this round holds before it goes.
    if (!stopAt.starts_with("filter")) {
      // Rounds stopped at a filter step end before a proxy start is due, so waiting for one there
      // would run into the timeout.
      EXPECT_TRUE(proxyStartAnswered.waitFor(1));
    }
    // The host is declared before done, the counters and the callback, and would otherwise be
    // destroyed after them. Resetting it here ends it while everything it may still refer to
    // exists.
    host.reset();
  }
}

// A proxy whose start outlives the stop's wait asks for its settings only after the removal:
// they are refused and nothing is installed.
TEST_F(LinuxExtensionHostTest, SettingsAskedForAfterTheStopAreRefused) {
  // Short, so that the stop gives up on the blocked proxy start quickly; set before makeHost,
  // which copies it.
  stopWaitSeconds = 0.05;
  forkgate_test::Gate released;
  EventCount applied;
  EventCount starting;
  // Holds the proxy at its first step, before it asks for settings, until the gate opens. That
  // puts the request after the stop's removal by construction, not by timing.
  const auto step = [&](const std::string& name) {
    if (name == "proxy starts") {
      starting.add();
      EXPECT_TRUE(released.wait());
    }
    if (name == "proxy start answered") applied.add();
  };
  auto staged = std::make_shared<StagedProxy>(step);
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = makeHost();
  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [&] { return staged; };
  // Runs the start on a thread of its own, so that a start held at the gate cannot keep the test
  // from calling stop.
  std::thread start([&] { host->startSystemExtensionMode(classes); });
  ASSERT_TRUE(starting.waitFor(1));
  EventCount done;
  host->stop([&] { done.add(); });
  // Kept as a value instead of asserted at once: a failed assertion would leave the test with the
  // gate shut and the thread not joined, and destroying a joinable std::thread ends the process.
  const bool stopped = done.waitFor(1);
  released.open();
  start.join();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(applied.waitFor(1));
  // One removal from the start and one from the stop, and no event for the settings asked for
  // afterwards.
  EXPECT_EQ(rules.events(), (std::vector<std::string>{"removeAll", "removeAll"}));
}

// A filter that starts as the real one does and drops every flow to port 443.
class DroppingFilter : public platform::NEFilterDataProvider {
 public:
  void startFilter(std::function<void(std::optional<platform::Error>)> completion) override {
    // Hands the start's completion straight to the settings request, so the start succeeds or
    // fails with the settings.
    applySettings(forkgate_test::filterSettings(), std::move(completion));
  }
  void stopFilter(platform::NEProviderStopReason, std::function<void()> completion) override {
    completion();
  }
  NEFilterNewFlowVerdict handleNewFlow(
      const std::shared_ptr<platform::NEFilterFlow>& flow) override {
    const auto socket = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
    return endpointText(socket->remoteEndpoint()).ends_with(":443")
               ? NEFilterNewFlowVerdict::dropVerdict()
               : NEFilterNewFlowVerdict::allowVerdict();
  }
};

// Flows that began while no queue read (before the start, or while an earlier instance was
// down) are judged once the proxy has started, and those the filter drops are reset.
TEST_F(LinuxExtensionHostTest, FlowsOpenBeforeTheStartAreJudgedAndTheDroppedOnesReset) {
  forkgate_test::CapturedLogLines log;
  EventCount asked;
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host =
      std::make_unique<linuxhost::LinuxExtensionHost>(
          dispatcher, noRegistration, loop,
          linuxhost::InterceptionParts{
              rules, queue, owners,
              [](const linuxhost::SocketOwner& owner) { return metaDataOfPid(owner.pid); },
              [&] {
                // Counts how often the host asks for the list of open flows; the expected number
                // is one per start.
                asked.add();
                return std::vector<linuxhost::HeldFlow>{{tcpFlow, 501, true}, {udpFlow, 501, true}};
              }},
          options());
  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [this] { return proxy; };
  classes.filterDataProvider = [] { return std::make_shared<DroppingFilter>(); };
  host->startSystemExtensionMode(classes);
  // Two flows are listed and only the one to port 443 is dropped, hence 2 judged and 1 reset. The
  // whole line is compared, level and arguments included.
  const std::vector<LogLine> judged{{"ExtensionHost",
                                     platform::LogLevel::info,
                                     "Flows open before the start judged: %ld, %ld reset",
                                     {std::int64_t{2}, std::int64_t{1}}}};
  // The judging follows the proxy's start and may still be running when startSystemExtensionMode
  // returns, so the test waits for its closing line before it looks at the queue.
  ASSERT_TRUE(forkgate_test::waitUntil([&] {
    const std::vector<LogLine> lines = log.lines();
    return std::find(lines.begin(), lines.end(), judged[0]) != lines.end();
  }));
  EXPECT_EQ(asked.count(), 1);
  EXPECT_EQ(queue.destroyed(), std::vector<linuxhost::FlowTuple>{tcpFlow});
  EXPECT_EQ(calls.entries(), (std::vector<std::string>{"startProxy"}));  // the proxy not asked
}

// Sleep and wake reach the proxy on the main queue, where the stop comes from too, in the order
// the machine went, from the proxy's start until the stop, which ends them before anything else.
TEST_F(LinuxExtensionHostTest, SleepAndWakeReachTheProxyOnTheMainQueueUntilTheStop) {
  // Set before the host is made, because options() copies the pointer at that moment.
  sleepWake = std::make_shared<ScriptedSleepWake>(calls);
  std::thread::id mainQueueThread;
  // Work on the main queue runs inside runMainLoop, so the test gives it a thread and notes which
  // one. The id is read only after the join, when no other thread can be writing it.
  std::thread mainLoop([&] {
    mainQueueThread = std::this_thread::get_id();
    dispatcher.runMainLoop();
  });
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = startedHost();
  // The source may be started after the proxy's start was recorded, and before that there are no
  // handlers to call.
  ASSERT_TRUE(forkgate_test::waitUntil([&] { return sleepWake->started(); }));
  EventCount ready;
  // The sleep and the wake follow one another without a wait, so the expected order in the journal
  // depends on the host keeping it.
  sleepWake->sleep([&] { ready.add(); });
  sleepWake->wake();
  ASSERT_TRUE(ready.waitFor(1));
  waitForCall("wake");

  EventCount stopped;
  host->stop([&] { stopped.add(); });
  ASSERT_TRUE(stopped.waitFor(1));
  // Late events find the host stopping; the marker after them shows they had their turn.
  sleepWake->sleep([&] { ready.add(); });
  sleepWake->wake();
  EventCount marker;
  dispatcher.mainQueue().async([&] { marker.add(); });
  ASSERT_TRUE(marker.waitFor(1));
  // Ends the loop before the join, which would otherwise wait forever.
  dispatcher.stopMainLoop();
  mainLoop.join();

  // The source is stopped ahead of the filter and the proxy, and the late sleep and wake leave no
  // line at all.
  EXPECT_EQ(callsAfterStart(), (std::vector<std::string>{"sleep", "wake", "sleepWake stopped",
                                                         "stopFilter 1", "stopProxy 1"}));
  EXPECT_EQ(ready.count(), 1);
  EXPECT_EQ(proxy->sleepWakeThreads(),
            (std::vector<std::thread::id>{mainQueueThread, mainQueueThread}));
}

// A proxy that did not start is told of no sleep and no wake.
class RefusingProxy : public platform::NETransparentProxyProvider {
 public:
  void startProxy(std::optional<platform::PlistDictionary> /*options*/,
                  StartCompletion completion) override {
    // Fails the start at once, before startProxy returns, so the outcome is known to the host
    // without a wait.
    completion(platform::Error{"test", 1, "refused"});
  }
};

TEST_F(LinuxExtensionHostTest, AProxyThatDidNotStartIsToldOfNoSleep) {
  sleepWake = std::make_shared<ScriptedSleepWake>(calls);
  const ScopedCapturingLog quiet;
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = makeHost();
  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [] { return std::make_shared<RefusingProxy>(); };
  host->startSystemExtensionMode(classes);
  // Not started at all, which is stronger than started and ignored: no handler exists through
  // which a sleep could reach the proxy.
  EXPECT_FALSE(sleepWake->started());
}

// A second host on the same lock says who holds it and exits, leaving the first one's socket.
TEST_F(LinuxExtensionHostTest, SecondInstanceExitsWithoutTouchingTheFirst) {
  const std::unique_ptr<linuxhost::LinuxExtensionHost> first = startedHost();
  // Created after the first host has started, so the records compared below are those of the
  // second one.
  ScopedCapturingLog log;
  const std::unique_ptr<linuxhost::LinuxExtensionHost> second = makeHost();
  int created = 0;
  platform::NEProviderClasses classes;
  // Counts its calls instead of just returning a proxy. Zero at the end shows that the second host
  // gave up before it created any provider, although the recorded exit returns to it.
  classes.transparentProxyProvider = [&] {
    ++created;
    return std::make_shared<ScriptedProxy>(calls);
  };
  second->startSystemExtensionMode(classes);

  EXPECT_EQ(exits.entries(), std::vector<int>{linuxhost::kExitAlreadyRunning});
  EXPECT_EQ(created, 0);
  EXPECT_EQ(rules.events(), std::vector<std::string>{"removeAll"});  // the first one's only
  struct stat status {};
  // The socket file of the first host still exists; both hosts use the same path, so a careless
  // cleanup by the second would have removed it.
  EXPECT_EQ(::stat((directory / "run/provider.sock").c_str(), &status), 0);
  const std::vector<platform::LogRecord> records = hostRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::LogLevel::error);
  EXPECT_EQ(records[0].format,
            "Another instance (pid %ld) holds the instance lock %{public}s; this instance exits");
  // Both hosts live in this process, so the holder's pid in the message is the test's own. It also
  // means that the lock has to conflict between two hosts of one process.
  EXPECT_EQ(records[0].arguments,
            (std::vector<platform::LogValue>{static_cast<std::int64_t>(::getpid()),
                                             directory / "run/extension.lock"}));
}

// The message channel carries the host application's requests to the proxy.
class AnsweringProxy : public platform::NETransparentProxyProvider {
 public:
  // Puts the request's text into the answer, so the test can tell that the message arrived whole
  // and that the reply belongs to it.
  void handleAppMessage(platform::Data message,
                        std::function<void(std::optional<platform::Data>)> completion) override {
    completion(platform::dataFromString("answer to " + platform::stringFromData(message)));
  }
};

TEST_F(LinuxExtensionHostTest, ExtensionHostCarriesMessagesBetweenTheChannelAndTheProxy) {
  const ScopedCapturingLog quiet;
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = makeHost();
  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [] { return std::make_shared<AnsweringProxy>(); };
  host->startSystemExtensionMode(classes);

  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = directory / "run/provider.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A missing answer makes the receive fail after ten seconds, where the test would otherwise
  // hang.
  const timeval timeout{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A four-byte length, most significant byte first, then the text: 9 for "getStatus", 13 bytes in
  // all. The size is given explicitly because the zeros would end an ordinary C string at once.
  const std::string request("\0\0\0\x09getStatus", 13);
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), 13);
  // Five bytes come before the answer's text, one more than in the request; the last is 0x13, that
  // is 19, the length of "answer to getStatus". The literal is split because the "a" of "answer"
  // is a hex digit and would be taken into the escape.
  const std::string expected = std::string("\0\0\0\0\x13", 5) + "answer to getStatus";
  std::string answer(expected.size(), '\0');
  // Waits for all 24 bytes, since a stream may deliver the prefix and the text separately.
  ASSERT_EQ(::recv(client, answer.data(), answer.size(), MSG_WAITALL),
            static_cast<ssize_t>(expected.size()));
  ::close(client);
  EXPECT_EQ(answer, expected);
}

TEST_F(LinuxExtensionHostTest, ExtensionHostWithNoDeclaredProvidersCreatesNone) {
  ScopedCapturingLog log;
  const std::unique_ptr<linuxhost::LinuxExtensionHost> host = makeHost();
  host->startSystemExtensionMode(platform::NEProviderClasses{});
  EXPECT_EQ(host->transparentProxyProvider(), nullptr);
  EXPECT_EQ(host->filterDataProvider(), nullptr);
  const std::vector<platform::LogRecord> records = hostRecords(log);
  // A single record, the one about the created providers: with no proxy there is no line that says
  // the extension is ready.
  ASSERT_EQ(records.size(), 1u);
  // The takeover port is logged here as well, so the line keeps its form when both flags are
  // false.
  EXPECT_EQ(records[0].arguments,
            (std::vector<platform::LogValue>{false, false,
                                             static_cast<std::int64_t>(host->takeoverPort())}));
}

}  // namespace

namespace {

// An edit applied to the ordinary proxy settings and what the result should mean.
struct ProxyRulesCase {
  const char* name;
  std::function<void(platform::NETransparentProxyNetworkSettings&)> edit;
  std::optional<linuxhost::ProxyInterception> expected;  // nothing: refused
};

class ProxyRulesMeaning : public ::testing::TestWithParam<ProxyRulesCase> {};

// What the proxy's rules catch, or why the kernel's rules cannot express them.
TEST_P(ProxyRulesMeaning, RulesBecomeWhatTheKernelCatches) {
  // Made anew for each case, since the edit changes the settings in place.
  const std::shared_ptr<platform::NETransparentProxyNetworkSettings> settings =
      forkgate_test::proxySettings(false);
  GetParam().edit(*settings);
  const platform::Expected<linuxhost::ProxyInterception> meaning =
      linuxhost::proxyInterceptionFor(settings);
  if (GetParam().expected) {
    ASSERT_TRUE(meaning.hasValue()) << meaning.error().localizedDescription;
    EXPECT_EQ(*meaning, *GetParam().expected);
  } else {
    // Asserted before error() is read, which has a meaning only when there is no value.
    ASSERT_FALSE(meaning.hasValue());
    // Domain and code are compared and the text is not, so the wording of a refusal may change
    // without touching these cases.
    EXPECT_EQ(meaning.error().domain, platform::NEVPNErrorDomain);
    EXPECT_EQ(meaning.error().code, EINVAL);
  }
}

// Sets the protocol and the direction and leaves the networks at their defaults, so a refusal of
// such a rule is not due to a narrowed network.
std::shared_ptr<platform::NENetworkRule> ruleFor(platform::NENetworkRuleProtocol protocol,
                                                 platform::NETrafficDirection direction) {
  auto rule = std::make_shared<platform::NENetworkRule>();
  rule->protocol = protocol;
  rule->direction = direction;
  return rule;
}

// The ordinary settings hold a TCP rule and then a UDP rule; dropping the last one leaves {true,
// false, false}. In the refused cases the acceptable rules stay in the list, so a single rule that
// cannot be expressed is enough to refuse the whole set.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyRulesMeaning,
    ::testing::Values(
        ProxyRulesCase{"tcpAndUdp", [](auto&) {}, linuxhost::ProxyInterception{true, true, false}},
        ProxyRulesCase{"none", [](auto& s) { s.includedNetworkRules.clear(); },
                       linuxhost::ProxyInterception{false, false, false}},
        ProxyRulesCase{"tcpOnly", [](auto& s) { s.includedNetworkRules.pop_back(); },
                       linuxhost::ProxyInterception{true, false, false}},
        ProxyRulesCase{"anyProtocol",
                       [](auto& s) {
                         // One rule for any protocol in any direction stands for both, and gives
                         // the same meaning as separate TCP and UDP rules. An explicitly inbound
                         // rule is refused, as a case below shows.
                         s.includedNetworkRules = {ruleFor(platform::NENetworkRuleProtocol::any,
                                                           platform::NETrafficDirection::any)};
                       },
                       linuxhost::ProxyInterception{true, true, false}},
        ProxyRulesCase{"sentinelAlone",
                       [](auto& s) {
                         // Takes the rules of the sentinel settings and removes the first two, so
                         // what remains sets the third flag without catching TCP or UDP.
                         s.includedNetworkRules =
                             forkgate_test::proxySettings(true)->includedNetworkRules;
                         s.includedNetworkRules.erase(s.includedNetworkRules.begin(),
                                                      s.includedNetworkRules.begin() + 2);
                       },
                       linuxhost::ProxyInterception{false, false, true}},
        ProxyRulesCase{"inbound",
                       [](auto& s) {
                         s.includedNetworkRules.push_back(
                             ruleFor(platform::NENetworkRuleProtocol::TCP,
                                     platform::NETrafficDirection::inbound));
                       },
                       std::nullopt},
        ProxyRulesCase{"localNetwork",
                       [](auto& s) {
                         // Limits the local side instead of the remote one; the test of refused
                         // settings narrows the remote side.
                         s.includedNetworkRules[0]->localNetwork =
                             platform::NWHostEndpoint::endpointWithHostname("10.0.0.0", "0");
                         s.includedNetworkRules[0]->localPrefix = 8;
                       },
                       std::nullopt},
        ProxyRulesCase{"excluded",
                       [](auto& s) {
                         // The excluded rule is outbound and names no network, a form accepted
                         // among the included rules, so it is the exclusion itself that is
                         // refused.
                         s.excludedNetworkRules.push_back(
                             ruleFor(platform::NENetworkRuleProtocol::UDP,
                                     platform::NETrafficDirection::outbound));
                       },
                       std::nullopt}),
    [](const ::testing::TestParamInfo<ProxyRulesCase>& info) { return info.param.name; });

}  // namespace
