// One transparent-proxy provider called the way the system calls it: flow threads ask for
// routes, parents and VPN clients while loads replace the routing table from both of its sources
// and VPN discoveries answer on dispatcher threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/AuditTokens.h"
#include "concurrency/FormatCountingLogSink.h"
#include "concurrency/LinuxSystemWithOverrides.h"
#include "concurrency/RulesFileInTurn.h"
#include "concurrency/ThreadsStartingTogether.h"
#include "core/FlowKillCoordinator.h"
#include "platform/Dispatch.h"
#include "platform/NETransparentProxyProvider.h"
#include "platform/NETunnelProvider.h"
#include "platform/PropertyList.h"
#include "platform/System.h"
#include "proxy/RoutingTable.h"
#include "proxy/SharedRulesFile.h"
#include "proxy/TransparentProxyProvider.h"
#include "support/Synchronization.h"

namespace forkgate {
namespace {

constexpr int kReaders = 4;
// Each reader reads at least this often, and on until it has seen both tables.
constexpr int kMinimumReadsPerReader = 2000;
constexpr int kDiscoveries = 24;
using forkgate_test::kDistinctTokens;

constexpr std::string_view kParentApp = "com.example.parent";
constexpr std::string_view kToolOfUnlistedVendor = "org.other.tool";
// Above every process id Linux hands out; only the test's process facts know it.
constexpr std::int32_t kPretendParentPid = 4'194'304;

constexpr std::string_view kConfigurationLoadedFormat =
    "Loaded %ld routing rules from config, default: %s, blocked: %ld";
constexpr std::string_view kSharedFileLoadedFormat =
    "Loaded rules from shared file: %{public}ld -> %{public}ld, default: %{public}s, blocked: %ld";
constexpr std::string_view kVpnClientDiscoveredFormat = "Discovered VPN client: %s";

// The two tables the loads alternate between. Every field differs, and each source carries all
// of them, so every table a load publishes is one of the two, whole.
RoutingTable makeTableA() {
  RoutingTable table;
  table.routingRules = RoutingRules{
      {"com.example.x", "direct"}, {"com.example.y", "vpn"}, {std::string(kParentApp), "vpn"}};
  table.defaultDecision = "vpn";
  table.vpnFallback = "allow";
  table.directFallback = "block";
  table.isVpnConnected = true;
  table.blockedApps = {"com.example.blockedInA"};
  return table;
}

RoutingTable makeTableB() {
  RoutingTable table;
  table.routingRules = RoutingRules{{"com.example.x", "vpn"},
                                    {"com.example.y", "direct"},
                                    {std::string(kParentApp), "direct"},
                                    {"com.example.onlyInB", "direct"}};
  table.defaultDecision = "direct";
  table.vpnFallback = "block";
  table.directFallback = "allow";
  table.isVpnConnected = false;
  table.blockedApps = {};
  return table;
}

// What each table answers for an identifier.
struct Probe {
  std::string_view bundleId;
  std::string_view decisionInA;
  std::string_view decisionInB;
  bool knownInA;
  bool knownInB;
};

constexpr Probe kProbes[] = {
    {"com.example.x", "direct", "vpn", true, true},
    {"com.example.y", "vpn", "direct", true, true},
    {"com.example.x.helper", "direct", "vpn", false, false},  // its parent's rule
    {"com.example.blockedInA", "block", "direct", true, false},
    {"com.example.onlyInB", "vpn", "direct", false, true},
    {"org.unlisted.app", "vpn", "direct", false, false},  // the default
};

platform::PlistDictionary providerConfigurationOf(const RoutingTable& table) {
  platform::PlistDictionary rules;
  for (const auto& [bundleId, decision] : table.routingRules) rules.emplace(bundleId, decision);
  platform::PlistArray blocked;
  for (const std::string& bundleId : table.blockedApps) blocked.emplace_back(bundleId);
  return {
      {"rules", std::move(rules)},
      {"defaultAction", table.defaultDecision},
      {"vpnFallback", table.vpnFallback},
      {"directFallback", table.directFallback},
      {"vpnConnected", table.isVpnConnected},
      {"blockedApps", std::move(blocked)},
  };
}

std::string rulesFileOf(const RoutingTable& table) {
  nlohmann::json rules = nlohmann::json::object();
  for (const auto& [bundleId, decision] : table.routingRules) rules[bundleId] = decision;
  nlohmann::json blocked = nlohmann::json::array();
  for (const std::string& bundleId : table.blockedApps) blocked.push_back(bundleId);
  return nlohmann::json{
      {"rules", rules},
      {"defaultAction", table.defaultDecision},
      {"vpnFallback", table.vpnFallback},
      {"directFallback", table.directFallback},
      {"vpnConnected", table.isVpnConnected},
      {"blockedApps", blocked},
  }
      .dump();
}

// Hands out the two tables' provider configurations in turn, as if the host application saved
// a new one before every read.
class AlternatingConfigurationHost : public platform::NETransparentProxyProviderHost {
 public:
  AlternatingConfigurationHost(const RoutingTable& first, const RoutingTable& second)
      : configurations_{protocolWith(first), protocolWith(second)} {}

