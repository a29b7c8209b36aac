/*
 * Runs a small proxy provider and a small filter provider inside the simulated extension host and
 * compares the events that result. The host creates the providers from factories, or takes one
 * that a test attaches, and then passes starts, flows, data and messages to them. What the
 * providers answer is logged as events, mostly compared here as JSON text. Starting also goes
 * through the simulated settings calls, whose results a test can choose in advance.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/NEFilter.h"
#include "platform/NETransparentProxyProvider.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace {

using platform::NEFilterAction;
using platform::NEFilterNewFlowVerdict;

// A proxy that applies its settings on start and takes every TCP flow by opening a connection.
class RecordingProxy : public platform::NETransparentProxyProvider {
 public:
  // The start completion is handed on to the settings call, so the result of applying the settings
  // is also the result of starting.
  void startProxy(std::optional<platform::PlistDictionary>, StartCompletion completion) override {
    auto settings = std::make_shared<platform::NETransparentProxyNetworkSettings>("127.0.0.1");
    auto rule = std::make_shared<platform::NENetworkRule>();
    rule->protocol = platform::NENetworkRuleProtocol::TCP;
    rule->direction = platform::NETrafficDirection::outbound;
    settings->includedNetworkRules.push_back(rule);
    // Copies the first rule, so protocol and direction carry over and the rule already in the list
    // keeps its empty remote side. The prefix of 32 narrows the copy to a single address.
    auto sentinel = std::make_shared<platform::NENetworkRule>(*rule);
    sentinel->remoteNetwork = platform::NWHostEndpoint::endpointWithHostname("192.0.2.1", "9");
    sentinel->remotePrefix = 32;
    settings->includedNetworkRules.push_back(sentinel);
    setTunnelNetworkSettings(settings, std::move(completion));
  }
  bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) override {
    // Logging comes before the connection is made, and a test below expects the two events in this
    // order.
    logger.info("flow %{public}s", flow->metaData().sourceAppSigningIdentifier);
    // Kept in a member so that the connection outlives this call.
    connection = platform::NWConnection::make(platform::NWEndpoint::Host{"example.com"},
                                              platform::NWEndpoint::Port{443},
                                              platform::NWParameters::tcp());
    return true;
  }
  void handleAppMessage(platform::Data message,
                        std::function<void(std::optional<platform::Data>)> completion) override {
    // Answers at once, with the same bytes or with nothing for an empty message, which gives the
    // tests both forms of reply.
    completion(message.empty() ? std::nullopt : std::optional(message));
  }

  // Both names appear as the subsystem and category of the log event that a test below compares.
  platform::Logger logger{"io.veltrow.Forkgate.Extension", "TransparentProxy"};
  std::shared_ptr<platform::NWConnection> connection;
};

// A filter that applies the settings of a filter that sees every flow and drops datagrams.
class RecordingFilter : public platform::NEFilterDataProvider {
 public:
  void startFilter(std::function<void(std::optional<platform::Error>)> completion) override {
    // As in the proxy, the completion goes straight to the settings call, so an error there
    // becomes the error of the start.
    applySettings(std::make_shared<platform::NEFilterSettings>(
                      std::vector<platform::NEFilterRule>{}, NEFilterAction::filterData),
                  std::move(completion));
  }
  NEFilterNewFlowVerdict handleNewFlow(
      const std::shared_ptr<platform::NEFilterFlow>& flow) override {
    // The cast gives null for a flow that is not a socket flow. Such a flow skips the datagram
    // check and gets the verdict for data filtering.
    auto socket = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
    if (socket && socket->socketType() == platform::SOCK_DGRAM_TYPE) {
      return NEFilterNewFlowVerdict::dropVerdict();
    }
    // Leaves inbound data alone and asks for the first 1024 outbound bytes, as the expected
    // verdict event spells out.
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1024);
  }
  platform::NEFilterDataVerdict handleOutboundData(const std::shared_ptr<platform::NEFilterFlow>&,
                                                   std::uint64_t offset,
                                                   const platform::Data& bytes) override {
    // The pass count is a position from the start of the stream, not the size of this piece:
    // offset 0 with 100 bytes gives 100, and offset 100 with 50 more would give 150.
    return platform::NEFilterDataVerdict::dataVerdict(offset + bytes.size(), 1024);
  }
};

class SimExtensionHostTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the simulated system is already installed when the
  // factories create the providers.
  void SetUp() override {
    system.extensionHost().startSystemExtensionMode(
        {[] { return std::make_shared<RecordingProxy>(); },
         [] { return std::make_shared<RecordingFilter>(); }});
  }

  std::vector<std::string> eventLines(const std::string& name) const {
    std::vector<std::string> lines;
    for (const sim::SimEvent& event : system.eventsNamed(name))
      lines.push_back(event.fields.dump());
    // Only the fields are returned, since the caller has already chosen the event name.
    return lines;
  }

  // The order matters: the installation below refers to this system and has to be destroyed first.
  sim::SimSystem system;
  platform::ScopedSystem installed{system};
};

TEST_F(SimExtensionHostTest, CreatesTheDeclaredProvidersAndAttachesThem) {
  ASSERT_TRUE(system.extensionHost().proxyProvider());
  ASSERT_TRUE(system.extensionHost().filterProvider());
  // The provider already exists at this point, so the configuration has to reach it through a
  // later call to protocolConfiguration().
  system.extensionHost().proxyHost().setProviderConfiguration(
      platform::PlistDictionary{{"defaultAction", "vpn"}});
  auto protocol = std::dynamic_pointer_cast<platform::NETunnelProviderProtocol>(
      system.extensionHost().proxyProvider()->protocolConfiguration());
  ASSERT_TRUE(protocol);
  ASSERT_TRUE(protocol->providerConfiguration);
  // getIf is asked for a string and its result is dereferenced, so this also relies on the value
  // being stored as text.
  EXPECT_EQ(*protocol->providerConfiguration->at("defaultAction").getIf<std::string>(), "vpn");
}

TEST_F(SimExtensionHostTest, WithoutAConfigurationTheProtocolHasNone) {
  auto protocol = std::dynamic_pointer_cast<platform::NETunnelProviderProtocol>(
      system.extensionHost().proxyProvider()->protocolConfiguration());
  ASSERT_TRUE(protocol);
  // Having no configuration is reported as an absent value, not as an empty dictionary.
  EXPECT_EQ(protocol->providerConfiguration, std::nullopt);
}

TEST_F(SimExtensionHostTest, ProxySettingsAnswerWithTheQueuedResultsThenSucceed) {
  // Each start uses up one result, and an empty queue means success. Four starts therefore give
  // busy, success, again, success.
  system.extensionHost().proxyHost().queueSettingsResults({"busy", std::nullopt, "again"});
  for (int start = 0; start < 4; ++start) system.extensionHost().startProxy();
  system.runUntilIdle();

  EXPECT_EQ(eventLines("proxyStarted"),
            (std::vector<std::string>{R"({"error":"busy"})", R"({"error":null})",
                                      R"({"error":"again"})", R"({"error":null})"}));
  // This tail is the same for each request, since the provider builds the same two rules on each
  // start; only the error in front of it differs.
  const std::string rules =
      R"("remoteAddress":"127.0.0.1","rules":[{"direction":"outbound","localNetwork":null,"localPrefix":0,"protocol":"tcp","remoteNetwork":null,"remotePrefix":0},{"direction":"outbound","localNetwork":null,"localPrefix":0,"protocol":"tcp","remoteNetwork":"192.0.2.1:9","remotePrefix":32}]})";
  EXPECT_EQ(eventLines("proxySettings").front(), R"({"error":"busy",)" + rules);
  EXPECT_EQ(eventLines("proxySettings").back(), R"({"error":null,)" + rules);
  EXPECT_EQ(system.extensionHost().proxyHost().requests().size(), 4u);
  // The fourth request succeeded, so the settings in force are the ones it carried.
  EXPECT_EQ(system.extensionHost().proxyHost().appliedSettings(),
            system.extensionHost().proxyHost().requests().back());
}

TEST_F(SimExtensionHostTest, FilterSettingsAnswerWithTheConfiguredError) {
  // The error is read when the settings are applied. Clearing it two lines further down does not
  // change the answer to the first start, although its completion may still be waiting.
  system.extensionHost().filterHost().setApplySettingsError("no");
  system.extensionHost().startFilter();
  system.extensionHost().filterHost().setApplySettingsError(std::nullopt);
  system.extensionHost().startFilter();
  system.extensionHost().stopFilter(1);
  system.runUntilIdle();

  EXPECT_EQ(
      eventLines("filterSettings"),
      (std::vector<std::string>{R"({"defaultAction":"filterData","error":"no","rules":[]})",
                                R"({"defaultAction":"filterData","error":null,"rules":[]})"}));
  EXPECT_EQ(eventLines("filterStarted"),
            (std::vector<std::string>{R"({"error":"no"})", R"({"error":null})"}));
  // The event has no fields, so the reason passed to stopFilter does not appear in it.
  EXPECT_EQ(eventLines("filterStopped"), std::vector<std::string>{"{}"});
}

TEST_F(SimExtensionHostTest, FilterVerdictsAreRecordedPerFlow) {
  auto stream = std::make_shared<sim::SimFilterSocketFlow>(
      sim::auditTokenFor(700, 501), platform::SOCK_STREAM_TYPE,
      platform::NWHostEndpoint::endpointWithHostname("1.1.1.1", "443"), "s1");
  // Built without an audit token or a remote endpoint: the filter decides on the socket type
  // alone, so neither is needed.
  auto datagram = std::make_shared<sim::SimFilterSocketFlow>(
      std::nullopt, platform::SOCK_DGRAM_TYPE, nullptr, "d1");
  // The verdict comes back directly from the call, without running the dispatcher first.
  EXPECT_EQ(system.extensionHost().deliverFilterFlow(datagram),
            NEFilterNewFlowVerdict::dropVerdict());
  system.extensionHost().deliverFilterFlow(stream);
  system.extensionHost().deliverOutboundData(stream, 0, platform::Data(100, 0));

  // The datagram was delivered first and so comes first. Its drop verdict has no filter or peek
  // fields, while the stream's verdict lists all four.
  EXPECT_EQ(
      eventLines("newFlowVerdict"),
      (std::vector<std::string>{
          R"({"flow":"d1","verdict":"drop"})",
          R"({"filterInbound":false,"filterOutbound":true,"flow":"s1","peekInboundBytes":0,"peekOutboundBytes":1024,"verdict":"filterData"})"}));
  // 100 bytes at offset 0 were delivered, so the pass position is 100, and the next look is again
  // 1024 bytes.
  EXPECT_EQ(eventLines("dataVerdict"),
            std::vector<std::string>{
                R"({"flow":"s1","passBytes":100,"peekBytes":1024,"verdict":"data"})"});
}

TEST_F(SimExtensionHostTest, ProxyFlowAnswerFollowsWhatHappenedWhileHandlingIt) {
  auto flow = std::make_shared<sim::SimTCPFlow>(
      platform::NEFlowMetaData{"com.apple.mail", std::nullopt},
      platform::NWHostEndpoint::endpointWithHostname("17.42.251.41", "993"), std::nullopt, "f1");
  EXPECT_EQ(system.extensionHost().deliverProxyFlow(flow), true);

  std::vector<std::string> names;
  for (const sim::SimEvent& event : system.events()) names.push_back(event.event);
  // The answer comes last because the host can log it only after the provider's handler has
  // returned, and the handler logs and connects before that.
  EXPECT_EQ(names, (std::vector<std::string>{"log", "connectionCreated", "proxyFlowAnswer"}));
  const sim::SimEvent& log = system.events()[0];
  EXPECT_EQ(
      log.fields.dump(),
      R"({"args":["com.apple.mail"],"category":"TransparentProxy","format":"flow %{public}s","level":"info","message":"flow com.apple.mail","subsystem":"io.veltrow.Forkgate.Extension"})");
  // The provider never names the flow when it connects. The connection carries f1 because it was
  // made while that flow was being handled.
  EXPECT_EQ(system.network().connections().at(0)->flowId(), "f1");
  EXPECT_EQ(eventLines("proxyFlowAnswer"),
            std::vector<std::string>{R"({"flow":"f1","handled":true})"});
  // The same log call reaches both the event log and the system's capturing sink, and the next
  // line needs this one record to be there.
  ASSERT_EQ(system.logSink().records().size(), 1u);
  EXPECT_EQ(system.logSink().records()[0].format, "flow %{public}s");
}

TEST_F(SimExtensionHostTest, LifecycleAndMessageAnswersAreRecorded) {
  system.extensionHost().sleepProxy();
  system.extensionHost().wakeProxy();
  system.extensionHost().sendAppMessage(platform::dataFromString("{\"command\":\"status\"}"));
  // Empty data makes the provider reply with nothing, which the event shows as a null text.
  system.extensionHost().sendAppMessage({});
  // Moves the virtual clock so that the stop carries a different time from the events before it.
  system.advance(2.5);
  system.extensionHost().stopProxy(0);

  std::vector<std::string> lines;
  for (const sim::SimEvent& event : system.events()) {
    lines.push_back(std::to_string(event.t) + " " + event.event + " " + event.fields.dump());
  }
  // Waking leaves no event, so five calls to the host give four lines.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "0.000000 sleepDone {}",
                       R"(0.000000 appMessageReply {"text":"{\"command\":\"status\"}"})",
                       R"(0.000000 appMessageReply {"text":null})", "2.500000 proxyStopped {}"}));
}

TEST(SimExtensionHostWithoutProviders, EntryPointsReportThatThereIsNone) {
  sim::SimSystem system;
  platform::ScopedSystem installed(system);
  // Empty braces declare neither a proxy nor a filter factory, so the host ends up with no
  // provider to call.
  system.extensionHost().startSystemExtensionMode({});
  EXPECT_FALSE(system.extensionHost().startProxy());
  EXPECT_FALSE(system.extensionHost().startFilter());
  // Without a filter there is no verdict at all, which differs from a verdict that lets the flow
  // pass. None of these calls may log an event either.
  EXPECT_EQ(system.extensionHost().deliverFilterFlow(
                std::make_shared<sim::SimFilterFlow>(std::nullopt, "x")),
            std::nullopt);
  EXPECT_TRUE(system.events().empty());
}

TEST(SimExtensionHostWithoutProviders, AttachesProvidersATestMade) {
  sim::SimSystem system;
  platform::ScopedSystem installed(system);
  auto filter = std::make_shared<RecordingFilter>();
  // The filter is attached directly, with no call to startSystemExtensionMode before it.
  system.extensionHost().attachFilter(filter);
  EXPECT_TRUE(system.extensionHost().startFilter());
  system.runUntilIdle();
  // One settings request shows that the start reached the attached filter, since its startFilter
  // is what applies the settings.
  EXPECT_EQ(system.extensionHost().filterHost().requests().size(), 1u);
}

}  // namespace
