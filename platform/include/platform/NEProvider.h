#pragma once

#include <functional>
#include <memory>

namespace platform {

class NETransparentProxyProvider;
class NEFilterDataProvider;

using NEProviderStopReason = long;

class NEProvider {
 public:
  virtual ~NEProvider() = default;
  // Hands the process to the system as a system extension: the system creates the declared
  // provider classes and calls their entry points on threads of its own.
  static void startSystemExtensionMode();
};

// The provider classes an extension bundle declares, as its Info.plist would.
struct NEProviderClasses {
  std::function<std::shared_ptr<NETransparentProxyProvider>()> transparentProxyProvider;
  std::function<std::shared_ptr<NEFilterDataProvider>()> filterDataProvider;
};

void declareProviderClasses(NEProviderClasses classes);
NEProviderClasses declaredProviderClasses();

// What a platform does at startSystemExtensionMode.
class ExtensionHost {
 public:
  virtual ~ExtensionHost() = default;
  virtual void startSystemExtensionMode(const NEProviderClasses& classes) = 0;
};

}  // namespace platform
