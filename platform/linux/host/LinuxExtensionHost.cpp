/*
 * Brings up and shuts down a host process that runs a transparent proxy provider and a filter
 * provider on top of packet interception. Startup takes the instance lock, builds the takeover
 * listener, the flow router and the settings host, starts the flow queue, and then starts the
 * filter followed by the proxy. Shutdown closes the settings first, waits a bounded time for a
 * start still under way, stops the filter and then the proxy, and tears down the interception.
 * Both run as chains of completions that can overlap on different threads, so they meet through
 * flags and waiters guarded by mutex_. Callbacks into the providers are made with that mutex
 * released.
 */
#include "forkgate_linux/LinuxExtensionHost.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/FlowSources.h"
#include "host/HeldFlowRouter.h"
#include "host/InstanceLock.h"
#include "host/InterceptionSettingsHost.h"
#include "host/TakeoverListener.h"
#include "interception/PacketInterception.h"
#include "platform/Log.h"

namespace linuxhost {

namespace {

// The stop reason the providers are given when the process is asked to end.
constexpr platform::NEProviderStopReason kStopReasonUserInitiated = 1;

// Built on the first call; C++ makes the initialisation of a local static thread-safe, so any
// thread may log first.
const platform::Logger& hostLogger() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
  return logger;
}

// What the proxy provider sees of its host: settings go on to the shared settings host, which the
// filter's host uses too. The registration is held by reference and so has to outlive this object.
class ProxySettingsHost : public platform::NETransparentProxyProviderHost {
 public:
  ProxySettingsHost(std::shared_ptr<InterceptionSettingsHost> settings,
                    RegistrationSource& registration)
      : settings_(std::move(settings)), registration_(registration) {}

  void setTunnelNetworkSettings(
      std::shared_ptr<platform::NETransparentProxyNetworkSettings> settings,
      std::function<void(std::optional<platform::Error>)> completion) override {
    settings_->applyProxySettings(std::move(settings), std::move(completion));
  }

  // Builds a new object on each call from the registration as it reads at that moment, so a caller
  // that keeps an earlier result does not see later changes through it.
  std::shared_ptr<platform::NEVPNProtocol> protocolConfiguration() override {
    auto protocol = std::make_shared<platform::NETunnelProviderProtocol>();
    protocol->providerConfiguration = registration_.registration().providerConfiguration;
    return protocol;
  }

 private:
  const std::shared_ptr<InterceptionSettingsHost> settings_;
  RegistrationSource& registration_;
};

// The filter's counterpart, giving the same InterceptionSettingsHost its filter settings, so that
// one object sees the settings of both providers.
class FilterSettingsHost : public platform::NEFilterProviderHost {
 public:
  explicit FilterSettingsHost(std::shared_ptr<InterceptionSettingsHost> settings)
      : settings_(std::move(settings)) {}

  void applySettings(std::shared_ptr<platform::NEFilterSettings> settings,
                     std::function<void(std::optional<platform::Error>)> completion) override {
    settings_->applyFilterSettings(std::move(settings), std::move(completion));
  }

 private:
  const std::shared_ptr<InterceptionSettingsHost> settings_;
};

// Calls `call` with a continuation and runs `next` once: when the continuation is called, or
// after `seconds` on `queue` if it is not called by then.
void withBound(platform::DispatchQueue& queue, double seconds,
               const std::function<void(std::function<void()>)>& call, std::function<void()> next) {
  // Shared by the copy given to the timer and the copy given to the call, and atomic because the
  // two may run on different threads.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> once = [fired, next = std::move(next)] {
    // exchange returns the old value, so just the first caller sees false and runs next. With a
    // bound of 5 seconds and an answer after 7, the timer runs next at 5 and the answer at 7 does
    // nothing.
    if (!fired->exchange(true)) next();
  };
  // Armed before the call, so the bound also covers a call that blocks or does not return. The
  // timer is not cancelled after an early answer; it fires later and finds the flag set.
  queue.asyncAfter(seconds, once);
  call(once);
}

}  // namespace

