#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "forkgate_linux/Registration.h"
#include "forkgate_linux/SleepWakeSource.h"
#include "platform/Data.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/NEAppProxyFlow.h"
#include "platform/NEFilter.h"
#include "platform/NEProvider.h"
#include "platform/NETransparentProxyProvider.h"

namespace linuxhost {

class InterceptionRules;
class FlowQueue;
class SocketOwners;
struct SocketOwner;
class HeldFlowRouter;
class InterceptionSettingsHost;
class PendingTakeovers;
class TakeoverListener;
class FlowSources;
class InstanceLock;
struct HeldFlow;

inline constexpr const char* kDefaultInstanceLockPath = "/run/forkgate/extension.lock";

// The kernel's side of the interception, and how a socket's owner is named in a flow's metadata
// (its audit token and signing identifier; none without the function).
struct InterceptionParts {
  InterceptionRules& rules;
  FlowQueue& queue;
  SocketOwners& owners;
  std::function<platform::NEFlowMetaData(const SocketOwner&)> metaDataOf;
  // The outgoing flows open now, which began unjudged (see HeldFlowRouter::judgeFlowsThatPassed);
  // none without the function.
  std::function<std::vector<HeldFlow>()> openFlows = nullptr;
};

struct LinuxExtensionHostOptions {
  std::string channelPath = kDefaultProviderChannelPath;
  std::string lockPath = kDefaultInstanceLockPath;
  // How long a taken-over flow may wait for the proxy to open it.
  double takeoverOpenBoundSeconds = 10;
  // How long the stop waits for a start in progress, and then for each provider's stop.
  double stopWaitSeconds = 5;
  // How the process ends when another instance runs; a test puts its own here.
  std::function<void(int status)> exitProcess;
  // Where the machine's sleep and wake come from; none: the proxy is told of neither.
  std::shared_ptr<SleepWakeSource> sleepWake;
};

// The status a second instance exits with.
inline constexpr int kExitAlreadyRunning = 3;

// The extension host of a real Linux machine. startSystemExtensionMode (once; later calls change
// nothing):
//   1. takes the instance lock (flock on `lockPath`); when another instance holds it, logs so and
//      ends the process with kExitAlreadyRunning, touching nothing of the other one;
//   2. removes the rules a crashed run may have left, reads the registration, opens the takeover
//      listener on loopback;
//   3. creates both providers in this process and attaches their hosts: the proxy's tunnel
//      settings and the filter's settings become one interception rule set, applied as one
//      transaction (see InterceptionSettingsHost); the proxy's protocol configuration carries
//      the registration's provider configuration;
//   4. starts the flow queue, whose held flows go to the providers (see HeldFlowRouter), and
//      opens the provider message channel at `channelPath` (a failure is logged);
//   5. starts the filter, then, once it has answered, the proxy; once the proxy has started, tells
//      systemd the extension is ready (sd_notify READY=1; nothing without systemd) and starts
//      the sleep-wake source: from then on the proxy's sleep and wake are called on the main
//      queue, where the stop is delivered too, in the order the machine went, until the stop.
//      The source's `ready` follows the proxy's sleep completion;
//   6. then judges the flows that are open already, which began before the queue read (before
//      the start, or while an earlier instance was down): the filter's drops are reset (one
//      log line says how many were judged and reset).
// stop() first ends the sleep and wake deliveries and closes the settings to every later change
// (whatever a provider asks after that is refused and installs nothing), waits for a start in
// progress to end, then takes the rest down in order: the filter stops, then the proxy, then the
// flow queue; every rule is removed, the message channel closed (its socket removed), and `done`
// runs once. A stop that comes during the start leaves no trace of the start after it: no ready
// line, no READY=1 (STOPPING=1 is sent first), no rule. The start in progress, and then each
// provider, gets `stopWaitSeconds` to answer before the next step goes on without it.
class LinuxExtensionHost : public platform::ExtensionHost {
 public:
  LinuxExtensionHost(platform::Dispatcher& dispatcher, RegistrationSource& registration,
                     std::shared_ptr<EventLoop> loop, InterceptionParts interception,
                     LinuxExtensionHostOptions options = {});
  ~LinuxExtensionHost() override;

  void startSystemExtensionMode(const platform::NEProviderClasses& classes) override
      EXCLUDES(mutex_);
  void stop(std::function<void()> done) EXCLUDES(mutex_);

  [[nodiscard]] std::shared_ptr<platform::NETransparentProxyProvider> transparentProxyProvider()
      const EXCLUDES(mutex_);
  [[nodiscard]] std::shared_ptr<platform::NEFilterDataProvider> filterDataProvider() const
      EXCLUDES(mutex_);
  // The port the kernel redirects taken-over connections to; 0 before the start.
  [[nodiscard]] std::uint16_t takeoverPort() const EXCLUDES(mutex_);

 private:
  [[nodiscard]] bool stopBegun() const EXCLUDES(mutex_);
  void judgeFlowsThatPassed() EXCLUDES(mutex_);
  // The proxy's start has answered (or will not run): the stop waiting for it goes on.
  void startEnded() EXCLUDES(mutex_);
  void stopProviders(std::function<void()> done) EXCLUDES(mutex_);
  void finishStop(std::function<void()> done) EXCLUDES(mutex_);
  std::unique_ptr<ProviderMessageChannel> openMessageChannel(
      const std::shared_ptr<platform::NETransparentProxyProvider>& proxy);
  void startSleepWake(const std::weak_ptr<platform::NETransparentProxyProvider>& proxy)
      EXCLUDES(mutex_);
  // Runs a call of the proxy on the main queue, unless the stop has begun by then.
  void deliverToProxy(const std::weak_ptr<platform::NETransparentProxyProvider>& proxy,
                      std::function<void(platform::NETransparentProxyProvider&)> call);

  platform::Dispatcher& dispatcher_;
  RegistrationSource& registration_;
  const std::shared_ptr<EventLoop> loop_;
  const InterceptionParts interception_;
  const LinuxExtensionHostOptions options_;
  const std::unique_ptr<FlowSources> sources_;
  const std::shared_ptr<platform::DispatchQueue> settingsQueue_;

  mutable platform::Mutex mutex_;
  // Held from the start until the stop has removed everything else, then removed with its file.
  std::unique_ptr<InstanceLock> instanceLock_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool queueStarted_ GUARDED_BY(mutex_) = false;
  bool sleepWakeStarted_ GUARDED_BY(mutex_) = false;
  // False from the providers' start until the proxy's start has answered.
  bool startEnded_ GUARDED_BY(mutex_) = true;
  std::vector<std::function<void()>> startEndWaiters_ GUARDED_BY(mutex_);
  std::shared_ptr<InterceptionSettingsHost> settings_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::NETransparentProxyProvider> proxy_ GUARDED_BY(mutex_);
  std::shared_ptr<platform::NEFilterDataProvider> filter_ GUARDED_BY(mutex_);
  std::shared_ptr<PendingTakeovers> takeovers_ GUARDED_BY(mutex_);
  std::unique_ptr<TakeoverListener> listener_ GUARDED_BY(mutex_);
  std::shared_ptr<HeldFlowRouter> router_ GUARDED_BY(mutex_);
  std::unique_ptr<ProviderMessageChannel> channel_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
