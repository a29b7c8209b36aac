#include "forkgate_linux/HostSystem.h"

#include "forkgate_linux/LinuxSystem.h"

namespace linuxhost {

std::unique_ptr<platform::System> makeHostSystem() { return std::make_unique<LinuxSystem>(); }

}  // namespace linuxhost
