#include <memory>

#include "ProviderClasses.h"
#include "forkgate_linux/HostSystem.h"
#include "platform/Dispatch.h"
#include "platform/NEProvider.h"
#include "platform/System.h"

int main() {
  // The system lives for the whole process: dispatchMain() never returns.
  const std::unique_ptr<platform::System> system = linuxhost::makeExtensionProcessSystem();
  const platform::ScopedSystem installed(*system);
  platform::declareProviderClasses(forkgate::providerClasses());
  platform::NEProvider::startSystemExtensionMode();
  platform::dispatchMain();
}
