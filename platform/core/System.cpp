/*
 * Forwards the platform's static and free functions to whichever System is installed, held in one
 * process-wide atomic pointer. A ScopedSystem installs a System together with its log sink and
 * puts the previous pair back when it ends. The forwarding functions look the System up on every
 * call, so one must be installed before any of them runs.
 */
#include "platform/System.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// Not owned: the installed System must outlive its installation and any reference taken from
// currentSystem().
std::atomic<System*> installedSystem{nullptr};

}  // namespace

System& currentSystem() {
  // Acquire pairs with the release in ScopedSystem, so a thread that sees the pointer also sees
  // the writes made before it was installed.
  System* system = installedSystem.load(std::memory_order_acquire);
  if (!system) {
    std::fputs("platform: no System is installed\n", stderr);
    std::abort();
  }
  return *system;
}

// Lets a caller ask first, where currentSystem() would abort.
bool hasCurrentSystem() { return installedSystem.load(std::memory_order_acquire) != nullptr; }

ScopedSystem::ScopedSystem(System& system)
    : previous_(installedSystem.exchange(&system, std::memory_order_acq_rel)),
      previousSink_(setLogSink(&system.logSink())) {}

// Nested scopes must end in reverse order. With A installed and then B, ending B restores A;
// ending A first would clear the pointer, and ending B would then bring A back.
ScopedSystem::~ScopedSystem() {
  installedSystem.store(previous_, std::memory_order_release);
  setLogSink(previousSink_);
}

Date currentDate() { return currentSystem().clock().now(); }

MonotonicTime monotonicNow() { return currentSystem().monotonicClock().now(); }

UUID randomUUID() { return currentSystem().uuids().randomUUID(); }

DispatchQueue& DispatchQueue::global(DispatchQoS qos) {
  return currentSystem().dispatcher().globalQueue(qos);
}

DispatchQueue& DispatchQueue::main() { return currentSystem().dispatcher().mainQueue(); }

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label, DispatchQoS qos) {
  return currentSystem().dispatcher().makeSerialQueue(std::move(label), qos);
}

void dispatchMain() {
  currentSystem().dispatcher().runMainLoop();
  // Reached once the main loop has been stopped. exit keeps the noreturn promise, but it does not
  // unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(0);
}

int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t bufferSize) {
  return currentSystem().processes().pidPath(pid, static_cast<char*>(buffer), bufferSize);
}

int proc_pidinfo(std::int32_t pid, int flavor, std::uint64_t arg, void* buffer, int bufferSize) {
  return currentSystem().processes().pidInfo(pid, flavor, arg, buffer, bufferSize);
}

std::optional<CodeIdentity> processCodeIdentity(std::int32_t pid) {
  return currentSystem().processes().codeIdentity(pid);
}

std::optional<NSBundle> NSBundle::bundleWithPath(const std::string& directoryPath) {
  std::optional<BundleInfo> info = currentSystem().bundles().openBundle(directoryPath);
  // Only a directory that fails to open gives nullopt; a bundle without an identifier is still
  // returned.
  if (!info) return std::nullopt;
  return NSBundle(std::move(*info));
}

DarwinNotificationCenter& darwinNotifyCenter() { return currentSystem().notifications(); }

void NETunnelProviderManager::loadAllFromPreferences(LoadCompletion completion) {
  currentSystem().vpnPreferences().loadAllFromPreferences(std::move(completion));
}

std::shared_ptr<NWPathMonitor> NWPathMonitor::make() {
  return currentSystem().network().makePathMonitor();
}

std::shared_ptr<NWConnection> NWConnection::make(NWEndpoint::Host host, NWEndpoint::Port port,
                                                 NWParameters parameters) {
  return currentSystem().network().makeConnection(std::move(host), port, std::move(parameters));
}

void NEProvider::startSystemExtensionMode() {
  currentSystem().extensionHost().startSystemExtensionMode(declaredProviderClasses());
}

}  // namespace platform
