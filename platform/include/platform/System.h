#pragma once

#include "platform/Bundle.h"
#include "platform/Date.h"
#include "platform/Dispatch.h"
#include "platform/Files.h"
#include "platform/InterfaceAddresses.h"
#include "platform/Log.h"
#include "platform/NEProvider.h"
#include "platform/NETunnelProvider.h"
#include "platform/Network.h"
#include "platform/Notifications.h"
#include "platform/Process.h"

namespace platform {

// Everything the operating system provides, as one process-wide object: installed by main (the
// real back end) or by a test fixture (the simulated OS). The system's code reaches it only
// through the platform API (DispatchQueue::main(), proc_pidpath, NWConnection::make, ...).
class System {
 public:
  virtual ~System() = default;

  virtual Dispatcher& dispatcher() = 0;
  virtual WallClock& clock() = 0;
  virtual MonotonicClock& monotonicClock() = 0;
  virtual UuidSource& uuids() = 0;
  virtual LogSink& logSink() = 0;
  virtual FileSystem& files() = 0;
  virtual ProcessInfo& processes() = 0;
  virtual BundleReader& bundles() = 0;
  virtual InterfaceAddressList& interfaceAddresses() = 0;
  virtual DarwinNotificationCenter& notifications() = 0;
  virtual VpnPreferences& vpnPreferences() = 0;
  virtual NetworkStack& network() = 0;
  virtual ExtensionHost& extensionHost() = 0;
};

// The installed system; calling it with none installed is a programming error and aborts.
System& currentSystem();
bool hasCurrentSystem();

// Installs a system (and its log sink) for the lifetime of this object, restoring the system and
// the sink installed before it afterwards.
class ScopedSystem {
 public:
  explicit ScopedSystem(System& system);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System* previous_;
  LogSink* previousSink_;
};

// Wall-clock time, monotonic time and UUIDs from the installed system.
Date currentDate();
MonotonicTime monotonicNow();
UUID randomUUID();

}  // namespace platform
