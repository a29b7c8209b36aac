#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/ActivityLogStore.h"
#include "control/AppMessageHandler.h"
#include "core/BundleIdSet.h"
#include "core/Snapshot.h"
#include "direct/DirectFailureReporter.h"
#include "direct/PhysicalInterfaceTracker.h"
#include "direct/SessionKills.h"
#include "direct/SessionRegistry.h"
#include "identity/ProcessCache.h"
#include "platform/Data.h"
#include "platform/Date.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/NEAppProxyFlow.h"
#include "platform/NETransparentProxyProvider.h"
#include "platform/Network.h"
#include "proxy/DeclinedFlowFlush.h"
#include "proxy/RoutingTable.h"
#include "proxy/RulesChangedObservation.h"

namespace forkgate {

// The transparent-proxy provider: it sees every outgoing flow, decides the route of TCP flows by
// the application's bundle identifier and carries "direct" flows itself.
//
// The system calls the entry points on threads of its own, so the fields that flow handling
// reads while loads replace them (the routing table, physicalInterface, dynamicVpnClients) are
// published as immutable snapshots: a reader holds a whole old or a whole new value. Loads
// serialise among themselves and publish one table per load, after all its fields are applied.
// Always created through create(), since callbacks handed to the platform hold it weakly.
class TransparentProxyProvider : public platform::NETransparentProxyProvider,
                                 public std::enable_shared_from_this<TransparentProxyProvider>,
                                 private AppMessageTarget {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  static std::shared_ptr<TransparentProxyProvider> create();
  explicit TransparentProxyProvider(ConstructionKey);

  static constexpr std::size_t maxActivityLogEntries = ActivityLogStore::maxEntries;
  static constexpr double activityLogWriteInterval = ActivityLogStore::writeInterval;
  static constexpr std::size_t processCacheMaxSize = 1000;
  static constexpr double failureNotificationCooldown =
      DirectFailureReporter::failureNotificationCooldown;
  static constexpr const char* rulesChangedNotification = "io.veltrow.Forkgate.rulesChanged";

  // Every outgoing TCP and UDP flow, through the loopback tunnel address; a new object per call.
  [[nodiscard]] std::shared_ptr<platform::NETransparentProxyNetworkSettings> createProxySettings()
      const;

  // The lifecycle the system drives. The start loads the rules from both sources, registers for
  // rule changes, discovers VPN clients, gives the filter the monitored set, watches the path and
  // asks for the network settings; its completion runs once, with the system's answer. The stop
  // takes all of it down and leaves the filter fail-open. A wake reloads the configuration.
  void startProxy(std::optional<platform::PlistDictionary> options,
                  StartCompletion completion) override EXCLUDES(controlLock_);
  void stopProxy(platform::NEProviderStopReason reason, std::function<void()> completion) override
      EXCLUDES(controlLock_);
  void sleep(std::function<void()> completion) override;
  void wake() override EXCLUDES(controlLock_);

  // Routing rules. The loads apply what their source carries and keep every other field.
  void loadRoutingRules() EXCLUDES(routingTableLoadMutex_);
  void loadRulesFromSharedFile() EXCLUDES(routingTableLoadMutex_);
  [[nodiscard]] std::string getRoutingDecision(std::string_view bundleId) const;
  [[nodiscard]] bool hasKnownRule(std::string_view bundleId) const;
  [[nodiscard]] std::shared_ptr<const RoutingTable> routingTable() const {
    return routingTable_.load();
  }

  // Rule changes: the host application rewrites the shared rules file and posts the
  // rules-changed notification; the handler reloads the file, ends the direct sessions whose
  // route changed, gives the filter the new sets and flushes declined flows when an application
  // became direct or the blocked set changed. It runs on the center's thread, holding
  // controlLock_, and does nothing after a stop.
  void registerForRulesChangedNotification();
  void handleRulesChangedNotification() EXCLUDES(controlLock_);
  // Compares the tables by their effective decisions under the default in force now; ends the
  // sessions of applications that left the direct route, and flushes when one became direct.
  void killSessionsForChangedRules(const RoutingRules& oldRules, const RoutingRules& newRules);
  // Ends the running sessions of applications that became blocked; silent when none runs.
  void killSessionsForBlockedApps(const BundleIdSet& newlyBlocked);
  // Makes the system hand over again the flows it carries since the proxy declined them.
  void flushDeclinedFlows();

  // The identifier the rules know for a flow's signing identifier: its own, its longest known
  // dot-prefix, the nearest known ancestor process, or the identifier unchanged.
  [[nodiscard]] std::string resolveParentBundleId(std::string_view signingIdentifier,
                                                  const std::optional<platform::Data>& auditToken);
  [[nodiscard]] std::optional<std::string> resolveViaProcessTree(
      std::span<const std::uint8_t> auditToken);

  // VPN clients pass through untouched: the built-in list, and the applications that own the VPN
  // configurations of the system (found by discoverVpnClients, which answers later).
  static const BundleIdSet& vpnClientBundleIds();
  [[nodiscard]] bool isProtectedVpnClient(std::string_view bundleId) const;
  void discoverVpnClients();
  [[nodiscard]] std::shared_ptr<const BundleIdSet> dynamicVpnClients() const {
    return dynamicVpnClients_.load();
  }

  // The host application's requests: status, reload of the rules, recently active applications
  // and clearing of the activity log.
  void handleAppMessage(platform::Data messageData,
                        std::function<void(std::optional<platform::Data>)> completion) override;

  // Watches the network path for the physical interface that direct flows are bound to; a new
  // monitor takes the place of the held one.
  void startPathMonitor();
  std::shared_ptr<const platform::NWInterface> physicalInterface() const {
    return physicalInterfaceTracker_->physicalInterface();
  }

  // Carries a flow routed "direct" on a connection bound to the physical interface. True: the
  // proxy took charge of the flow (a session runs, or the flow was refused because there is no
  // physical interface and the fallback blocks); false: the caller declines it, so that the
  // system carries it (an endpoint that is not a host, an invalid port, or no physical
  // interface with any other fallback).
  [[nodiscard]] bool proxyTCPFlowDirect(std::shared_ptr<platform::NEAppProxyTCPFlow> flow,
                                        const std::string& bundleId);
  // Reports to the host application a direct flow that had to go through the VPN.
  void notifyDirectConnectionFailed(const std::string& bundleId, const std::string& host) {
    failureReporter_.notifyDirectConnectionFailed(bundleId, host);
  }
  std::optional<std::string> sharedContainer() { return failureReporter_.sharedContainer(); }

  // The IPv4 address of the named interface, and of the first tunnel interface that has one.
  [[nodiscard]] static std::optional<std::string> getIPForInterface(
      const std::string& interfaceName);
  [[nodiscard]] static std::optional<std::string> getVpnTunnelIp();

  // Every new flow: system processes and VPN clients pass untouched, the rest is attributed to
  // its application and TCP flows are routed. True only when the proxy took the flow over.
  bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) override;

