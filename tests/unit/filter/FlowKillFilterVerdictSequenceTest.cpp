/*
 * Drives one filter provider through scripted sequences and checks, after every step, the exact
 * verdict, log lines and killed-flow records. sequences() supplies the scripts; each step holds
 * one action that either pushes state into the shared coordinator or hands a flow or outbound data
 * to the filter through the simulated host. Flows are described by name in flowCatalogue(), built
 * on first use and kept for the rest of the sequence, so later data reaches the same flow object
 * that was judged before. Coordinator state also carries over from step to step, which makes the
 * order of steps part of each expectation.
 */
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FlowKillFilterTestFixture.h"

namespace forkgate::filter_test {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

// The applications of every sequence: one VPN-routed, one blocked, one both, one with a route the
// filter does not act on, a bundle-less helper of the VPN-routed one, and a process that resolves
// to nothing.
const std::string kBrowser = "io.filtertest.browser";
const std::string kGame = "io.filtertest.game";
const std::string kBoth = "io.filtertest.both";
const std::string kEditor = "io.filtertest.editor";
constexpr std::int32_t kBrowserPid = 101;
constexpr std::int32_t kGamePid = 102;
constexpr std::int32_t kBothPid = 103;
constexpr std::int32_t kEditorPid = 104;
// Its process is added as a child of kBrowserPid with an executable outside any bundle, so it gets
// the browser's bundle id only through its parent.
constexpr std::int32_t kBrowserHelperPid = 201;
// The fixture adds no process with this pid, although "unknown tcp" carries a valid-looking audit
// token for it. That differs from "tokenless tcp", which has no token at all; the two cases log
// different lines.
constexpr std::int32_t kUnknownPid = 299;

enum class Shape { tcp, udp, nonSocket };
// The kinds of remote endpoint a socket flow can have: a host with a port, a null pointer, or an
// endpoint object that is not an NWHostEndpoint.
enum class Remote { host, none, otherKind };

// Host and port count only for a socket flow with Remote::host; makeFlow() ignores them otherwise.
// The port is text, so the catalogue can hold values that are no plain port number, such as
// "https", "70000" or "+0080".
struct FlowDescription {
  std::optional<std::int32_t> pid;  // none: the flow carries no audit token
  Shape shape = Shape::tcp;
  Remote remote = Remote::host;
  std::string host;
  std::string port;
};

// The keys are the names that steps use. The map is a function-local static, so the references
// that makeFlow() takes into it stay valid for the whole run.
const std::map<std::string, FlowDescription>& flowCatalogue() {
  static const std::map<std::string, FlowDescription> flows = {
      {"browser tcp", {kBrowserPid, Shape::tcp, Remote::host, "203.0.113.10", "443"}},
      {"browser tcp 2", {kBrowserPid, Shape::tcp, Remote::host, "203.0.113.20", "8080"}},
      {"browser quic", {kBrowserPid, Shape::udp, Remote::host, "203.0.113.11", "443"}},
      {"browser quic 2", {kBrowserPid, Shape::udp, Remote::host, "203.0.113.21", "443"}},
      {"browser udp", {kBrowserPid, Shape::udp, Remote::host, "203.0.113.12", "3478"}},
      {"browser udp padded port", {kBrowserPid, Shape::udp, Remote::host, "203.0.113.13", "0443"}},
      {"browser udp no endpoint", {kBrowserPid, Shape::udp, Remote::none, "", ""}},
      {"browser tcp other endpoint", {kBrowserPid, Shape::tcp, Remote::otherKind, "", ""}},
      {"browser local", {kBrowserPid, Shape::nonSocket, Remote::none, "", ""}},
      {"browser helper tcp", {kBrowserHelperPid, Shape::tcp, Remote::host, "203.0.113.30", "443"}},
      {"game tcp", {kGamePid, Shape::tcp, Remote::host, "198.51.100.5", "443"}},
      {"game dns", {kGamePid, Shape::udp, Remote::host, "192.0.2.53", "53"}},
      {"game udp", {kGamePid, Shape::udp, Remote::host, "198.51.100.6", "5353"}},
      {"game udp no endpoint", {kGamePid, Shape::udp, Remote::none, "", ""}},
      {"game udp other endpoint", {kGamePid, Shape::udp, Remote::otherKind, "", ""}},
      {"game local", {kGamePid, Shape::nonSocket, Remote::none, "", ""}},
      {"game tcp port too big", {kGamePid, Shape::tcp, Remote::host, "198.51.100.7", "70000"}},
      {"game tcp port name", {kGamePid, Shape::tcp, Remote::host, "198.51.100.8", "https"}},
      {"game tcp empty port", {kGamePid, Shape::tcp, Remote::host, "198.51.100.9", ""}},
      {"game tcp signed port", {kGamePid, Shape::tcp, Remote::host, "198.51.100.10", "+0080"}},
      {"both tcp", {kBothPid, Shape::tcp, Remote::host, "192.0.2.80", "80"}},
      {"editor tcp", {kEditorPid, Shape::tcp, Remote::host, "192.0.2.90", "443"}},
      {"unknown tcp", {kUnknownPid, Shape::tcp, Remote::host, "192.0.2.99", "443"}},
      {"tokenless tcp", {std::nullopt, Shape::tcp, Remote::host, "192.0.2.98", "443"}},
  };
  return flows;
}

// Stands for an endpoint the filter cannot read a host from. The sequences expect "?" for host and
// port in the log line, and no record, when such a flow is killed.
class OtherEndpoint : public platform::NWEndpoint {};

// Throws std::out_of_range for a name the catalogue lacks, so a misspelt step fails instead of
// testing an empty flow.
std::shared_ptr<platform::NEFilterFlow> makeFlow(const std::string& name) {
  const FlowDescription& description = flowCatalogue().at(name);
  std::optional<platform::Data> token;
  if (description.pid) token = sim::auditTokenFor(*description.pid, kUserId);
  // A non-socket flow has neither socket type nor remote endpoint, so it is finished here and its
  // remote field is never looked at.
  if (description.shape == Shape::nonSocket)
    return std::make_shared<sim::SimFilterFlow>(token, name);
  // Stays null for Remote::none, which is how a flow without an endpoint reaches the filter.
  std::shared_ptr<platform::NWEndpoint> remote;
  if (description.remote == Remote::host) {
    remote = platform::NWHostEndpoint::endpointWithHostname(description.host, description.port);
  } else if (description.remote == Remote::otherKind) {
    remote = std::make_shared<OtherEndpoint>();
  }
  const int type =
      description.shape == Shape::udp ? platform::SOCK_DGRAM_TYPE : platform::SOCK_STREAM_TYPE;
  return std::make_shared<sim::SimFilterSocketFlow>(token, type, std::move(remote), name);
}

// What the proxy pushes into the coordinator, and what the system hands to the filter.
struct Monitor {
  // The complete set of VPN-routed applications, not an addition. In RouteLeavesVpn, pushing
  // {kEditor} after {kBrowser, kEditor} takes the browser out, and its watched flow is then
  // dropped as stale.
  BundleIdSet apps;
};
// The set of blocked applications, which takes precedence over VPN routing. Even for a blocked
// application the sequences expect UDP to port 53 ("game dns") to be allowed, with no log line and
// no record.
struct Block {
  BundleIdSet apps;
};
// Until the first of these is pushed, a new flow of a monitored application is dropped as
// uninitialized. The fallback matters while connected is false: "block" kills the flows, whereas
// "allow" keeps them watched and passing.
struct VpnState {
  bool connected;
  std::string fallback;
};
// Resets the coordinator, which empties both application sets and forgets the VPN state, while
// flows judged earlier remain in the fixture.
struct ProxyStopped {};
struct NewFlow {
  // A key of flowCatalogue(). Using the same name again delivers the same flow object a second
  // time.
  std::string flow;
  NEFilterNewFlowVerdict verdict;
};
struct OutboundData {
  std::string flow;
  // Written out by the step, not computed from earlier ones: after chunks of 100 and 1400 bytes on
  // "browser tcp" the next offset is 1500. A sequence may also start midway, as
  // ApplicationBecomesBlocked does at 300.
  std::uint64_t offset;
  std::size_t byteCount;
  NEFilterDataVerdict verdict;
};
using Action = std::variant<Monitor, Block, VpnState, ProxyStopped, NewFlow, OutboundData>;

// A killed-flow record as the proxy collects it from the coordinator; the fields that never vary
// (a fresh id, the time of the kill, route "blocked", no source, VPN down) are checked for all.
struct Record {
  std::string bundleId;
  // Matches the last component of the bundle id, "game" for io.filtertest.game, and not the
  // directory name Game.app.
  std::string appName;
  // Names the rule that killed the flow: "block" for a blocked application, "vpn" for a VPN-routed
  // one while the VPN is down. An application that is both gets "block".
  std::string routingDecision;
  std::string destinationIp;
  // Port text that is no number within 16 bits is recorded as 0, as with "70000", "https" and the
  // empty text, while "+0080" is recorded as 80.
  std::uint16_t destinationPort;
  std::string protocolType;
};

// Empty logs or records mean that none may appear, not that they go unchecked, so a step that
// lists only an action also asserts silence.
struct Step {
  Action action;
  std::vector<LogLine> logs = {};
  std::vector<Record> records = {};
};

struct Sequence {
  // Becomes the suffix of the test's name, so it must be unique among the sequences and use only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<Step> steps;
};

// Lets GoogleTest show a parameter by its name rather than as a dump of its bytes.
void PrintTo(const Sequence& c, std::ostream* out) { *out << c.name; }

const NEFilterNewFlowVerdict kAllow = NEFilterNewFlowVerdict::allowVerdict();
const NEFilterNewFlowVerdict kDrop = NEFilterNewFlowVerdict::dropVerdict();
// Leaves inbound data unfiltered and asks to see outbound data from the first byte on. This is
// what gives the filter a later chance to kill a flow it let start.
const NEFilterNewFlowVerdict kWatch = NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1);
const NEFilterDataVerdict kDataAllow = NEFilterDataVerdict::allowVerdict();
const NEFilterDataVerdict kDataDrop = NEFilterDataVerdict::dropVerdict();
// Lets the given bytes through and asks to peek at one more, so the filter is consulted again for
// the next chunk. A plain allow would end the watching, and a later loss of the VPN could not stop
// the flow.
NEFilterDataVerdict pass(std::uint64_t bytes) { return NEFilterDataVerdict::dataVerdict(bytes, 1); }