// Starts nothing; it just stores the parts and creates the settings queue. FlowSources is built
// from the member interception_, since the parameter of nearly the same name has been moved from
// by then. Members are initialised in the order of their declaration, so interception_ has to stay
// declared before sources_.
LinuxExtensionHost::LinuxExtensionHost(platform::Dispatcher& dispatcher,
                                       RegistrationSource& registration,
                                       std::shared_ptr<EventLoop> loop,
                                       InterceptionParts interception,
                                       LinuxExtensionHostOptions options)
    : dispatcher_(dispatcher),
      registration_(registration),
      loop_(std::move(loop)),
      interception_(std::move(interception)),
      options_(std::move(options)),
      sources_(std::make_unique<FlowSources>(interception_.owners, interception_.metaDataOf)),
      settingsQueue_(dispatcher.makeSerialQueue("interception.settings",
                                                platform::DispatchQoS::userInitiated)) {}

// Stops what is still running if the host goes without a completed stop. The flags are copied out
// so that neither stop() call is made with mutex_ held. After finishStop() queueStarted_ is false,
// so the queue is not stopped again here.
LinuxExtensionHost::~LinuxExtensionHost() {
  bool queueStarted = false;
  bool sleepWakeStarted = false;
  {
    platform::MutexLock lock(mutex_);
    queueStarted = queueStarted_;
    sleepWakeStarted = sleepWakeStarted_;
  }
  if (sleepWakeStarted) options_.sleepWake->stop();
  if (queueStarted) interception_.queue.stop();
}

std::unique_ptr<ProviderMessageChannel> LinuxExtensionHost::openMessageChannel(
    const std::shared_ptr<platform::NETransparentProxyProvider>& proxy) {
  // The channel's handler holds the proxy weakly, so an open channel does not keep the provider
  // alive. A request that comes after the provider has gone is answered with nullopt, so the asker
  // is not left waiting.
  const std::weak_ptr<platform::NETransparentProxyProvider> weakProxy = proxy;
  ProviderMessageChannelOptions options;
  options.socketPath = options_.channelPath;
  platform::Expected<std::unique_ptr<ProviderMessageChannel>> channel =
      ProviderMessageChannel::open(
          *loop_, dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS),
          [this] { return registration_.registration().hostUser.uid; },
          [weakProxy](platform::Data request,
                      std::function<void(std::optional<platform::Data>)> answer) {
            const std::shared_ptr<platform::NETransparentProxyProvider> proxy = weakProxy.lock();
            if (!proxy) {
              answer(std::nullopt);
              return;
            }
            proxy->handleAppMessage(std::move(request), std::move(answer));
          },
          options);
  // A channel that does not open is not fatal: the error is logged, the caller stores the null,
  // and the providers start without it.
  if (!channel) {
    hostLogger().error("Provider message channel not open at %{public}s: %{public}s",
                       options_.channelPath, channel.error().localizedDescription);
    return nullptr;
  }
  return std::move(*channel);
}

