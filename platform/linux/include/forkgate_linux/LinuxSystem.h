#pragma once

#include <functional>
#include <memory>

#include "forkgate_linux/DBusNotificationCenter.h"
#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/JournalLogSink.h"
#include "forkgate_linux/LinuxBundleReader.h"
#include "forkgate_linux/LinuxExtensionHost.h"
#include "forkgate_linux/LinuxFileSystem.h"
#include "forkgate_linux/LinuxInterfaceAddresses.h"
#include "forkgate_linux/LinuxNetworkStack.h"
#include "forkgate_linux/LinuxProcessInfo.h"
#include "forkgate_linux/RandomUuidSource.h"
#include "forkgate_linux/RegisteredVpnPreferences.h"
#include "forkgate_linux/Registration.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "platform/RealtimeWallClock.h"
#include "platform/System.h"

namespace linuxhost {

// Where the system finds what it reads and makes; tests point them into directories of their own.
struct LinuxSystemOptions {
  std::string registrationPath = kDefaultRegistrationPath;
  // Also holds the shared-files directory, "shared", unless the registration names another.
  std::string groupContainersBase = kDefaultGroupContainersBase;
  std::string systemBusAddress = kSystemBusAddress;
  std::string providerChannelPath = kDefaultProviderChannelPath;
  std::string instanceLockPath = kDefaultInstanceLockPath;
  // The cgroup v2 directory whose sockets the socket-owner capture watches; empty: the root of
  // the hierarchy.
  std::string socketOwnerCgroup;
  // Whether SIGTERM and SIGINT stop the extension and end the main loop; only the extension
  // process itself asks for it, having blocked them before its first thread (see
  // makeExtensionProcessSystem).
  bool stopOnTerminationSignals = false;
  // Whether the process's soft descriptor limit is raised to its hard one (the extension
  // process's own choice, as above).
  bool raiseDescriptorLimit = false;
};

class TerminationSignals;
class CommandRunner;
class FlowSourceIdentities;
class DesktopEntryIndex;
class ApplicationResolver;
class MountTable;
class LinuxSocketOwners;

// The operating system as Linux provides it, one piece per area.
//
// The event loop that the back end's sockets run on starts with the system. Destruction first
// stops the dispatcher (waiting for the items that run, dropping the rest), the notification
// center's deliveries, the sleep-wake watch and the event loop, so no work item, delivery or
// readiness handler outlives the pieces it may use and no thread is left behind; the pieces then go
// in the reverse order of their declaration, the providers the extension host keeps first.
//
// With stopOnTerminationSignals, the first SIGTERM or SIGINT stops the extension host on the main
// queue (providers, rules, message channel), logs one line and ends the main loop, so that the
// process exits with status 0. Connections and path monitors
// keep the loop alive but report to the dispatcher's queues, so they must go before the system.
class LinuxSystem : public platform::System {
 public:
  explicit LinuxSystem(LinuxSystemOptions options = {});
  ~LinuxSystem() override;

  platform::Dispatcher& dispatcher() override { return dispatcher_; }
  platform::WallClock& clock() override { return clock_; }
  platform::MonotonicClock& monotonicClock() override { return monotonicClock_; }
  platform::UuidSource& uuids() override { return uuids_; }
  platform::LogSink& logSink() override { return *logSink_; }
  platform::FileSystem& files() override { return files_; }
  platform::ProcessInfo& processes() override { return processes_; }
  platform::BundleReader& bundles() override { return bundles_; }
  platform::InterfaceAddressList& interfaceAddresses() override { return interfaceAddresses_; }
  platform::DarwinNotificationCenter& notifications() override { return notifications_; }
  platform::VpnPreferences& vpnPreferences() override { return vpnPreferences_; }
  platform::NetworkStack& network() override { return network_; }
  platform::ExtensionHost& extensionHost() override { return extensionHost_; }
  LinuxExtensionHost& linuxExtensionHost() { return extensionHost_; }

  // The loop for the back end's sockets.
  const std::shared_ptr<EventLoop>& eventLoop() { return eventLoop_; }
  // How this system names a socket's owner in a flow's metadata, for an extension host whose
  // flows come from elsewhere (the benchmark of the real handlers).
  [[nodiscard]] std::function<platform::NEFlowMetaData(const SocketOwner&)> flowSourceMetaData();

 private:
  platform::RealtimeWallClock clock_;
  platform::SteadyMonotonicClock monotonicClock_;
  RandomUuidSource uuids_;
  std::unique_ptr<platform::LogSink> logSink_;
  RegistrationSource registration_;
  LinuxFileSystem files_;
  LinuxBundleReader bundles_;
  // Which application a process is: the sources, and each run's identity settled once.
  std::unique_ptr<DesktopEntryIndex> desktopEntries_;
  std::unique_ptr<ApplicationResolver> resolver_;
  std::unique_ptr<MountTable> mounts_;
  std::unique_ptr<FlowSourceIdentities> sourceIdentities_;
  LinuxProcessInfo processes_;
  LinuxInterfaceAddresses interfaceAddresses_;
  ThreadDispatcher dispatcher_;
  std::shared_ptr<EventLoop> eventLoop_ = std::make_shared<EventLoop>();
  DBusNotificationCenter notifications_;
  RegisteredVpnPreferences vpnPreferences_;
  LinuxNetworkStack network_;
  // The kernel's side of the interception: packet-filter rules, the queue of held flows and who
  // opened each flow's socket.
  std::unique_ptr<CommandRunner> ruleCommands_;
  std::unique_ptr<InterceptionRules> interceptionRules_;
  std::unique_ptr<FlowQueue> flowQueue_;
  std::unique_ptr<LinuxSocketOwners> socketOwners_;
  // logind's sleep and wake, on the system bus.
  std::shared_ptr<SleepWakeSource> sleepWake_;
  LinuxExtensionHost extensionHost_;
  std::unique_ptr<TerminationSignals> terminationSignals_;
};

}  // namespace linuxhost
