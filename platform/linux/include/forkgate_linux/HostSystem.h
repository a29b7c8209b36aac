#pragma once

#include <memory>

#include "forkgate_linux/ExtensionArguments.h"
#include "platform/System.h"

namespace linuxhost {

// The system the extension process runs on: the one place that chooses it.
std::unique_ptr<platform::System> makeHostSystem();

// The system of the extension process itself: SIGTERM and SIGINT blocked before its first thread
// and then stop the extension (see LinuxSystemOptions), the runtime files in the directory
// systemd made for the service ($RUNTIME_DIRECTORY) when it names one, else in /run/forkgate, and
// the group containers in its state directory ($STATE_DIRECTORY), else in /var/lib/forkgate, and
// what its command line set.
std::unique_ptr<platform::System> makeExtensionProcessSystem(const ExtensionArguments& arguments);

}  // namespace linuxhost