// The port is logged as the flow's own text, so "70000" shows up here although the record of the
// same kill holds 0.
LogLine block(const std::string& app, const char* label, const char* host, const char* port) {
  return infoLine("BLOCK: %{public}s %s -> %{public}s:%s", app, label, host, port);
}
// For new flows killed because the VPN is down. UDP gets this line only with the port text "443":
// in the same state the sequences expect port 3478, the padded "0443" and a UDP flow without an
// endpoint to be allowed.
LogLine vpnBlock(const std::string& app, const char* label, const char* host, const char* port) {
  return infoLine("VPN BLOCK: %{public}s %s -> %{public}s:%s", app, label, host, port);
}
LogLine monitoring(const std::string& app) { return debugLine("MONITORING flow: %{public}s", app); }
// Applies to a monitored application before any VPN state has arrived. A blocked application gets
// its ordinary block line and record even then, and an application in neither set is allowed.
LogLine uninitialized(const std::string& app) {
  return infoLine("DROP (uninitialized): %{public}s", app);
}
// For a watched flow whose application is no longer monitored, whether by a new set or a reset. It
// is dropped even while the VPN is up, and leaves no record.
LogLine stale(const std::string& app, long offset) {
  return infoLine("DROP stale VPN flow: %{public}s offset=%ld", app, offset);
}
// For watched flows other than UDP to port 443 when the VPN is down under "block". These drops
// leave no record, whereas the deferred QUIC drop has its own line and does leave one.
LogLine fallbackDrop(const std::string& app, long offset) {
  return infoLine("VPN FALLBACK DROP: %{public}s offset=%ld", app, offset);
}
// Wins over the VPN fallback: in ApplicationBecomesBlocked the VPN is down too, yet even the flow
// to UDP port 443 gets this line, and no record.
LogLine existingBlocked(const std::string& app, long offset) {
  return infoLine("BLOCK DROP (existing flow): %{public}s offset=%ld", app, offset);
}
// Expected both for new flows and for outbound data; only a new flow adds kNoBundleAllowed after
// it.
const LogLine kUnknownResolution =
    debugLine("pid=%d path=%{public}s bundleId=nil", kUnknownPid, "<no path>");
