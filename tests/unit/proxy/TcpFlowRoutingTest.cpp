/*
 * Sends one TCP flow per table row through the provider's handleTCPFlow and checks the answer, the
 * log lines, the activity record and what was done to the flow. routingCases() holds the rows, and
 * the small helpers above it build the configurations and log lines they expect. SetUp turns a row
 * into simulated interfaces, a provider configuration and the coordinator's two sets, in that
 * order, then drains the log. The test body therefore sees only what the flow itself caused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/PropertyList.h"
#include "unit/LogFormats.h"
#include "unit/proxy/ProxyProviderFixture.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

using Access = TransparentProxyProviderTestAccess;
using platform::LogLevel;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

constexpr const char* kHost = "93.184.216.34";
constexpr const char* kPhysicalAddress = "192.168.1.20";
constexpr const char* kTunnelAddress = "10.8.0.2";

// These formats are compared as text with what the provider logs, apart from their arguments, so a
// wording change in the provider has to be repeated here.
constexpr const char* kFlowLine = "TCP flow: %{public}s, decision: %{public}s";
constexpr const char* kDestinationLine = "  -> %{public}s:%{public}s";
constexpr const char* kDirectLine =
    "DIRECT path: bundleId=%{public}s dest=%{public}s:%{public}s handled=%{bool}d "
    "interface=%{public}s";
constexpr const char* kFallbackBlockLine =
    "VPN fallback BLOCK (filter-enforced): %{public}s -> %{public}s:%s";
constexpr const char* kVpnLine =
    "VPN path: bundleId=%{public}s dest=%{public}s:%{public}s vpnConnected=%{bool}d (OS handles)";

// The fields of a record that the route decides; the others are checked for every record.
struct ExpectedEntry {
  // The decision keeps the rule's own text while the route tells where the flow went: the rule
  // "Direct" is recorded as decision "Direct" with route "vpn".
  std::string routingDecision;
  std::string actualRoute;
  // Absent means the record must have no source address, as for a blocked flow or when no
  // interface supplies one.
  std::optional<std::string> sourceIp;
  std::string destinationIp;
  // Zero when the port text is not a number ("https") or when the flow has no host endpoint.
  std::uint16_t destinationPort;
};

struct Endpoint {
  std::string host;
  std::string port;
};

// The defaults describe a flow that is declined without a record or a log line, so a row names
// only what differs from that. Designated initialisers must follow the order of the fields, so a
// new field has to be placed with the rows in mind.
struct RoutingCase {
  const char* name;
  PlistDictionary configuration = {};
  // What the coordinator's sets name, so what the filter would kill.
  std::vector<std::string> filterBlocked = {};
  // With the VPN down and the fallback "block", this list decides who stops the flow. A listed app
  // gets the answer false and no record, while an unlisted one is answered true, recorded as
  // "blocked" and closed by the proxy.
  std::vector<std::string> filterMonitored = {};
  // False removes both en0 and utun3, so the tunnel address is missing as well as the physical
  // one.
  bool hasPhysicalInterface = true;
  // The port stays text because its parsing is under test: "+8080" is recorded as 8080, "https" as
  // 0.
  std::optional<Endpoint> endpoint = Endpoint{kHost, "443"};  // none: not a host endpoint
  // True when the provider takes the flow, even if only to close it; false leaves it to the OS.
  bool answer = false;
  // Without an entry the activity log must be empty, not merely unchecked.
  std::optional<ExpectedEntry> entry = std::nullopt;
  std::vector<LogLine> lines = {};
  bool closedByProxy = false;
  // The direct path started a session; its line carries a number and a key of its own.
  bool startsSession = false;

  // gtest finds this by argument-dependent lookup and prints the row's name in a failure instead
  // of the raw bytes of the struct.
  friend void PrintTo(const RoutingCase& c, std::ostream* out) { *out << c.name; }
};

// The dictionary comes in by value and is returned with one more key, so the helpers nest:
// rulesFor("vpn", vpnDown("block")) holds rules, vpnConnected and vpnFallback.
PlistDictionary rulesFor(std::string decision, PlistDictionary extra = {}) {
  extra.emplace("rules", PlistDictionary{{kApp, PlistValue(std::move(decision))}});
  return extra;
}
// Used alone it gives kApp no rule, so the flow is decided by the default, which the rows expect
// to be "vpn".
PlistDictionary vpnDown(std::string fallback, PlistDictionary extra = {}) {
  extra.emplace("vpnConnected", false);
  extra.emplace("vpnFallback", std::move(fallback));
  return extra;
}

// The line shows the port text as the endpoint gave it, so "+8080" keeps its sign here although
// the record holds the number 8080.
LogLine blockLine(const std::string& host, const std::string& port) {
  return proxyLine(LogLevel::info, kBlockLine, {text(kApp), text(host), text(port)});
}
// A flow whose decision is not a block starts with these two lines, one at info and one at debug
// level. A block decision logs blockLine alone in their place.
std::vector<LogLine> flowLines(const std::string& decision, const std::string& host,
                               const std::string& port) {
  return {proxyLine(LogLevel::info, kFlowLine, {text(kApp), text(decision)}),
          proxyLine(LogLevel::debug, kDestinationLine, {text(host), text(port)})};
}
// The decision text is a parameter because any text other than "direct" or "block" takes this path
// too. The flag is the only difference between the lines for a VPN that is up and one that is
// down.
std::vector<LogLine> vpnPathLines(const std::string& decision, bool vpnConnected,
                                  const std::string& host = kHost,
                                  const std::string& port = "443") {
  std::vector<LogLine> lines = flowLines(decision, host, port);
  lines.push_back(proxyLine(LogLevel::debug, kVpnLine,
                            {text(kApp), text(host), text(port), flag(vpnConnected)}));
  return lines;
}
// When the fallback blocks, the error line stands where the VPN path line would be. Both ways of
// blocking log the same lines, whether the filter or the proxy stops the flow.
std::vector<LogLine> fallbackBlockLines(const std::string& decision) {
  std::vector<LogLine> lines = flowLines(decision, kHost, "443");
  lines.push_back(
      proxyLine(LogLevel::error, kFallbackBlockLine, {text(kApp), text(kHost), text("443")}));
  return lines;
}

// Lines of this format are looked up by the format alone and taken out before the full comparison.
// Of the arguments, index 2 is the bundle identifier and index 3 the total number of sessions.
constexpr const char* kSessionCreatedLine =
    "Session created: sid=%ld flowHash=%ld bundleId=%{public}s totalSessions=%ld";

// The handled flag equals the answer of handleTCPFlow: true for a flow that was taken or refused
// and closed, false for one handed back to the OS. Without a physical interface the name logged is
// "none".
LogLine directLine(bool handled, const std::string& interface, const std::string& host = kHost,
                   const std::string& port = "443") {
  return proxyLine(LogLevel::debug, kDirectLine,
                   {text(kApp), text(host), text(port), flag(handled), text(interface)});
}
// What the direct path logs before it makes a connection on en0.
std::vector<LogLine> bindingLines(const std::string& port) {
  // These lines come before the port is checked, so the row with port "https" expects them too,
  // followed by the invalid port error.
  return {
      proxyLine(LogLevel::debug, "Binding to interface: %{public}s", {text("en0")}),
      proxyLine(LogLevel::debug,
                "Direct proxy binding to %{public}s for %{public}s -> %{public}s:%{public}s",
                {text("en0"), text(kApp), text(kHost), text(port)}),
      proxyLine(LogLevel::debug, "remoteEndpoint: %{public}s type=%{public}s interface=%{public}s",
                {text(kHost), text("IPv4"), text("en0")})};
}
// The comma fold runs from left to right, so the arguments must be given in the order the lines
// are logged. A braced list cannot be deduced as a parameter pack element, which is why callers
// spell out std::vector<LogLine>{...} even for one line.
template <class... Parts>
std::vector<LogLine> joined(Parts... parts) {
  std::vector<LogLine> lines;
  (lines.insert(lines.end(), parts.begin(), parts.end()), ...);
  return lines;
}

// Many rows come in pairs that differ in one input. A block decision for an app that the filter
// would kill yields false and no record; the same decision without the filter yields true, a
// "blocked" record and a closed flow. The first row also shows that blockedApps wins over a
// "direct" rule for the same app.
std::vector<RoutingCase> routingCases() {
  return {
      {.name = "BlockedAppIsLeftToTheFilter",
       .configuration = rulesFor("direct", {{"blockedApps", PlistArray{kApp}}}),
       .filterBlocked = {kApp},
       .lines = {blockLine(kHost, "443")}},
      {.name = "BlockRuleTheFilterWouldNotKillIsClosedByTheProxy",
       .configuration = rulesFor("block"),
       .answer = true,
       .entry = ExpectedEntry{"block", "blocked", std::nullopt, kHost, 443},
       .lines = {blockLine(kHost, "443")},
       .closedByProxy = true},
      {.name = "BlockByDefaultIsClosedByTheProxy",
       .configuration = {{"defaultAction", "block"}},
       .endpoint = Endpoint{"example.com", "+8080"},
       .answer = true,
       .entry = ExpectedEntry{"block", "blocked", std::nullopt, "example.com", 8080},
       .lines = {blockLine("example.com", "+8080")},
       .closedByProxy = true},
      {.name = "DirectTakenByTheDirectPath",
       .configuration = rulesFor("direct"),
       .answer = true,
       .entry = ExpectedEntry{"direct", "direct", kPhysicalAddress, kHost, 443},
       .lines = joined(flowLines("direct", kHost, "443"), bindingLines("443"),
                       std::vector<LogLine>{directLine(true, "en0")}),
       .startsSession = true},
      {.name = "DirectDeclinedForAPortThatIsNoNumber",
       .configuration = rulesFor("direct"),
       .endpoint = Endpoint{kHost, "https"},
       .entry = ExpectedEntry{"direct", "vpn", kTunnelAddress, kHost, 0},
       .lines = joined(
           flowLines("direct", kHost, "https"), bindingLines("https"),
           std::vector<LogLine>{
               proxyLine(LogLevel::error, "Invalid port: %s, falling back to OS", {text("https")}),
               directLine(false, "en0", kHost, "https")})},
      {.name = "DirectDeclinedForAnEndpointThatIsNoHost",
       .configuration = rulesFor("direct"),
       .endpoint = std::nullopt,
       .entry = ExpectedEntry{"direct", "vpn", kTunnelAddress, "unknown", 0},
       .lines = joined(flowLines("direct", "unknown", "0"),
                       std::vector<LogLine>{
                           proxyLine(LogLevel::error,
                                     "Cannot proxy flow: invalid endpoint, falling back to OS"),
                           directLine(false, "en0", "unknown", "0")})},
      {.name = "DirectRefusedWithoutPhysicalInterfaceUnderBlock",
       .configuration = rulesFor("direct"),
       .hasPhysicalInterface = false,
       .answer = true,
       .entry = ExpectedEntry{"direct", "direct", std::nullopt, kHost, 443},
       .lines = joined(
           flowLines("direct", kHost, "443"),
           std::vector<LogLine>{
               proxyLine(LogLevel::debug,
                         "Direct fallback triggered: behavior=%{public}s bundleId=%{public}s",
                         {text("block"), text(kApp)}),
               proxyLine(LogLevel::error,
                         "No physical interface, BLOCKING direct flow per fallback setting: "
                         "%{public}s",
                         {text(kApp)}),
               directLine(true, "none")}),
       .closedByProxy = true},
      {.name = "VpnUp",
       .configuration = rulesFor("vpn"),
       .entry = ExpectedEntry{"vpn", "vpn", kTunnelAddress, kHost, 443},
       .lines = vpnPathLines("vpn", true)},
      {.name = "VpnUpWithoutTunnelAddress",
       .configuration = rulesFor("vpn"),
       .hasPhysicalInterface = false,
       .entry = ExpectedEntry{"vpn", "vpn", std::nullopt, kHost, 443},
       .lines = vpnPathLines("vpn", true)},
      {.name = "OtherDecisionTextIsRoutedLikeVpn",
       .configuration = rulesFor("Direct"),
       .entry = ExpectedEntry{"Direct", "vpn", kTunnelAddress, kHost, 443},
       .lines = vpnPathLines("Direct", true)},
      {.name = "NotAHostEndpoint",
       .configuration = rulesFor("vpn"),
       .endpoint = std::nullopt,
       .entry = ExpectedEntry{"vpn", "vpn", kTunnelAddress, "unknown", 0},
       .lines = vpnPathLines("vpn", true, "unknown", "0")},
      {.name = "PortTextThatIsNoNumberRecordsZero",
       .configuration = rulesFor("vpn"),
       .endpoint = Endpoint{kHost, "https"},
       .entry = ExpectedEntry{"vpn", "vpn", kTunnelAddress, kHost, 0},
       .lines = vpnPathLines("vpn", true, kHost, "https")},
      {.name = "VpnDownUnderBlockIsLeftToTheFilter",
       .configuration = rulesFor("vpn", vpnDown("block")),
       .filterMonitored = {kApp},
       .lines = fallbackBlockLines("vpn")},
      {.name = "VpnDownUnderBlockForTheDefaultIsClosedByTheProxy",
       .configuration = vpnDown("block"),
       .answer = true,
       .entry = ExpectedEntry{"vpn", "blocked", std::nullopt, kHost, 443},
       .lines = fallbackBlockLines("vpn"),
       .closedByProxy = true},
      {.name = "VpnDownUnderAllowLeavesOverThePhysicalInterface",
       .configuration = rulesFor("vpn", vpnDown("allow")),
       .filterMonitored = {kApp},
       .entry = ExpectedEntry{"vpn", "direct", kPhysicalAddress, kHost, 443},
       .lines = vpnPathLines("vpn", false)},
      {.name = "VpnDownUnderAllowWithoutPhysicalInterface",
       .configuration = rulesFor("vpn", vpnDown("allow")),
       .hasPhysicalInterface = false,
       .entry = ExpectedEntry{"vpn", "direct", std::nullopt, kHost, 443},
       .lines = vpnPathLines("vpn", false)},
      // Only "block" stops a flow while the VPN is down; every other fallback lets it out.
      {.name = "VpnDownUnderDirectLeavesOverThePhysicalInterface",
       .configuration = rulesFor("vpn", vpnDown("direct")),
       .filterMonitored = {kApp},
       .entry = ExpectedEntry{"vpn", "direct", kPhysicalAddress, kHost, 443},
       .lines = vpnPathLines("vpn", false)},
      {.name = "VpnDownUnderAnUnknownFallbackLeavesOverThePhysicalInterface",
       .configuration = vpnDown("Block"),
       .entry = ExpectedEntry{"vpn", "direct", kPhysicalAddress, kHost, 443},
       .lines = vpnPathLines("vpn", false)},
  };
}

// The parameter comes through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would add a second Test base.
class TcpFlowRoutingTest : public ProxyProviderTest,
                           public testing::WithParamInterface<RoutingCase> {
 protected:
  void SetUp() override {
    // The base set-up has to run before anything below uses system or provider.
    ProxyProviderTest::SetUp();
    const RoutingCase& c = GetParam();
    std::vector<sim::SimInterface> interfaces;
    // The two interfaces have separate uses: en0 is the one direct flows bind to, and utun3 only
    // supplies the source address recorded for flows over the VPN.
    if (c.hasPhysicalInterface) {
      interfaces.push_back({"en0", platform::NWInterfaceType::wifi, {kPhysicalAddress}});
      interfaces.push_back({"utun3", platform::NWInterfaceType::other, {kTunnelAddress}});
    }
    system.interfaceAddresses().setInterfaces(std::move(interfaces));
    if (c.hasPhysicalInterface) {
      // The path is set before the monitor starts, and running the queue delivers it. Without that
      // delivery physicalInterface() would still be null and the direct rows would test the
      // refusal instead; the assertion stops the test at that point.
      system.network().setInitialPath(std::vector<std::string>{"en0", "utun3"});
      provider->startPathMonitor();
      system.runUntilIdle();
      ASSERT_NE(provider->physicalInterface(), nullptr);
    }
    // The configuration must be in place before loadRoutingRules, which takes the rules from it.
    system.extensionHost().proxyHost().setProviderConfiguration(c.configuration);
    provider->loadRoutingRules();
    // Both sets are written for every row, empty ones included, because the coordinator is shared
    // by all tests in the process. They are written after the rules are loaded, so the row's own
    // lists are in force when the flow arrives.
    FlowKillCoordinator::shared().updateBlockedApps(
        BundleIdSet(c.filterBlocked.begin(), c.filterBlocked.end()));
    FlowKillCoordinator::shared().updateMonitoredApps(
        BundleIdSet(c.filterMonitored.begin(), c.filterMonitored.end()));
    // Drops what the set-up logged, since the test compares the flow's lines as a complete list.
    takeLines();
  }
};

TEST_P(TcpFlowRoutingTest, AnswersRecordsAndLogsTheRoute) {
  const RoutingCase& c = GetParam();
  // This endpoint has no host and port, and it stays in place for rows whose endpoint is absent.
  // Those rows expect "unknown" and port 0.
  std::shared_ptr<platform::NWEndpoint> remote = std::make_shared<sim::SimOtherEndpoint>();
  if (c.endpoint)
    remote = platform::NWHostEndpoint::endpointWithHostname(c.endpoint->host, c.endpoint->port);
  // The test keeps its own reference to the flow, because it reads the flow's record after the
  // provider has finished with it.
  auto flow = std::make_shared<sim::SimTCPFlow>(platform::NEFlowMetaData{kApp, std::nullopt},
                                                std::move(remote));

  EXPECT_EQ(Access::handleTCPFlow(*provider, flow), c.answer);
  // The lines are taken before the queue runs again, so only those logged during the call itself
  // are compared.
  std::vector<LogLine> lines = takeLines(kProxyCategory);
  const auto sessionLine = std::find_if(lines.begin(), lines.end(), [](const LogLine& line) {
    return line.format == kSessionCreatedLine;
  });
  if (c.startsSession) {
    // This has to be a fatal check, as the iterator is dereferenced in the next lines.
    ASSERT_NE(sessionLine, lines.end());
    EXPECT_EQ(sessionLine->arguments.at(2), text(kApp));
    // The provider has handled no flow before this one, so the total after creation is 1.
    EXPECT_EQ(sessionLine->arguments.at(3), integer(1));
    // Once the line is gone the rest can be compared as a whole. The erase invalidates
    // sessionLine, which must not be used after it.
    lines.erase(sessionLine);
    EXPECT_EQ(Access::sessions(*provider).count(), 1u);
  } else {
    EXPECT_EQ(sessionLine, lines.end());
  }
  // Comparing whole lists means that an extra, missing or reordered line fails the row.
  EXPECT_EQ(lines, c.lines);

  const std::vector<ActivityLogEntryIPC> log = Access::activityLog(*provider);
  if (c.entry) {
    // Fatal because log[0] is read next; it also catches a flow that is recorded twice.
    ASSERT_EQ(log.size(), 1u);
    const ActivityLogEntryIPC& entry = log[0];
    // Equality holds only while the simulated clock stands still between the call and this line,
    // so nothing here may advance time first.
    EXPECT_EQ(entry.timestamp, platform::currentDate());
    EXPECT_EQ(entry.bundleId, kApp);
    EXPECT_EQ(entry.appName, "app");
    EXPECT_EQ(entry.routingDecision, c.entry->routingDecision);
    EXPECT_EQ(entry.actualRoute, c.entry->actualRoute);
    EXPECT_EQ(entry.sourceIp, c.entry->sourceIp);
    EXPECT_EQ(entry.destinationIp, c.entry->destinationIp);
    EXPECT_EQ(entry.destinationPort, c.entry->destinationPort);
    EXPECT_EQ(entry.protocolType, "tcp");
    // Compared with the provider's table, not the row, because a row mentions vpnConnected only
    // when the VPN is down.
    EXPECT_EQ(entry.isVpnConnected, provider->routingTable()->isVpnConnected);
  } else {
    EXPECT_TRUE(log.empty());
  }

  // Opening and closing may complete through queued work, so the queue is run before the flow's
  // record is read.
  system.runUntilIdle();
  const sim::SimAppFlowCore& record = flow->record();
  if (c.closedByProxy) {
    // Opened without a local endpoint, then both sides closed cleanly.
    EXPECT_EQ(record.openCount(), 1);
    EXPECT_EQ(record.localEndpoint(), nullptr);
    // A list with one empty optional means exactly one close and no error; a second close would
    // make the list longer.
    EXPECT_EQ(record.readCloses(), (std::vector<std::optional<platform::Error>>{std::nullopt}));
    EXPECT_EQ(record.writeCloses(), (std::vector<std::optional<platform::Error>>{std::nullopt}));
  } else if (!c.startsSession) {
    // A declined flow still belongs to the OS, so the proxy must not have opened or closed it.
    // Rows that start a session are checked by neither branch.
    EXPECT_EQ(record.openCount(), 0);
    EXPECT_TRUE(record.readCloses().empty());
    EXPECT_TRUE(record.writeCloses().empty());
  }
}

// The rows are built when the tests are registered, before a fixture exists, so routingCases() and
// its helpers must not use system or provider. gtest accepts only letters, digits and underscores
// in the names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Routes, TcpFlowRoutingTest, testing::ValuesIn(routingCases()),
                         [](const testing::TestParamInfo<RoutingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace forkgate
