#include "Extension/ProviderClasses.h"
#include "platform/Dispatch.h"

int main() {
  platform::declareProviderClasses(forkgate::providerClasses());
  platform::NEProvider::startSystemExtensionMode();
  platform::dispatchMain();
}
