/*
 * Keeps the process-wide declaration of provider classes and passes provider calls on to their
 * host. The declaration is written and read under one mutex, and a new one replaces the last.
 * Without a host, the settings calls complete with an error and the protocol configuration is
 * null.
 */
#include "platform/Mutex.h"
#include "platform/NEFilter.h"
#include "platform/NETransparentProxyProvider.h"

namespace platform {

namespace {

Mutex classesMutex;
NEProviderClasses classesOfBundle GUARDED_BY(classesMutex);

Error detachedProviderError() {
  return Error{NEVPNErrorDomain, 1, "The provider is not attached to the system."};
}

}  // namespace

void declareProviderClasses(NEProviderClasses classes) {
  MutexLock lock(classesMutex);
  classesOfBundle = std::move(classes);
}

NEProviderClasses declaredProviderClasses() {
  MutexLock lock(classesMutex);
  // The return value is built while the lock is still held, so a concurrent declaration cannot
  // change it halfway.
  return classesOfBundle;
}

void NETransparentProxyProvider::setTunnelNetworkSettings(
    std::shared_ptr<NETransparentProxyNetworkSettings> settings,
    std::function<void(std::optional<Error>)> completion) {
  if (!host_) {
    // This completion runs before the method returns, so a caller must not hold a non-recursive
    // lock that the completion also takes.
    completion(detachedProviderError());
    return;
  }
  host_->setTunnelNetworkSettings(std::move(settings), std::move(completion));
}

std::shared_ptr<NEVPNProtocol> NETransparentProxyProvider::protocolConfiguration() const {
  return host_ ? host_->protocolConfiguration() : nullptr;
}

void NEFilterDataProvider::applySettings(std::shared_ptr<NEFilterSettings> settings,
                                         std::function<void(std::optional<Error>)> completion) {
  if (!host_) {
    completion(detachedProviderError());
    return;
  }
  host_->applySettings(std::move(settings), std::move(completion));
}

}  // namespace platform