  void setTunnelNetworkSettings(
      std::shared_ptr<platform::NETransparentProxyNetworkSettings>,
      std::function<void(std::optional<platform::Error>)> completion) override {
    ADD_FAILURE() << "the provider asked for tunnel settings";
    completion(platform::posixError(ENOTSUP));
  }
  std::shared_ptr<platform::NEVPNProtocol> protocolConfiguration() override {
    return configurations_[reads_.fetch_add(1, std::memory_order_relaxed) % 2];
  }

 private:
  static std::shared_ptr<platform::NEVPNProtocol> protocolWith(const RoutingTable& table) {
    auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
    protocol->providerConfiguration = providerConfigurationOf(table);
    return protocol;
  }

  const std::shared_ptr<platform::NEVPNProtocol> configurations_[2];
  std::atomic<unsigned> reads_{0};
};

// Answers each load later, on a worker of the installed dispatcher, with two VPN
// configurations: one of the load's own vendor and one of the next load's, so that answers
// overlap and every answer adds a client.
class GrowingVpnPreferences : public platform::VpnPreferences {
 public:
  static std::string clientOf(int vendor) { return "com.vendor" + std::to_string(vendor) + ".vpn"; }

  void loadAllFromPreferences(
      platform::NETunnelProviderManager::LoadCompletion completion) override {
    const int load = loads_.fetch_add(1, std::memory_order_relaxed);
    platform::DispatchQueue::global().async([this, load, completion = std::move(completion)] {
      completion(std::vector{managerFor(load), managerFor(load + 1)}, std::nullopt);
      answered_.add();
    });
  }

  bool waitForAnswers(int count) { return answered_.waitFor(count); }

 private:
  static std::shared_ptr<platform::NETunnelProviderManager> managerFor(int vendor) {
    auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
    protocol->providerBundleIdentifier = clientOf(vendor) + ".tunnel";
    auto manager = std::make_shared<platform::NETunnelProviderManager>();
    manager->protocolConfiguration = std::move(protocol);
    return manager;
  }

  std::atomic<int> loads_{0};
  forkgate_test::EventCount answered_;
};

// What one reader saw that it must not have.
struct ReaderFindings {
  int tornTables = 0;               // snapshots equal to neither table
  int snapshotAnswersOffTable = 0;  // a snapshot answering unlike the table it equals
  int answersOfNeitherTable = 0;    // provider answers that neither table gives
  int wrongParents = 0;
  int wrongVpnAnswers = 0;
  int lostVpnClients = 0;  // a client protected once and not at a later look
  bool sawTableA = false;
  bool sawTableB = false;