  // The activity log, kept by the store: one record per routed TCP flow, written to the file the
  // host application reads at most about once a second.
  void recordActivity(const std::string& bundleId, const std::string& routingDecision,
                      std::optional<std::string> actualRoute, std::optional<std::string> sourceIp,
                      const std::string& destinationHost, std::uint16_t destinationPort,
                      const std::string& protocolType);
  void scheduleActivityLogWrite() { activityLog_->scheduleWrite(); }
  void performActivityLogWrite() { activityLog_->performWrite(); }

  // For state dumps: the direct sessions running and the activity-log entries held.
  std::size_t activeSessionCount() const;
  std::size_t activityLogCount() const;

 private:
  friend class TransparentProxyProviderTestAccess;

  [[nodiscard]] static std::optional<std::uint32_t> euidFromAuditToken(
      std::span<const std::uint8_t> auditToken);
  // Flows the proxy must leave alone: no signing identifier, a system user (when the token says),
  // or a system daemon by identifier.
  [[nodiscard]] static bool isSystemProcess(std::string_view signingIdentifier,
                                            const std::optional<platform::Data>& auditToken);

  [[nodiscard]] std::optional<std::string> resolveViaProcessTree(
      std::span<const std::uint8_t> auditToken, const RoutingTable& table);

  // What the host application's requests act on.
  std::size_t ruleCount() const override;
  std::size_t replaceRulesAndDefault(const std::map<std::string, std::string>& rules,
                                     const std::string& defaultDecision) override
      EXCLUDES(controlLock_, routingTableLoadMutex_);
  std::vector<std::string> newestActivityBundleIds(std::size_t count) const override;
  void clearActivityLog() override;

