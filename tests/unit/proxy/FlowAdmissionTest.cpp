/*
 * Checks how the proxy provider deals with a new flow: it notes the first one, declines those it
 * does not take, maps helper processes to their application and gives TCP flows the answer of
 * their route. Each test passes simulated flows in and compares the returned bool, the exact log
 * lines, and state kept in the activity log or the shared FlowKillCoordinator. Taking the log
 * lines also empties them, so preparation steps discard their own before the part under test. The
 * first flow adds a line of its own, so tests about later steps use it up beforehand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyList.h"
#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

using Access = TransparentProxyProviderTestAccess;
using platform::LogLevel;
using platform::PlistDictionary;

constexpr std::int32_t kHelperPid = 300;
constexpr std::int32_t kAppPid = 200;
constexpr std::uint32_t kUser = 501;

// Lines are compared as raw format plus separate arguments, so these texts must match the
// provider's formats character for character.
constexpr const char* kFirstFlowLine = "First flow handled at %s app=%s";
constexpr const char* kProtectedLine = "Protected VPN client, passing through: %s";
// The sim's wall clock at its start, as the first-flow line shows it.
constexpr const char* kStartTimeText = "1767225600.000";

// The helper (300) is a child of the application (200) but lives in a different bundle. A token
// for 300 therefore calls for a child mapping, while a token for 200 does not. The application is
// blocked by rule unless a test loads other rules.
class FlowAdmissionTest : public ProxyProviderTest {
 protected:
  void SetUp() override {
    ProxyProviderTest::SetUp();
    // A helper process with a bundle of its own, started by the application.
    system.processes().addProcess(
        {kAppPid, 1, kUser, "/Applications/Example.app/Contents/MacOS/Example"});
    system.bundles().addBundle("/Applications/Example.app", kApp);
    system.processes().addProcess(
        {kHelperPid, kAppPid, kUser, "/Applications/Renderer.app/Contents/MacOS/Renderer"});
    system.bundles().addBundle("/Applications/Renderer.app", helperBundle);
    useRules({{"rules", PlistDictionary{{kApp, "block"}}}});
  }

  // Child mappings stay in the process-wide coordinator, so each test's helper has its own name.
  const std::string helperBundle = std::string("org.example.renderer.") +
                                   testing::UnitTest::GetInstance()->current_test_info()->name();

  // The configuration must be set before the load, which reads it. Lines logged by the load are
  // dropped so that a test sees only what its flows cause.
  void useRules(PlistDictionary configuration) {
    system.extensionHost().proxyHost().setProviderConfiguration(std::move(configuration));
    provider->loadRoutingRules();
    takeLines();
  }

  static std::shared_ptr<sim::SimTCPFlow> tcpFlow(std::string signingIdentifier,
                                                  std::optional<platform::Data> token) {
    return std::make_shared<sim::SimTCPFlow>(
        platform::NEFlowMetaData{std::move(signingIdentifier), std::move(token)},
        platform::NWHostEndpoint::endpointWithHostname("192.0.2.7", "443"));
  }

  // The first flow after construction, which only notes itself; later flows log what they do.
  void admitFirstFlow() {
    // A failed ASSERT_EQ returns from this helper only; the calling test carries on. The empty
    // identifier keeps this flow from leaving a child mapping or an activity entry behind.
    ASSERT_EQ(provider->handleNewFlow(tcpFlow("", std::nullopt)), false);
    takeLines();
  }
};

TEST_F(FlowAdmissionTest, FirstFlowIsNotedOnceEvenWhenDeclined) {
  EXPECT_FALSE(Access::hasLoggedFirstFlow(*provider));
  // Moves the clock from 1767225600.000 to 1767225600.250, so the expected text shows the time of
  // the flow and not the time the provider was made.
  system.advance(0.25);
  // A system daemon's flow: declined before any other step, but still the first one noted.
  EXPECT_FALSE(
      provider->handleNewFlow(tcpFlow("com.apple.mDNSResponder", sim::auditTokenFor(kAppPid, 65))));
  EXPECT_EQ(
      takeLines(),
      (std::vector<LogLine>{proxyLine(LogLevel::debug, kFirstFlowLine,
                                      {text("1767225600.250"), text("com.apple.mDNSResponder")})}));
  EXPECT_TRUE(Access::hasLoggedFirstFlow(*provider));

  // No line at all this time: the mark set by the declined flow above still counts.
  EXPECT_FALSE(provider->handleNewFlow(tcpFlow("", std::nullopt)));
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(FlowAdmissionTest, FlowWithoutSigningIdentifierIsDeclinedSilently) {
  // The token names the helper, which could earn a child mapping. No coordinator line follows, so
  // the empty identifier ends the handling before that step.
  EXPECT_FALSE(provider->handleNewFlow(tcpFlow("", sim::auditTokenFor(kHelperPid, kUser))));
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{proxyLine(LogLevel::debug, kFirstFlowLine,
                                                         {text(kStartTimeText), text("")})}));
  EXPECT_TRUE(Access::activityLog(*provider).empty());
}

TEST_F(FlowAdmissionTest, ProtectedVpnClientPassesWhateverItsRuleSays) {
  admitFirstFlow();
  for (const char* decision : {"direct", "block"}) {
    SCOPED_TRACE(decision);
    // Rules are reloaded on each pass. The "block" pass is the telling one: a block line would
    // appear if the rule were consulted first.
    useRules({{"rules", PlistDictionary{{"com.wireguard.macos", decision}}}});
    auto flow = tcpFlow("com.wireguard.macos", sim::auditTokenFor(kAppPid, kUser));
    EXPECT_FALSE(provider->handleNewFlow(flow));
    EXPECT_EQ(takeLines(), (std::vector<LogLine>{proxyLine(LogLevel::debug, kProtectedLine,
                                                           {text("com.wireguard.macos")})}));
    EXPECT_EQ(flow->record().openCount(), 0);
  }
  EXPECT_TRUE(Access::activityLog(*provider).empty());
}

TEST_F(FlowAdmissionTest, ChildWithABundleOfItsOwnIsMappedToTheApplication) {
  admitFirstFlow();
  // Attributed to the application by its rule's prefix; the helper's own bundle differs.
  auto flow = tcpFlow("com.example.app.renderer", sim::auditTokenFor(kHelperPid, kUser));
  // With the application on the coordinator's blocked list the proxy answers false and leaves the
  // blocking to the filter. TcpFlowGetsTheAnswerOfItsRoute skips this step and gets true under the
  // same rule.
  FlowKillCoordinator::shared().updateBlockedApps({kApp});
  takeLines();

  EXPECT_FALSE(provider->handleNewFlow(flow));
  // The prefix line comes twice because the identifier is resolved once for the child mapping and
  // again for the route. The coordinator line between them pins the order: the mapping is
  // registered before the route is chosen.
  EXPECT_EQ(
      takeLines(),
      (std::vector<LogLine>{
          proxyLine(LogLevel::debug, "Resolved %{public}s -> %{public}s via prefix stripping",
                    {text("com.example.app.renderer"), text(kApp)}),
          coordinatorLine(LogLevel::debug, kChildRegistered, {text(helperBundle), text(kApp)}),
          proxyLine(LogLevel::debug, "Resolved %{public}s -> %{public}s via prefix stripping",
                    {text("com.example.app.renderer"), text(kApp)}),
          proxyLine(LogLevel::info, kBlockLine, {text(kApp), text("192.0.2.7"), text("443")}),
      }));
  // helperBundle was never put on the blocked list itself; it is blocked through its mapping to
  // kApp.
  EXPECT_TRUE(FlowKillCoordinator::shared().shouldBlockFlow(helperBundle));
}

TEST_F(FlowAdmissionTest, NoChildMappingForTheApplicationItselfOrWithoutToken) {
  admitFirstFlow();
  FlowKillCoordinator::shared().updateBlockedApps({kApp});
  takeLines();

  // Process 200 belongs to kApp's own bundle, so parent and child would be the same and nothing is
  // registered.
  EXPECT_FALSE(provider->handleNewFlow(tcpFlow(kApp, sim::auditTokenFor(kAppPid, kUser))));
  EXPECT_FALSE(provider->handleNewFlow(tcpFlow(kApp, std::nullopt)));
  // A token whose process has gone: the lookup fails and the flow goes on.
  EXPECT_FALSE(provider->handleNewFlow(tcpFlow(kApp, sim::auditTokenFor(999, kUser))));

  const LogLine block =
      proxyLine(LogLevel::info, kBlockLine, {text(kApp), text("192.0.2.7"), text("443")});
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{block, block, block}));
  // kApp is blocked, so a mapping made by any of the three flows would turn this true.
  EXPECT_FALSE(FlowKillCoordinator::shared().shouldBlockFlow(helperBundle));
}

TEST_F(FlowAdmissionTest, UdpFlowIsDeclinedAfterItsChildMapping) {
  admitFirstFlow();
  useRules({{"rules", PlistDictionary{{kApp, "direct"}}}});
  // The identifier has a rule of its own, so no prefix line is expected; the mapping comes from
  // the token, whose process is in the helper's bundle.
  auto flow = std::make_shared<sim::SimUDPFlow>(
      platform::NEFlowMetaData{kApp, sim::auditTokenFor(kHelperPid, kUser)});

  EXPECT_FALSE(provider->handleNewFlow(flow));
  EXPECT_EQ(takeLines(), (std::vector<LogLine>{coordinatorLine(LogLevel::debug, kChildRegistered,
                                                               {text(helperBundle), text(kApp)})}));
  EXPECT_EQ(flow->record().openCount(), 0);
  EXPECT_TRUE(Access::activityLog(*provider).empty());
}

// A flow of neither protocol's class.
class OtherFlow : public platform::NEAppProxyFlow {
 public:
  const platform::NEFlowMetaData& metaData() const override { return metaData_; }
  // ADD_FAILURE records the failure without stopping, so an unwanted open or close is reported
  // while the provider's call runs to its end.
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint>, Completion) override {
    ADD_FAILURE() << "opened";
  }
  void closeReadWithError(std::optional<platform::Error>) override { ADD_FAILURE() << "closed"; }
  void closeWriteWithError(std::optional<platform::Error>) override { ADD_FAILURE() << "closed"; }

 private:
  platform::NEFlowMetaData metaData_{kApp, std::nullopt};
};

TEST_F(FlowAdmissionTest, FlowOfAnotherClassIsDeclined) {
  admitFirstFlow();
  // kApp is blocked by the rule from SetUp, yet no block line appears: a flow of this class is
  // turned away before its route matters.
  EXPECT_FALSE(provider->handleNewFlow(std::make_shared<OtherFlow>()));
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(FlowAdmissionTest, TcpFlowGetsTheAnswerOfItsRoute) {
  admitFirstFlow();
  // The rule blocks, and the filter has not been told: the proxy closes the flow itself.
  auto flow = tcpFlow(kApp, sim::auditTokenFor(kAppPid, kUser));
  // True means the proxy took the flow. Comparing with an engaged optional rejects a false answer
  // and an empty one alike.
  EXPECT_EQ(system.extensionHost().deliverProxyFlow(flow), std::optional<bool>(true));
  EXPECT_EQ(takeLines(),
            (std::vector<LogLine>{proxyLine(LogLevel::info, kBlockLine,
                                            {text(kApp), text("192.0.2.7"), text("443")})}));
  // Must be fatal, since the next line indexes the first entry.
  ASSERT_EQ(Access::activityLog(*provider).size(), 1u);
  EXPECT_EQ(Access::activityLog(*provider)[0].actualRoute, "blocked");
}

}  // namespace
}  // namespace forkgate