  ReaderFindings& operator+=(const ReaderFindings& other) {
    tornTables += other.tornTables;
    snapshotAnswersOffTable += other.snapshotAnswersOffTable;
    answersOfNeitherTable += other.answersOfNeitherTable;
    wrongParents += other.wrongParents;
    wrongVpnAnswers += other.wrongVpnAnswers;
    lostVpnClients += other.lostVpnClients;
    return *this;
  }
};

class TransparentProxyProviderConcurrencyTest : public testing::Test {
 protected:
  TransparentProxyProviderConcurrencyTest() {
    FlowKillCoordinator::shared().resetState();
    provider->attachHost(std::make_shared<AlternatingConfigurationHost>(tableA, tableB));
  }
  ~TransparentProxyProviderConcurrencyTest() override {
    FlowKillCoordinator::shared().resetState();
  }

  ReaderFindings read(int reader) {
    ReaderFindings found;
    std::vector<bool> protectedBefore(kDiscoveries + 1, false);
    std::size_t discoveredBefore = 0;
    for (int i = 0; i < kMinimumReadsPerReader || !(found.sawTableA && found.sawTableB); ++i) {
      checkSnapshot(*provider->routingTable(), found);

      // Each call reads the table of its moment, so each answer belongs to one of the two.
      for (const Probe& probe : kProbes) {
        const std::string decision = provider->getRoutingDecision(probe.bundleId);
        const bool known = provider->hasKnownRule(probe.bundleId);
        if ((decision != probe.decisionInA && decision != probe.decisionInB) ||
            (known != probe.knownInA && known != probe.knownInB)) {
          ++found.answersOfNeitherTable;
        }
      }

      if (provider->resolveParentBundleId("com.example.x.helper", std::nullopt) !=
          "com.example.x") {
        ++found.wrongParents;
      }
      const std::string viaPrefix =
          provider->resolveParentBundleId("com.example.onlyInB.helper", std::nullopt);
      if (viaPrefix != "com.example.onlyInB" && viaPrefix != "com.example.onlyInB.helper") {
        ++found.wrongParents;
      }
      // Both tables know the parent, so the walk and the cache must always find it.
      const platform::Data token = forkgate_test::auditTokenFor(
          ownPid, static_cast<std::uint32_t>(i * 7 + reader * 389) % kDistinctTokens);
      if (provider->resolveParentBundleId(kToolOfUnlistedVendor, token) != kParentApp) {
        ++found.wrongParents;
      }

      if (!provider->isProtectedVpnClient("com.wireguard.macos") ||
          provider->isProtectedVpnClient("org.unlisted.app")) {
        ++found.wrongVpnAnswers;
      }
      const std::size_t discovered = provider->dynamicVpnClients()->size();
      if (discovered < discoveredBefore) ++found.lostVpnClients;
      discoveredBefore = discovered;
      for (int vendor = 0; vendor <= kDiscoveries; ++vendor) {
        const bool isProtected =
            provider->isProtectedVpnClient(GrowingVpnPreferences::clientOf(vendor));
        if (protectedBefore[vendor] && !isProtected) ++found.lostVpnClients;
        protectedBefore[vendor] = protectedBefore[vendor] || isProtected;
      }
    }
    return found;
  }

  // A snapshot is one whole table, and answers exactly as that table does.
  void checkSnapshot(const RoutingTable& table, ReaderFindings& found) const {
    const bool isA = table == tableA;
    const bool isB = !isA && table == tableB;
    if (!isA && !isB) {
      ++found.tornTables;
      return;
    }
    (isA ? found.sawTableA : found.sawTableB) = true;
    for (const Probe& probe : kProbes) {
      if (table.getRoutingDecision(probe.bundleId) !=
              (isA ? probe.decisionInA : probe.decisionInB) ||
          table.hasKnownRule(probe.bundleId) != (isA ? probe.knownInA : probe.knownInB)) {
        ++found.snapshotAnswersOffTable;
      }
    }
  }

