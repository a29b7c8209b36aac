#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Log.h"
#include "platform/System.h"
#include "sim/SimAppProxyFlows.h"
#include "sim/SimBundleReader.h"
#include "sim/SimClock.h"
#include "sim/SimConnection.h"
#include "sim/SimDispatcher.h"
#include "sim/SimEvents.h"
#include "sim/SimExtensionHost.h"
#include "sim/SimFileSystem.h"
#include "sim/SimFilterFlows.h"
#include "sim/SimInterfaceAddressList.h"
#include "sim/SimNetworkStack.h"
#include "sim/SimNotificationCenter.h"
#include "sim/SimProcessTable.h"
#include "sim/SimVpnPreferences.h"

namespace sim {

// The simulated OS: deterministic, single-threaded, on a virtual clock that starts at 0 (wall
// clock 2026-01-01T00:00:00Z) and moves only through advance(). Each instance has its own file
// root, log sink and event log, so tests may run side by side. Install it with
// platform::ScopedSystem for the code under test to reach it.
class SimSystem : public platform::System {
 public:
  SimSystem();
  ~SimSystem() override;
  SimSystem(const SimSystem&) = delete;
  SimSystem& operator=(const SimSystem&) = delete;

  // The installed system, which must be a SimSystem; aborts otherwise.
  static SimSystem& installed();

  SimDispatcher& dispatcher() override { return dispatcher_; }
  SimWallClock& clock() override { return clock_; }
  SimMonotonicClock& monotonicClock() override { return monotonicClock_; }
  SimUuidSource& uuids() override { return uuids_; }
  // Also enters each record in the event log as a "log" event.
  platform::CapturingLogSink& logSink() override { return logSink_; }
  SimFileSystem& files() override { return files_; }
  SimProcessTable& processes() override { return processes_; }
  SimBundleReader& bundles() override { return bundles_; }
  SimInterfaceAddressList& interfaceAddresses() override { return interfaces_; }
  SimNotificationCenter& notifications() override { return notifications_; }
  SimVpnPreferences& vpnPreferences() override { return vpnPreferences_; }
  SimNetworkStack& network() override { return network_; }
  SimExtensionHost& extensionHost() override { return extensionHost_; }

  // Every observable happening so far, log records included, in order.
  const std::vector<SimEvent>& events() const { return eventLog_.events(); }
  std::vector<SimEvent> eventsNamed(std::string_view event) const { return eventLog_.named(event); }
  SimEventLog& eventLog() { return eventLog_; }

  void advance(double seconds) { dispatcher_.advance(seconds); }
  void runUntilIdle() { dispatcher_.runUntilIdle(); }
  double elapsed() const { return dispatcher_.elapsed(); }

  // "flow1", "flow2", ...: the id of a sim flow made without one.
  std::string nextFlowId();

 private:
  SimDispatcher dispatcher_;
  SimWallClock clock_{dispatcher_};
  SimMonotonicClock monotonicClock_{dispatcher_};
  SimUuidSource uuids_;
  SimEventLog eventLog_{dispatcher_};
  SimLogSink logSink_{eventLog_};
  SimFileSystem files_;
  SimProcessTable processes_;
  SimBundleReader bundles_;
  SimInterfaceAddressList interfaces_;
  SimNotificationCenter notifications_;
  SimVpnPreferences vpnPreferences_{dispatcher_};
  SimNetworkStack network_{dispatcher_, eventLog_, interfaces_};
  SimExtensionHost extensionHost_{dispatcher_, eventLog_};
  std::uint64_t flowsMade_ = 0;
};

}  // namespace sim