void LinuxExtensionHost::startSystemExtensionMode(const platform::NEProviderClasses& classes) {
  {
    platform::MutexLock lock(mutex_);
    // One start per object: started_ is not set back, neither by a stop nor when the instance lock
    // cannot be had.
    if (started_) return;
    started_ = true;
  }
  // Taken before anything shared is touched. A second instance that went further would remove the
  // running one's rules below.
  std::unique_ptr<InstanceLock> instanceLock = InstanceLock::take(options_.lockPath);
  if (!instanceLock) {
    // Without an override the process ends through _Exit, which runs no destructors and no atexit
    // handlers. An override may return, hence the return after the call: the start must not go on
    // without the lock.
    const std::function<void(int)> exitProcess =
        options_.exitProcess ? options_.exitProcess : [](int status) { std::_Exit(status); };
    exitProcess(kExitAlreadyRunning);
    return;
  }
  {
    platform::MutexLock lock(mutex_);
    instanceLock_ = std::move(instanceLock);
  }
  // Read now, at the start, so that what it says (or that it is missing) is in the log early.
  const bool hold = registration_.registration().holdFlowsWithoutExtension;
  // What a crashed run left would catch flows that nothing answers; holding flows back, it goes on
  // holding them until the first settings replace it.
  if (!hold) interception_.rules.removeAll();

  // Shared between the listener, which receives the applications' connections, and the router,
  // which decides on the flows, so both work on the same pending takeovers.
  auto takeovers = std::make_shared<PendingTakeovers>(*loop_, options_.takeoverOpenBoundSeconds);
  std::unique_ptr<TakeoverListener> listener;
  if (platform::Expected<std::unique_ptr<TakeoverListener>> opened =
          TakeoverListener::open(*loop_, takeovers)) {
    listener = std::move(*opened);
  } else {
    hostLogger().error("Takeover listener not open: %{public}s; no TCP flow can be taken over",
                       opened.error().localizedDescription);
  }
  // Without a listener the port is 0. The start goes on regardless, and the settings host is given
  // that 0.
  const std::uint16_t port = listener ? listener->port() : 0;

  std::shared_ptr<platform::NETransparentProxyProvider> proxy;
  std::shared_ptr<platform::NEFilterDataProvider> filter;
  if (classes.transparentProxyProvider) proxy = classes.transparentProxyProvider();
  if (classes.filterDataProvider) filter = classes.filterDataProvider();
  auto router = std::make_shared<HeldFlowRouter>(
      HeldFlowRouter::Providers{proxy, filter}, *sources_, interception_.queue, takeovers, loop_,
      dispatcher_.globalQueue(platform::DispatchQoS::userInitiated));
  // Has to come before the queue starts, so that the first flow the queue hands over already meets
  // a router that holds.
  if (hold) router->holdUntilSettings(proxy != nullptr);
  auto settings = std::make_shared<InterceptionSettingsHost>(
      interception_.rules, router, settingsQueue_,
      dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS), port, hold);
  // Both hosts are attached before either provider is started, so a provider can apply settings
  // from within its start.
  if (proxy) proxy->attachHost(std::make_shared<ProxySettingsHost>(settings, registration_));
  if (filter) filter->attachHost(std::make_shared<FilterSettingsHost>(settings));

  // The router outlives the queue's handlers: the queue is stopped before the router goes.
  const std::optional<platform::Error> queueError = interception_.queue.start(
      [router](const HeldFlow& held) { return router->onNewFlow(held); },
      [router](const OutboundPayload& payload) { return router->onPayload(payload); },
      listener ? listener->acceptNow() : FlowQueue::TakeOverSent{});
  // A failed queue does not end the start. It leaves queueStarted_ false, so neither finishStop()
  // nor the destructor stops a queue that did not start.
  if (queueError) {
    hostLogger().error("Flow queue not started: %{public}s; no flow reaches the providers",
                       queueError->localizedDescription);
  }
  std::unique_ptr<ProviderMessageChannel> channel;
  if (proxy) channel = openMessageChannel(proxy);
  bool stoppedEarly = false;
  {
    // Publishing the parts and reading stopping_ share one locked section, so a stop cannot slip
    // between them. If the stop comes first, it found settings_ null and stoppedEarly is true
    // here; if it comes later, it finds settings_ and closes them itself.
    platform::MutexLock lock(mutex_);
    proxy_ = proxy;
    filter_ = filter;
    takeovers_ = std::move(takeovers);
    listener_ = std::move(listener);
    router_ = std::move(router);
    channel_ = std::move(channel);
    settings_ = settings;
    queueStarted_ = !queueError;
    stoppedEarly = stopping_;
  }
  // A stop that came before the settings were here could not close them.
  if (stoppedEarly) {
    // The completion is empty because the stop that was missed goes on by itself: with no settings
    // to close, it ran its next step directly. The providers are not started on this path.
    settings->close([] {});
    return;
  }
  hostLogger().info("Providers created (proxy=%{bool}d filter=%{bool}d); takeover port %ld",
                    proxy != nullptr, filter != nullptr, static_cast<long>(port));

  // The filter starts first, so that no flow the proxy declines goes unjudged. A stop that comes
  // meanwhile waits for the start to end and keeps its outcome quiet.
  const std::function<void()> startProxy = [this, weakProxy = std::weak_ptr(proxy)] {
    const std::shared_ptr<platform::NETransparentProxyProvider> proxy = weakProxy.lock();
    // Every way out of this function, and the proxy's completion below, calls startEnded(). A path
    // that left it out would make a waiting stop sit out its whole bound.
    if (!proxy || stopBegun()) {
      startEnded();
      return;
    }
    proxy->startProxy(std::nullopt, [this, weakProxy](std::optional<platform::Error> error) {
      bool ready = false;
      {
        platform::MutexLock lock(mutex_);
        // Under the lock, so that READY=1 never follows the stop's STOPPING=1.
        if (!stopping_ && error) {
          hostLogger().error("Proxy did not start: %{public}s", error->localizedDescription);
        } else if (!stopping_) {
          hostLogger().info("Proxy started; the extension is ready");
          (void)::sd_notify(0, "READY=1");
          ready = true;
        }
      }
      // Called once the lock above is released, since startEnded() takes mutex_ itself. It runs on
      // failure too: for a waiting stop it counts that the start is over, not how it went.
      startEnded();
      if (!ready) return;
      startSleepWake(weakProxy);
      judgeFlowsThatPassed();
    });
  };
  {
    platform::MutexLock lock(mutex_);
    // From here until startEnded(), a stop queues itself as a waiter instead of stopping providers
    // that are halfway through starting.
    startEnded_ = false;
  }
  if (!filter) {
    startProxy();
    return;
  }
  // A filter that fails to start is logged, unless a stop has begun, and the proxy is started all
  // the same.
  filter->startFilter([this, startProxy](std::optional<platform::Error> error) {
    if (error && !stopBegun()) {
      hostLogger().error("Filter did not start: %{public}s", error->localizedDescription);
    }
    startProxy();
  });
}

