/*
 * Builds the Linux host as one object graph and takes it down in a fixed order. The constructor
 * wires process identification, interception, notifications and sleep watching into the extension
 * host, then optionally raises the descriptor limit and watches for termination signals. For a
 * flow, the socket's owner goes through the source identities and comes out as the metadata handed
 * to the extension host. Many of the callbacks capture the system itself or a reference to its
 * registration, so they are valid only while it lives. A termination signal stops the extension
 * host first and the main loop after it.
 */
#include "forkgate_linux/LinuxSystem.h"

#include <signal.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "forkgate_linux/GroupContainer.h"
#include "host/DescriptorLimit.h"
#include "host/TerminationSignals.h"
#include "interception/CommandRunner.h"
#include "interception/IptablesInterceptionRules.h"
#include "interception/NetfilterFlowQueue.h"
#include "interception/OpenFlows.h"
#include "platform/Log.h"
#include "process/ApplicationResolver.h"
#include "process/DesktopEntryIndex.h"
#include "process/ExecFacts.h"
#include "process/FlowSourceIdentity.h"
#include "process/LinuxSocketOwners.h"
#include "process/MountTable.h"
#include "services/LogindSleepWatch.h"

namespace linuxhost {

namespace {

LinuxFileSystemOptions filesFor(const LinuxSystemOptions& options,
                                RegistrationSource& registration) {
  LinuxFileSystemOptions files;
  files.groupContainersBase = options.groupContainersBase;
  // Asks the registration on each call, so a later change in it is seen; the registration must
  // outlive these options.
  files.hostUser = [&registration] { return registration.registration().hostUser; };
  // The base directory is captured by copy because `options` is only a reference here and the
  // callback runs after the call has returned.
  files.sharedFilesDirectory = [&registration, base = options.groupContainersBase] {
    const Registration& registered = registration.registration();
    platform::Expected<std::string> prepared = prepareSharedFilesDirectoryOf(registered, base);
    if (!prepared) {
      const std::string directory = sharedFilesDirectoryOf(registered, base);
      const platform::Logger logger("io.veltrow.Forkgate.Platform", "Files");
      logger.error("Shared files directory %{public}s not available: %{public}s", directory,
                   prepared.error().localizedDescription);
      // A failed preparation still yields the path: the caller gets a directory name that may not
      // be usable, and only the log tells the difference.
      return std::optional<std::string>(directory);
    }
    return std::optional<std::string>(std::move(*prepared));
  };
  return files;
}

LinuxExtensionHostOptions hostOptionsFor(const LinuxSystemOptions& options,
                                         std::shared_ptr<SleepWakeSource> sleepWake) {
  LinuxExtensionHostOptions host;
  host.channelPath = options.providerChannelPath;
  host.lockPath = options.instanceLockPath;
  host.sleepWake = std::move(sleepWake);
  return host;
}

platform::NEFlowMetaData metaDataOf(FlowSourceIdentities& identities, const SocketOwner& owner) {
  FlowSourceIdentity identity = identities.identify(owner);
  platform::NEFlowMetaData metaData;
  metaData.sourceAppSigningIdentifier = std::move(identity.signingIdentifier);
  metaData.sourceAppAuditToken =
      platform::Data(identity.auditToken.begin(), identity.auditToken.end());
  return metaData;
}

// Anything but SIGINT is named SIGTERM, so watching a further signal means extending this.
const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

// The source identities and the process table need each other: one is given `processes_`, the
// other calls back through `this`, reading `sourceIdentities_` only when asked. Members are
// initialized in the order the class declares them, not in the order of this list, so moving a
// declaration can break the wiring.
LinuxSystem::LinuxSystem(LinuxSystemOptions options)
    : logSink_(makeSystemLogSink(clock_)),
      registration_(options.registrationPath),
      files_(filesFor(options, registration_)),
      desktopEntries_(std::make_unique<DesktopEntryIndex>()),
      resolver_(std::make_unique<ApplicationResolver>(bundles_, *desktopEntries_)),
      mounts_(std::make_unique<MountTable>()),
      sourceIdentities_(std::make_unique<FlowSourceIdentities>(
          *resolver_, processes_,
          [](pid_t pid, std::uint64_t startTime, const std::string&) {
            // The executable path is ignored: pid and start time together pick the process, since
            // a pid alone can be reused.
            return readExecFacts("/proc", pid, startTime);
          },
          FlowSourceIdentities::Options{
              // Asked only once flows arrive, when the socket owners are long made.
              [this]() -> ExecRecords* {
                KernelSocketCapture* capture = socketOwners_->capture();
                // Without a capture there are no exec records, and the null pointer says so.
                return capture ? capture->execRecords() : nullptr;
              },
              mounts_.get()})),
      processes_(
          "/proc",
          [this](pid_t pid, std::uint64_t startTime,
                 const std::string& executable) -> std::optional<platform::CodeIdentity> {
            const ApplicationIdentity identity =
                sourceIdentities_->identifyRun(pid, startTime, executable);
            // A transient identity is reported as no code identity at all instead of being passed
            // on under its holder's identifier.
            if (identity.transient) return std::nullopt;
            return platform::CodeIdentity{identity.holderIdentifier};
          },
          std::chrono::steady_clock::now,
          [this](pid_t pid, std::uint64_t startTime) {
            return sourceIdentities_->verifiedParent(pid, startTime);
          }),
      notifications_(*eventLoop_, options.systemBusAddress),
      vpnPreferences_(dispatcher_, registration_),
      network_(dispatcher_, eventLoop_),
      ruleCommands_(std::make_unique<SpawnedCommandRunner>()),
      interceptionRules_(std::make_unique<IptablesInterceptionRules>(*ruleCommands_)),
      flowQueue_(std::make_unique<NetfilterFlowQueue>()),
      socketOwners_(std::make_unique<LinuxSocketOwners>(
          SocketOwnersOptions{.cgroupDirectory = options.socketOwnerCgroup})),
      sleepWake_(std::make_shared<LogindSleepWatch>(*eventLoop_, options.systemBusAddress)),
      extensionHost_(
          dispatcher_, registration_, eventLoop_,
          InterceptionParts{*interceptionRules_, *flowQueue_, *socketOwners_, flowSourceMetaData(),
                            [] { return openOutboundFlows(kBypassMark); }},
          hostOptionsFor(options, sleepWake_)) {
  // Failing to raise the limit is logged and construction goes on. A change from 1024 to 4096 gets
  // an info line; 4096 before and after gets none.
  if (options.raiseDescriptorLimit) {
    const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
    const platform::Expected<DescriptorLimit> limit = raiseDescriptorLimit();
    if (!limit) {
      logger.error("Descriptor limit not raised: %{public}s", limit.error().localizedDescription);
    } else if (limit->before != limit->now) {
      logger.info("Descriptor limit raised from %ld to %ld", static_cast<long>(limit->before),
                  static_cast<long>(limit->now));
    }
  }
  // Leaves the constructor, with `terminationSignals_` empty; a step added below would be skipped
  // for such hosts too.
  if (!options.stopOnTerminationSignals) return;
  platform::Expected<std::unique_ptr<TerminationSignals>> signals =
      TerminationSignals::open(*eventLoop_, [this](int signal) {
        // The stop is started from the main queue, not in the signal callback itself. The main
        // loop is ended only in the stop's completion, so it keeps running while the extension
        // host winds down.
        dispatcher_.mainQueue().async([this, signal] {
          extensionHost_.stop([this, signal] {
            const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
            logger.info(
                "Stopped by %{public}s: providers stopped, interception rules and message "
                "channel removed",
                signalName(signal));
            dispatcher_.stopMainLoop();
          });
        });
      });
  if (signals) {
    terminationSignals_ = std::move(*signals);
  } else {
    const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
    logger.error("Termination signals not watched: %{public}s",
                 signals.error().localizedDescription);
  }
}

// The constructor calls this while members are still being built, which works because the function
// returned only stores `this`; `sourceIdentities_` is dereferenced once an owner is looked up. It
// must not be called after the system is gone.
std::function<platform::NEFlowMetaData(const SocketOwner&)> LinuxSystem::flowSourceMetaData() {
  return [this](const SocketOwner& owner) { return metaDataOf(*sourceIdentities_, owner); };
}

// Signals go first, since their callback uses the dispatcher and the extension host. The event
// loop stops last because the notifications and the sleep watch were built on it. The sleep watch
// is stopped explicitly: it is shared with the extension host's options, so dropping this pointer
// alone need not end it.
LinuxSystem::~LinuxSystem() {
  terminationSignals_.reset();
  dispatcher_.shutdown();
  notifications_.stop();
  sleepWake_->stop();
  eventLoop_->stop();
}

}  // namespace linuxhost
