// forkgate-demo: one day in the life of the extension on the simulated OS. The host application
// writes its rules, the filter starts, applications open flows, the VPN goes down under the
// "block" fallback, and the filter's kill records are collected. Every observable event is
// printed as one JSON line.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ProviderClasses.h"
#include "control/ActivityLogEntryCoding.h"
#include "core/FlowKillCoordinator.h"
#include "filter/FlowKillFilterProvider.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"
#include "sim/SimSystem.h"

namespace {

// Both writes of the rules go to this path, and each is followed by a reload in the proxy.
constexpr const char* kRulesFile = "/tmp/io.veltrow.Forkgate.rules.json";

// For a tool outside any bundle both bundle pointers are null; bundleId is read just when
// bundleDirectory is set.
struct DemoApp {
  std::int32_t pid;
  std::int32_t ppid;
  const char* executable;
  const char* bundleDirectory;  // null: a tool outside any bundle
  const char* bundleId;
};

// Process 701 has 700 as its parent and no bundle of its own, which gives the demo a command-line
// tool started by an application.
constexpr DemoApp kApps[] = {
    {700, 1, "/Applications/Safari.app/Contents/MacOS/Safari", "/Applications/Safari.app",
     "com.apple.Safari"},
    {701, 700, "/usr/bin/curl", nullptr, nullptr},
    {710, 1, "/Applications/Transmission.app/Contents/MacOS/Transmission",
     "/Applications/Transmission.app", "org.m0k.transmission"},
    {720, 1, "/Applications/Mail.app/Contents/MacOS/Mail", "/Applications/Mail.app",
     "com.apple.mail"},
};

class Demo {
 public:
  Demo() : installed_(system_) {}

  void run() {
    // Processes must exist before flows are built, because each flow takes its audit token from
    // the process table by pid.
    setUpMachine();
    hostWritesRules(true);

    // The provider classes are declared before extension mode starts, and the filter is started
    // after both.
    platform::declareProviderClasses(forkgate::providerClasses());
    platform::NEProvider::startSystemExtensionMode();
    host().startFilter();
    system_.runUntilIdle();

    // The proxy's own start sequence lands later; until then the demo loads the shared file
    // and hands the coordinator the VPN-routed applications itself.
    auto proxy =
        std::dynamic_pointer_cast<forkgate::TransparentProxyProvider>(host().proxyProvider());
    proxy->loadRulesFromSharedFile();
    // Must follow the load, since the set is computed from the routing table that the rules file
    // fills.
    pushMonitoredApps(*proxy);

    // The first three flows are kept in variables because data is delivered on them later; the
    // others are handed over once and not used again.
    auto safari = tcpFlow(700, "17.253.144.10", "443");
    auto safariQuic = udpFlow(700, "17.253.144.10", "443");
    auto curl = tcpFlow(701, "93.184.216.34", "80");
    host().deliverFilterFlow(safari);
    host().deliverFilterFlow(safariQuic);
    host().deliverFilterFlow(curl);
    host().deliverFilterFlow(udpFlow(710, "198.51.100.7", "6881"));
    host().deliverFilterFlow(udpFlow(710, "192.168.1.1", "53"));
    host().deliverFilterFlow(tcpFlow(720, "17.42.251.41", "993"));
    host().deliverOutboundData(safari, 0, platform::Data(517));
    system_.advance(1.0);

    // The VPN drops; the host application says so through the rules file.
    hostWritesRules(false);
    proxy->loadRulesFromSharedFile();
    host().deliverOutboundData(safariQuic, 1200, platform::Data(1200));
    host().deliverOutboundData(curl, 78, platform::Data(64));
    // Same process, address and port as the first flow, but a new flow with its own id, opened
    // after the VPN state changed.
    host().deliverFilterFlow(tcpFlow(700, "17.253.144.10", "443"));
    system_.runUntilIdle();

    for (const forkgate::ActivityLogEntryIPC& entry :
         forkgate::FlowKillCoordinator::shared().drainQuicBlocks()) {
      // The encoded entry is parsed again so that it appears in the output as a nested object
      // instead of one escaped string.
      system_.eventLog().record("killRecord",
                                {{"entry", nlohmann::json::parse(forkgate::encodeJson(entry))}});
    }
    // Printing comes last because it walks the recorded events once; the kill records are in the
    // log by then.
    print();
  }

 private:
  sim::SimExtensionHost& host() { return system_.extensionHost(); }

  void setUpMachine() {
    for (const DemoApp& app : kApps) {
      system_.processes().addProcess({app.pid, app.ppid, 501, std::string(app.executable)});
      if (app.bundleDirectory) system_.bundles().addBundle(app.bundleDirectory, app.bundleId);
    }
  }

  // Writes the complete rules each time; the two calls differ just in the vpnConnected flag.
  void hostWritesRules(bool vpnConnected) {
    const nlohmann::json rules = {
        {"rules", {{"com.apple.Safari", "vpn"}, {"com.apple.mail", "direct"}}},
        {"blockedApps", {"org.m0k.transmission"}},
        {"vpnFallback", "block"},
        {"vpnConnected", vpnConnected},
    };
    system_.files().writeFile(kRulesFile, rules.dump());
  }

  static void pushMonitoredApps(const forkgate::TransparentProxyProvider& proxy) {
    forkgate::BundleIdSet vpnRouted;
    for (const auto& [bundleId, decision] : proxy.routingTable()->routingRules) {
      // Any decision other than "direct" counts as VPN-routed. With the demo's rules
      // com.apple.Safari is inserted and com.apple.mail is left out.
      if (decision != "direct") vpnRouted.insert(bundleId);
    }
    forkgate::FlowKillCoordinator::shared().updateMonitoredApps(std::move(vpnRouted));
  }

  std::shared_ptr<platform::NEFilterFlow> tcpFlow(std::int32_t pid, const char* host,
                                                  const char* port) {
    return socketFlow(pid, platform::SOCK_STREAM_TYPE, host, port);
  }
  std::shared_ptr<platform::NEFilterFlow> udpFlow(std::int32_t pid, const char* host,
                                                  const char* port) {
    return socketFlow(pid, platform::SOCK_DGRAM_TYPE, host, port);
  }
  std::shared_ptr<platform::NEFilterFlow> socketFlow(std::int32_t pid, int socketType,
                                                     const char* host, const char* port) {
    // The system hands out the flow id, so ids follow the order in which flows are created.
    return std::make_shared<sim::SimFilterSocketFlow>(
        system_.processes().auditTokenForPid(pid), socketType,
        platform::NWHostEndpoint::endpointWithHostname(host, port), system_.nextFlowId());
  }

  void print() const {
    for (const sim::SimEvent& event : system_.events()) {
      // The ordered JSON type keeps insertion order, so time and event name lead each line. The
      // default type would sort them in among the other keys.
      nlohmann::ordered_json line = {{"t", event.t}, {"event", event.event}};
      for (const auto& [key, value] : event.fields.items()) line[key] = value;
      std::puts(line.dump().c_str());
    }
  }

  // Declared before installed_, which is constructed from it. Members are destroyed in reverse
  // order, so the system outlives the object that refers to it.
  sim::SimSystem system_;
  platform::ScopedSystem installed_;
};

}  // namespace

int main() {
  Demo().run();
  return 0;
}
