#include "Extension/ProviderClasses.h"

namespace forkgate {

platform::NEProviderClasses providerClasses() {
  // Providers are declared here as they land.
  return {};
}

}  // namespace forkgate