const LogLine kNoBundleAllowed = debugLine("handleNewFlow: no bundleId resolved, allowing");

// Steps build on one another, so inserting or moving one can change what all later ones must
// expect. In VpnGoesDownUnderBlock, "browser udp" is watched while the VPN is up and loses its
// data at offset 20 once it is down; delivered again as a new flow, it is allowed, since only UDP
// to port "443" is killed at that point.
std::vector<Sequence> sequences() {
  return {
      {"BlockedApplication",
       {
           {Monitor{{kBrowser, kBoth}}},
           {Block{{kGame, kBoth}}},
           {VpnState{false, "block"}},
           {NewFlow{"game tcp", kDrop},
            {block(kGame, "TCP", "198.51.100.5", "443")},
            {{kGame, "game", "block", "198.51.100.5", 443, "tcp"}}},
           {NewFlow{"game dns", kAllow}},
           {NewFlow{"game udp", kDrop},
            {block(kGame, "UDP", "198.51.100.6", "5353")},
            {{kGame, "game", "block", "198.51.100.6", 5353, "udp"}}},
           {NewFlow{"game udp no endpoint", kDrop}, {block(kGame, "UDP", "?", "?")}},
           {NewFlow{"game udp other endpoint", kDrop}, {block(kGame, "UDP", "?", "?")}},
           {NewFlow{"game local", kDrop}, {infoLine("BLOCK: %{public}s (non-socket flow)", kGame)}},
           {NewFlow{"game tcp port too big", kDrop},
            {block(kGame, "TCP", "198.51.100.7", "70000")},
            {{kGame, "game", "block", "198.51.100.7", 0, "tcp"}}},
           {NewFlow{"game tcp port name", kDrop},
            {block(kGame, "TCP", "198.51.100.8", "https")},
            {{kGame, "game", "block", "198.51.100.8", 0, "tcp"}}},
           {NewFlow{"game tcp empty port", kDrop},
            {block(kGame, "TCP", "198.51.100.9", "")},
            {{kGame, "game", "block", "198.51.100.9", 0, "tcp"}}},
           // The record reads the port as the proxy's records do; the log keeps the text.
           {NewFlow{"game tcp signed port", kDrop},
            {block(kGame, "TCP", "198.51.100.10", "+0080")},
            {{kGame, "game", "block", "198.51.100.10", 80, "tcp"}}},
           // Blocked and VPN-routed while the VPN is down: the blocked path wins.
           {NewFlow{"both tcp", kDrop},
            {block(kBoth, "TCP", "192.0.2.80", "80")},
            {{kBoth, "both", "block", "192.0.2.80", 80, "tcp"}}},
           {NewFlow{"editor tcp", kAllow}},
           {NewFlow{"unknown tcp", kAllow}, {kUnknownResolution, kNoBundleAllowed}},
       }},
      {"VpnGoesDownUnderBlock",
       {
           {Monitor{{kBrowser}}},
           {VpnState{true, "block"}},
           {NewFlow{"browser tcp", kWatch}, {monitoring(kBrowser)}},
           {NewFlow{"browser quic", kWatch}, {monitoring(kBrowser)}},
           {NewFlow{"browser udp", kWatch}, {monitoring(kBrowser)}},
           {NewFlow{"editor tcp", kAllow}},
           {OutboundData{"browser tcp", 0, 100, pass(100)}},
           {OutboundData{"browser tcp", 100, 1400, pass(1400)}},
           {OutboundData{"browser quic", 0, 1200, pass(1200)}},
           {OutboundData{"browser udp", 0, 20, pass(20)}},
           {VpnState{false, "block"}},
           {OutboundData{"browser quic", 1200, 1200, kDataDrop},
            {infoLine("QUIC BLOCK (deferred): %{public}s -> %{public}s:443", kBrowser,
                      "203.0.113.11")},
            {{kBrowser, "browser", "vpn", "203.0.113.11", 443, "udp"}}},
           {OutboundData{"browser tcp", 1500, 10, kDataDrop}, {fallbackDrop(kBrowser, 1500)}},
           {OutboundData{"browser udp", 20, 50, kDataDrop}, {fallbackDrop(kBrowser, 20)}},
           {NewFlow{"browser tcp 2", kDrop},
            {vpnBlock(kBrowser, "TCP", "203.0.113.20", "8080")},
            {{kBrowser, "browser", "vpn", "203.0.113.20", 8080, "tcp"}}},
           {NewFlow{"browser quic 2", kDrop},
            {vpnBlock(kBrowser, "UDP", "203.0.113.21", "443")},
            {{kBrowser, "browser", "vpn", "203.0.113.21", 443, "udp"}}},
           {NewFlow{"browser udp", kAllow}},
           {NewFlow{"browser udp padded port", kAllow}},
           {NewFlow{"browser udp no endpoint", kAllow}},
           {NewFlow{"browser tcp other endpoint", kDrop}, {vpnBlock(kBrowser, "TCP", "?", "?")}},
           {NewFlow{"browser local", kDrop}, {infoLine("VPN BLOCK: %{public}s", kBrowser)}},
           {NewFlow{"editor tcp", kAllow}},
           {VpnState{true, "block"}},
           {NewFlow{"browser tcp 2", kWatch}, {monitoring(kBrowser)}},
       }},
      {"VpnGoesDownUnderAllow",
       {
           {Monitor{{kBrowser}}},
           {VpnState{true, "allow"}},
           {NewFlow{"browser tcp", kWatch}, {monitoring(kBrowser)}},
           {NewFlow{"browser quic", kWatch}, {monitoring(kBrowser)}},
           {VpnState{false, "allow"}},
           {OutboundData{"browser tcp", 0, 512, pass(512)}},
           {OutboundData{"browser quic", 0, 1200, pass(1200)}},
           {NewFlow{"browser tcp 2", kWatch}, {monitoring(kBrowser)}},
           // Only the exact text "block" kills.
           {VpnState{false, "Block"}},
           {OutboundData{"browser tcp", 512, 64, pass(64)}},
           {NewFlow{"browser quic 2", kWatch}, {monitoring(kBrowser)}},
       }},
      {"RouteLeavesVpn",
       {
           {Monitor{{kBrowser, kEditor}}},
           {VpnState{true, "block"}},
           {NewFlow{"browser tcp", kWatch}, {monitoring(kBrowser)}},
           {NewFlow{"editor tcp", kWatch}, {monitoring(kEditor)}},
           {Monitor{{kEditor}}},
           {OutboundData{"browser tcp", 0, 10, kDataDrop}, {stale(kBrowser, 0)}},
           {OutboundData{"editor tcp", 0, 10, pass(10)}},
           {NewFlow{"browser tcp 2", kAllow}},
       }},
      {"ApplicationBecomesBlocked",
       {
           {Monitor{{kBrowser}}},
           {VpnState{true, "block"}},
           {NewFlow{"browser tcp", kWatch}, {monitoring(kBrowser)}},
           {NewFlow{"browser quic", kWatch}, {monitoring(kBrowser)}},
           {Block{{kBrowser}}},
           {VpnState{false, "block"}},
           {OutboundData{"browser tcp", 300, 10, kDataDrop}, {existingBlocked(kBrowser, 300)}},
           {OutboundData{"browser quic", 0, 1200, kDataDrop}, {existingBlocked(kBrowser, 0)}},
       }},
      {"CoordinatorResetAfterProxyStop",
       {
           {Monitor{{kBrowser}}},
           {Block{{kGame}}},
           {VpnState{true, "block"}},
           {NewFlow{"browser tcp", kWatch}, {monitoring(kBrowser)}},
           {NewFlow{"browser quic", kWatch}, {monitoring(kBrowser)}},
           {OutboundData{"browser tcp", 0, 100, pass(100)}},
           {ProxyStopped{}},
           {OutboundData{"browser tcp", 100, 100, kDataDrop}, {stale(kBrowser, 100)}},
           {OutboundData{"browser quic", 0, 1200, kDataDrop}, {stale(kBrowser, 0)}},
           {NewFlow{"browser tcp 2", kAllow}},
           {NewFlow{"game tcp", kAllow}},
           // The proxy starts again and names its applications before it pushes its VPN state.
           {Monitor{{kBrowser}}},
           {NewFlow{"browser tcp 2", kDrop}, {uninitialized(kBrowser)}},
           {NewFlow{"editor tcp", kAllow}},
           {VpnState{true, "block"}},
           {NewFlow{"browser tcp 2", kWatch}, {monitoring(kBrowser)}},
       }},
      {"StateNotYetPushed",
       {
           {NewFlow{"browser tcp", kAllow}},
           {NewFlow{"unknown tcp", kAllow}, {kUnknownResolution, kNoBundleAllowed}},
           {Monitor{{kBrowser}}},
           {Block{{kGame}}},
           {NewFlow{"unknown tcp", kAllow}, {kUnknownResolution, kNoBundleAllowed}},
           {NewFlow{"tokenless tcp", kAllow},
            {debugLine("No auditToken on flow"), kNoBundleAllowed}},
           {NewFlow{"browser tcp", kDrop}, {uninitialized(kBrowser)}},
           {NewFlow{"browser helper tcp", kDrop},
            {debugLine("Resolved %{public}s -> %{public}s via process tree", "pid:201", kBrowser),
             uninitialized(kBrowser)}},
           {NewFlow{"game tcp", kDrop},
            {block(kGame, "TCP", "198.51.100.5", "443")},
            {{kGame, "game", "block", "198.51.100.5", 443, "tcp"}}},
           {NewFlow{"editor tcp", kAllow}},
       }},
      {"UnresolvableWatchedData",
       {
           {Monitor{{kBrowser}}},
           {VpnState{true, "allow"}},
           {OutboundData{"tokenless tcp", 0, 10, kDataAllow}, {debugLine("No auditToken on flow")}},
           {OutboundData{"unknown tcp", 0, 10, kDataAllow}, {kUnknownResolution}},
       }},
  };
}

