/*
 * Hands the system two factories, one for the transparent proxy and one for the filter; no
 * provider is built until a factory is called.
 */
#include "ProviderClasses.h"

#include <memory>

#include "filter/FlowKillFilterProvider.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

platform::NEProviderClasses providerClasses() {
  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [] { return TransparentProxyProvider::create(); };
  classes.filterDataProvider = [] { return std::make_shared<FlowKillFilterProvider>(); };
  return classes;
}

}  // namespace forkgate