  const RoutingTable tableA = makeTableA();
  const RoutingTable tableB = makeTableB();
  const std::int32_t ownPid = getpid();

  forkgate_test::FormatCountingLogSink sink{kConfigurationLoadedFormat, kSharedFileLoadedFormat,
                                            kVpnClientDiscoveredFormat};
  forkgate_test::RulesFileInTurn rulesFile{{rulesFileOf(tableA), rulesFileOf(tableB)}};
  // This process's parent is an application that both tables know.
  forkgate_test::ProcessInfoWithOverrides processes{{
      {ownPid, {.parentPid = kPretendParentPid}},
      {kPretendParentPid, {.executablePath = "/Applications/Parent.app/Contents/MacOS/Parent"}},
  }};
  forkgate_test::BundleReaderWithOverrides bundles{
      {{"/Applications/Parent.app", std::string(kParentApp)}}};
  GrowingVpnPreferences vpnPreferences;
  forkgate_test::LinuxSystemWithOverrides system{sink,
                                                 {.files = &rulesFile,
                                                  .processes = &processes,
                                                  .bundles = &bundles,
                                                  .vpnPreferences = &vpnPreferences}};
  platform::ScopedSystem installed{system};
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
};

TEST_F(TransparentProxyProviderConcurrencyTest,
       ReadersSeeWholeTablesAndKeepEveryVpnClientOnceDiscovered) {
  provider->loadRoutingRules();
  ASSERT_EQ(*provider->routingTable(), tableA);

  std::vector<ReaderFindings> findings(kReaders);
  std::atomic<int> readersDone{0};
  int configurationLoads = 1;
  int sharedFileLoads = 0;
  std::vector<std::function<void()>> tasks;
  for (int reader = 0; reader < kReaders; ++reader) {
    tasks.emplace_back([&, reader] {
      findings[reader] = read(reader);
      readersDone.fetch_add(1);
    });
  }
  tasks.emplace_back([&] {
    for (; readersDone.load() < kReaders; ++configurationLoads) provider->loadRoutingRules();
  });
  tasks.emplace_back([&] {
    for (; readersDone.load() < kReaders; ++sharedFileLoads) provider->loadRulesFromSharedFile();
  });
  tasks.emplace_back([&] {
    for (int discovery = 0; discovery < kDiscoveries; ++discovery) provider->discoverVpnClients();
  });
  forkgate_test::runTogether(tasks);
  ASSERT_TRUE(vpnPreferences.waitForAnswers(kDiscoveries));

  ReaderFindings total;
  for (const ReaderFindings& found : findings) total += found;
  EXPECT_EQ(total.tornTables, 0);
  EXPECT_EQ(total.snapshotAnswersOffTable, 0);
  EXPECT_EQ(total.answersOfNeitherTable, 0);
  EXPECT_EQ(total.wrongParents, 0);
  EXPECT_EQ(total.wrongVpnAnswers, 0);
  EXPECT_EQ(total.lostVpnClients, 0);

  // Every load applied its source, and every answer's clients survived the answers beside it.
  EXPECT_EQ(sink.count(kConfigurationLoadedFormat), configurationLoads);
  EXPECT_EQ(sink.count(kSharedFileLoadedFormat), sharedFileLoads);
  const std::shared_ptr<const RoutingTable> last = provider->routingTable();
  EXPECT_TRUE(*last == tableA || *last == tableB);
  EXPECT_EQ(sink.count(kVpnClientDiscoveredFormat), 2 * kDiscoveries);
  EXPECT_EQ(provider->dynamicVpnClients()->size(), std::size_t{kDiscoveries + 1});
  for (int vendor = 0; vendor <= kDiscoveries; ++vendor) {
    EXPECT_TRUE(provider->isProtectedVpnClient(GrowingVpnPreferences::clientOf(vendor))) << vendor;
  }
}

}  // namespace
}  // namespace forkgate