// Puts flows that were open before the start through the router, which reports how many it reset.
// It does nothing when the interception parts supply no openFlows function. The router is copied
// under the lock, and the queued work holds that copy, so it stays alive until the judging is
// done.
void LinuxExtensionHost::judgeFlowsThatPassed() {
  if (!interception_.openFlows) return;
  std::shared_ptr<HeldFlowRouter> router;
  {
    platform::MutexLock lock(mutex_);
    router = router_;
  }
  if (!router) return;
  // Off the proxy's completion: the lookups of the flows' owners take their time.
  dispatcher_.globalQueue(platform::DispatchQoS::utility).async([this, router] {
    const std::vector<HeldFlow> open = interception_.openFlows();
    const std::size_t reset = router->judgeFlowsThatPassed(open);
    hostLogger().info("Flows open before the start judged: %ld, %ld reset",
                      static_cast<long>(open.size()), static_cast<long>(reset));
  });
}

bool LinuxExtensionHost::stopBegun() const {
  platform::MutexLock lock(mutex_);
  return stopping_;
}

// Marks the start as over and releases the stops waiting for it. The waiters are moved out and run
// without the lock, because a waiter leads to stopProviders(), which locks mutex_ again. A waiter
// whose bound has already expired does nothing, thanks to the flag in withBound().
void LinuxExtensionHost::startEnded() {
  std::vector<std::function<void()>> waiters;
  {
    platform::MutexLock lock(mutex_);
    startEnded_ = true;
    waiters = std::move(startEndWaiters_);
  }
  for (const std::function<void()>& waiter : waiters) waiter();
}

void LinuxExtensionHost::startSleepWake(
    const std::weak_ptr<platform::NETransparentProxyProvider>& proxy) {
  if (!options_.sleepWake) return;
  platform::MutexLock lock(mutex_);
  // Under the lock, so that a stop that has begun finds the source either not started or
  // started before it is stopped.
  if (stopping_ || sleepWakeStarted_) return;
  // Set before start(), in the same locked section as the check, so a stop that gets the lock next
  // knows it has a source to stop. The handlers do not lock mutex_ themselves; they just queue
  // work through deliverToProxy().
  sleepWakeStarted_ = true;
  options_.sleepWake->start(SleepWakeSource::Handlers{
      .sleeping =
          [this, proxy](std::function<void()> ready) {
            deliverToProxy(proxy, [ready](platform::NETransparentProxyProvider& provider) {
              provider.sleep(ready);
            });
          },
      .woke =
          [this, proxy] {
            deliverToProxy(proxy,
                           [](platform::NETransparentProxyProvider& provider) { provider.wake(); });
          },
  });
}

void LinuxExtensionHost::deliverToProxy(
    const std::weak_ptr<platform::NETransparentProxyProvider>& proxy,
    std::function<void(platform::NETransparentProxyProvider&)> call) {
  // stopping_ is checked when the queued item runs, not when it is queued, so a sleep or wake
  // queued just before a stop is dropped if the stop gets the lock first. The lock is released
  // before the provider is called.
  dispatcher_.mainQueue().async([this, proxy, call = std::move(call)] {
    {
      platform::MutexLock lock(mutex_);
      if (stopping_) return;
    }
    if (const std::shared_ptr<platform::NETransparentProxyProvider> provider = proxy.lock()) {
      call(*provider);
    }
  });
}