  // Tells the coordinator when the flow's process is a child with a bundle of its own, so the
  // filter attributes that child's flows to the application.
  void registerChildMappingIfNeeded(const std::string& resolvedBundleId,
                                    const std::optional<platform::Data>& auditToken);
  [[nodiscard]] bool handleTCPFlow(std::shared_ptr<platform::NEAppProxyTCPFlow> flow);
  // UDP is never proxied: QUIC and the rest of a routed application's UDP are the filter's.
  [[nodiscard]] bool handleUDPFlow(std::shared_ptr<platform::NEAppProxyUDPFlow> flow,
                                   const std::string& bundleId);

  const platform::Logger logger_{"io.veltrow.Forkgate.Extension", "TransparentProxy"};

  // One control path at a time: the rules-changed handler, the start, the stop, the wake and
  // the reload message each hold it throughout, so that their loads and coordinator pushes
  // never interleave. Flow handling never takes it. Taken before every other lock of the
  // provider. The rules-changed registration is removed without it: the center waits in the
  // removal for a delivery under way, and that delivery may be waiting for this lock.
  platform::Mutex controlLock_;
  // Set by the stop and cleared by the start: a handler that waited for the lock while a stop
  // ran, or a direct call after it, does nothing.
  bool isStopped_ GUARDED_BY(controlLock_) = false;
  RulesChangedObservation rulesChangedObservation_{rulesChangedNotification};
  // sharedContainer and lastFailureNotificationTime.
  DirectFailureReporter failureReporter_{logger_};

  // routingRules, defaultDecision, vpnFallback, directFallback, isVpnConnected, blockedApps.
  Snapshot<RoutingTable> routingTable_{std::make_shared<const RoutingTable>()};
  // Held by a load from reading its source to its last coordinator call, so loads on different
  // threads neither lose each other's fields nor reach the coordinator out of order.
  platform::Mutex routingTableLoadMutex_;

  const std::shared_ptr<ActivityLogStore> activityLog_;

  // pathMonitor and physicalInterface.
  const std::shared_ptr<PhysicalInterfaceTracker> physicalInterfaceTracker_;

  // activeSessions under sessionsLock.
  SessionRegistry sessions_;
  SessionKills sessionKills_{logger_, sessions_};

  Snapshot<BundleIdSet> dynamicVpnClients_{std::make_shared<const BundleIdSet>()};
  // Held by a discovery from reading the set to storing the extended one, so that two answers
  // arriving together both end up in it.
  platform::Mutex dynamicVpnClientsWriteMutex_;

  ProcessCache processCache_{processCacheMaxSize};

  AppMessageHandler appMessages_{logger_, *this};

  std::atomic<bool> hasLoggedFirstFlow_{false};
  std::atomic<std::int64_t> startProxyCount_{0};
  DeclinedFlowFlush declinedFlowFlush_{logger_, [this] { return createProxySettings(); }};
};

}  // namespace forkgate
