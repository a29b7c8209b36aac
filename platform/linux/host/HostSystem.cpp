#include "forkgate_linux/HostSystem.h"

#include <cstdlib>
#include <string>

#include "forkgate_linux/LinuxSystem.h"
#include "host/TerminationSignals.h"

namespace linuxhost {

std::unique_ptr<platform::System> makeHostSystem() { return std::make_unique<LinuxSystem>(); }

std::unique_ptr<platform::System> makeExtensionProcessSystem(const ExtensionArguments& arguments) {
  TerminationSignals::block();
  LinuxSystemOptions options;
  options.stopOnTerminationSignals = true;
  options.raiseDescriptorLimit = true;
  options.socketOwnerCgroup = arguments.socketOwnerCgroup;
  // systemd names the runtime directory it made for the service (RuntimeDirectory=).
  if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime) {
    const std::string directory(runtime);
    options.providerChannelPath = directory + "/provider.sock";
    options.instanceLockPath = directory + "/extension.lock";
  }
  // And the state directory (StateDirectory=) that holds the group containers.
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state) {
    options.groupContainersBase = state;
  }
  return std::make_unique<LinuxSystem>(options);
}

}  // namespace linuxhost
