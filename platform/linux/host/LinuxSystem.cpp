#include "forkgate_linux/LinuxSystem.h"

#include <utility>

namespace linuxhost {

namespace {

LinuxFileSystemOptions filesFor(const LinuxSystemOptions& options,
                                RegistrationSource& registration) {
  LinuxFileSystemOptions files;
  files.groupContainersBase = options.groupContainersBase;
  files.hostUser = [&registration] { return registration.registration().hostUser; };
  files.sharedFilesDirectory = [&registration] {
    return registration.registration().sharedFilesDirectory;
  };
  return files;
}

}  // namespace

LinuxSystem::LinuxSystem(LinuxSystemOptions options)
    : logSink_(makeSystemLogSink(clock_)),
      registration_(options.registrationPath),
      files_(filesFor(options, registration_)),
      notifications_(*eventLoop_, options.systemBusAddress),
      vpnPreferences_(dispatcher_, registration_),
      network_(dispatcher_, eventLoop_),
      extensionHost_(dispatcher_, registration_, *eventLoop_, options.providerChannelPath) {}

LinuxSystem::~LinuxSystem() {
  dispatcher_.shutdown();
  notifications_.stop();
  eventLoop_->stop();
}

}  // namespace linuxhost
