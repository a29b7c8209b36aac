#include "forkgate_linux/LinuxSystem.h"

#include <utility>

namespace linuxhost {

LinuxSystem::LinuxSystem(LinuxSystemOptions options)
    : logSink_(clock_, options.minimumLogLevel),
      files_(std::move(options.files)),
      dispatcher_(options.threadsPerQoS),
      vpnPreferences_(dispatcher_),
      network_(dispatcher_),
      extensionHost_(dispatcher_) {}

LinuxSystem::~LinuxSystem() { dispatcher_.shutdown(); }

}  // namespace linuxhost
