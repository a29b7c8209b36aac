#include "forkgate_linux/LinuxSystem.h"

#include <signal.h>

#include <cstring>
#include <utility>

#include "host/TerminationSignals.h"
#include "host/UnbuiltInterception.h"

namespace linuxhost {

namespace {

LinuxFileSystemOptions filesFor(const LinuxSystemOptions& options,
                                RegistrationSource& registration) {
  LinuxFileSystemOptions files;
  files.groupContainersBase = options.groupContainersBase;
  files.hostUser = [&registration] { return registration.registration().hostUser; };
  return files;
}

LinuxExtensionHostOptions hostOptionsFor(const LinuxSystemOptions& options) {
  LinuxExtensionHostOptions host;
  host.channelPath = options.providerChannelPath;
  host.lockPath = options.instanceLockPath;
  return host;
}

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

LinuxSystem::LinuxSystem(LinuxSystemOptions options)
    : logSink_(makeSystemLogSink(clock_)),
      registration_(options.registrationPath),
      files_(filesFor(options, registration_)),
      notifications_(*eventLoop_, options.systemBusAddress),
      vpnPreferences_(dispatcher_, registration_),
      network_(dispatcher_, eventLoop_),
      interceptionRules_(std::make_unique<UnbuiltInterceptionRules>()),
      flowQueue_(std::make_unique<UnbuiltFlowQueue>()),
      socketOwners_(std::make_unique<UnknownSocketOwners>()),
      extensionHost_(dispatcher_, registration_, eventLoop_,
                     InterceptionParts{*interceptionRules_, *flowQueue_, *socketOwners_, nullptr},
                     hostOptionsFor(options)) {
  if (!options.stopOnTerminationSignals) return;
  platform::Expected<std::unique_ptr<TerminationSignals>> signals =
      TerminationSignals::open(*eventLoop_, [this](int signal) {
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

LinuxSystem::~LinuxSystem() {
  terminationSignals_.reset();
  dispatcher_.shutdown();
  notifications_.stop();
  eventLoop_->stop();
}

}  // namespace linuxhost
