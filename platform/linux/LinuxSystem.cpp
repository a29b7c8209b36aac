/*
 * Builds the back ends around one shared dispatcher, and on destruction shuts that down before
 * stopping notifications and then the event loop.
 */
#include "forkgate_linux/LinuxSystem.h"

#include <utility>

namespace linuxhost {

LinuxSystem::LinuxSystem(LinuxFileSystemOptions files)
    : logSink_(makeSystemLogSink(clock_)),
      files_(std::move(files)),
      vpnPreferences_(dispatcher_),
      network_(dispatcher_),
      extensionHost_(dispatcher_) {}

LinuxSystem::~LinuxSystem() {
  dispatcher_.shutdown();
  notifications_.stop();
  eventLoop_->stop();
}

}  // namespace linuxhost