// The steps run one after another: the sleep source, the settings, the end of a start under way,
// the filter, the proxy, the interception. Three of them are bounded by stopWaitSeconds each, so
// with 5 seconds the waits add up to at most about 15, besides the closing of the settings. The
// callbacks hold a bare this, so the host has to live until done is called.
void LinuxExtensionHost::stop(std::function<void()> done) {
  bool sleepWakeStarted = false;
  std::shared_ptr<InterceptionSettingsHost> settings;
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    (void)::sd_notify(0, "STOPPING=1");
    sleepWakeStarted = sleepWakeStarted_;
    settings = settings_;
  }
  // A sleep or a wake must not reach a proxy that is stopping.
  if (sleepWakeStarted) options_.sleepWake->stop();
  std::function<void()> closed = [this, done = std::move(done)] {
    platform::DispatchQueue& queue = dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS);
    withBound(
        queue, options_.stopWaitSeconds,
        [this](std::function<void()> next) {
          {
            platform::MutexLock lock(mutex_);
            // The check and the push are one locked section. Otherwise startEnded() could empty
            // the list in between, and this waiter would be left to the timeout.
            if (!startEnded_) {
              startEndWaiters_.push_back(std::move(next));
              return;
            }
          }
          // Outside the lock, because it runs stopProviders(), which takes mutex_.
          next();
        },
        [this, done] { stopProviders(done); });
  };
  // No setting asked for from now on is installed, so none can follow the removal.
  if (settings) {
    settings->close(std::move(closed));
  } else {
    closed();
  }
}

// Stops the filter, then the proxy, then finishes. The local shared pointers, captured by the
// steps, keep both providers alive while their stops are pending.
void LinuxExtensionHost::stopProviders(std::function<void()> done) {
  std::shared_ptr<platform::NETransparentProxyProvider> proxy;
  std::shared_ptr<platform::NEFilterDataProvider> filter;
  {
    platform::MutexLock lock(mutex_);
    proxy = proxy_;
    filter = filter_;
  }
  platform::DispatchQueue& queue = dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS);
  // The captured queue reference names the dispatcher's own queue, not a local, so it stays usable
  // after this function has returned.
  std::function<void()> stopProxy = [this, &queue, proxy, done = std::move(done)] {
    if (!proxy) {
      finishStop(done);
      return;
    }
    withBound(
        queue, options_.stopWaitSeconds,
        [proxy](std::function<void()> next) {
          proxy->stopProxy(kStopReasonUserInitiated, std::move(next));
        },
        [this, done] { finishStop(done); });
  };
  if (!filter) {
    stopProxy();
    return;
  }
  // The proxy's stop begins when the filter has answered or its bound has passed, so a filter that
  // hangs delays the shutdown but does not block it. The proxy then gets a full bound of its own.
  withBound(
      queue, options_.stopWaitSeconds,
      [filter](std::function<void()> next) {
        filter->stopFilter(kStopReasonUserInitiated, std::move(next));
      },
      std::move(stopProxy));
}

void LinuxExtensionHost::finishStop(std::function<void()> done) {
  bool queueStarted = false;
  std::unique_ptr<ProviderMessageChannel> channel;
  std::unique_ptr<TakeoverListener> listener;
  std::unique_ptr<InstanceLock> instanceLock;
  {
    // Ownership moves to locals under the lock and the teardown runs outside it. From here
    // takeoverPort() gives 0, while proxy_ and filter_ stay set and their accessors go on
    // returning the providers.
    platform::MutexLock lock(mutex_);
    queueStarted = std::exchange(queueStarted_, false);
    channel = std::move(channel_);
    listener = std::move(listener_);
    instanceLock = std::move(instanceLock_);
  }
  // The rules go first, so that no flow is queued after the queue's last read.
  interception_.rules.removeAll();
  if (queueStarted) interception_.queue.stop();
  channel.reset();  // removes its socket
  listener.reset();
  // Last: a next instance may start once nothing of this one is left.
  instanceLock.reset();
  done();
}

// Null until the start has published its parts, and also when the classes supply no proxy; the
// returned pointer shares ownership.
std::shared_ptr<platform::NETransparentProxyProvider> LinuxExtensionHost::transparentProxyProvider()
    const {
  platform::MutexLock lock(mutex_);
  return proxy_;
}

std::shared_ptr<platform::NEFilterDataProvider> LinuxExtensionHost::filterDataProvider() const {
  platform::MutexLock lock(mutex_);
  return filter_;
}

// 0 stands for no listener: before the start has published it, when it could not be opened, and
// once finishStop() has taken it.
std::uint16_t LinuxExtensionHost::takeoverPort() const {
  platform::MutexLock lock(mutex_);
  return listener_ ? listener_->port() : 0;
}

}  // namespace linuxhost