// The base fixture is constructed first, so the coordinator is already reset and the simulated
// system installed when this constructor adds its processes.
class FilterVerdictSequenceTest : public FlowKillFilterTest,
                                  public ::testing::WithParamInterface<Sequence> {
 protected:
  FilterVerdictSequenceTest() {
    addApp(kBrowserPid, "Browser", kBrowser);
    addApp(kGamePid, "Game", kGame);
    addApp(kBothPid, "Both", kBoth);
    addApp(kEditorPid, "Editor", kEditor);
    addProcess(kBrowserHelperPid, kBrowserPid, "/usr/local/bin/browser-helper");
    system.extensionHost().attachFilter(provider);
    // Empties the record queue of the shared coordinator, so that the first expectRecords() counts
    // only kills made by this test. Despite the method's name, the drained records cover TCP kills
    // as well.
    static_cast<void>(coordinator.drainQuicBlocks());
  }

  // Data steps may name a flow that was never delivered as new, as in UnresolvableWatchedData; it
  // is then created here. The returned reference stays valid when more flows are added, because
  // std::map does not move its elements.
  const std::shared_ptr<platform::NEFilterFlow>& flowNamed(const std::string& name) {
    auto& flow = flows[name];
    if (!flow) flow = makeFlow(name);
    return flow;
  }

  // Updates are only applied, while deliveries also check the verdict. Logs and records are left
  // for the test body to compare once the action is done.
  void perform(const Action& action) {
    sim::SimExtensionHost& host = system.extensionHost();
    if (const auto* monitor = std::get_if<Monitor>(&action)) {
      coordinator.updateMonitoredApps(monitor->apps);
    } else if (const auto* blocked = std::get_if<Block>(&action)) {
      coordinator.updateBlockedApps(blocked->apps);
    } else if (const auto* vpn = std::get_if<VpnState>(&action)) {
      coordinator.updateVpnState(vpn->connected, vpn->fallback);
    } else if (std::holds_alternative<ProxyStopped>(action)) {
      coordinator.resetState();
    } else if (const auto* newFlow = std::get_if<NewFlow>(&action)) {
      SCOPED_TRACE(newFlow->flow);
      EXPECT_EQ(host.deliverFilterFlow(flowNamed(newFlow->flow)), newFlow->verdict);
    } else if (const auto* data = std::get_if<OutboundData>(&action)) {
      SCOPED_TRACE(data->flow);
      // The payload is filler of the wanted length; the expectations depend on its size and
      // offset, not on its content.
      EXPECT_EQ(host.deliverOutboundData(flowNamed(data->flow), data->offset,
                                         platform::Data(data->byteCount, 0x17)),
                data->verdict);
    }
  }

  // Must run after every step, even one that expects nothing, because draining is what keeps one
  // step's records out of the next.
  void expectRecords(const std::vector<Record>& expected) {
    const std::vector<ActivityLogEntryIPC> drained = coordinator.drainQuicBlocks();
    // A wrong count leaves this method but not the test. The expected ids then do not advance for
    // this step, so id mismatches in later steps can be a consequence of this failure.
    ASSERT_EQ(drained.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ActivityLogEntryIPC& entry = drained[i];
      const Record& want = expected[i];
      // Each record uses up one id, so records have to be compared in the order in which they were
      // made.
      EXPECT_EQ(entry.id, platform::UUID::fromString(nextUuidText()));
      EXPECT_EQ(entry.timestamp,
                platform::Date::fromUnixTime(sim::kSimStartUnixTime + system.elapsed()));
      EXPECT_EQ(entry.bundleId, want.bundleId);
      EXPECT_EQ(entry.appName, want.appName);
      EXPECT_EQ(entry.routingDecision, want.routingDecision);
      EXPECT_EQ(entry.actualRoute, "blocked");
      EXPECT_EQ(entry.sourceIp, std::nullopt);
      EXPECT_EQ(entry.destinationIp, want.destinationIp);
      EXPECT_EQ(entry.destinationPort, want.destinationPort);
      EXPECT_EQ(entry.protocolType, want.protocolType);
      // The VPN state of the kill: the coordinator's, unchanged since the action.
      EXPECT_EQ(entry.isVpnConnected, coordinator.snapshot().vpnConnected);
    }
  }

  // The ids the sim hands out, in order; only the filter's records take any here.
  std::string nextUuidText() {
    // 24 characters of fixed prefix, 12 hexadecimal digits and the terminating null make 37.
    char text[37];
    // Incrementing first makes the first id end in 000000000001; the tenth ends in 00000000000A.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llX",
                  static_cast<unsigned long long>(++uuidsTaken));
    return text;
  }

  std::map<std::string, std::shared_ptr<platform::NEFilterFlow>> flows;
  // Counts from zero for each sequence, as GoogleTest builds a new fixture, and with it a new
  // simulated system, for every test.
  std::uint64_t uuidsTaken = 0;
};

TEST_P(FilterVerdictSequenceTest, JudgesEveryFlowByTheStateOfItsMoment) {
  // Discards what setting up and attaching the filter may have logged, so that step 0 is compared
  // only with its own lines.
  takeFilterLog();
  int index = 0;
  for (const Step& step : GetParam().steps) {
    // Numbers steps from 0, updates included: in BlockedApplication the first flow, "game tcp", is
    // step 3.
    SCOPED_TRACE("step " + std::to_string(index++));
    // Each step happens a second after the last, so each record carries its own time.
    system.advance(1.0);
    // The clock must not move between the action and expectRecords(), which takes the current
    // simulated time as the time of the kill.
    perform(step.action);
    EXPECT_EQ(takeFilterLog(), step.logs);
    expectRecords(step.records);
  }
}

// Stands after the constants that sequences() copies, since namespace-scope objects in one source
// file are initialized in the order of their definition.
INSTANTIATE_TEST_SUITE_P(Sequences, FilterVerdictSequenceTest, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace forkgate::filter_test
