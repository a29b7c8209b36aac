#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "host/FlowSources.h"
#include "host/InterceptionSettings.h"
#include "host/TakeoverListener.h"
#include "interception/PacketInterception.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/NEFilter.h"
#include "platform/NETransparentProxyProvider.h"

namespace linuxhost {

// Judges the flows the kernel holds, on the flow queue's thread: the filter first (drop: reject;
// watch its outbound data: watch), then the proxy (takes the flow: take over; declines: the
// system carries it). Each provider sees only what its settings in force ask for. Nothing here
// waits: a provider's handler answers at once, and what a taken-over flow does later runs on the
// event loop and the flow queue given.
//
// The declined-flow flush. On macOS, applying the proxy's settings anew makes the system hand
// it again the flows it declined, so that a flow of an application now routed `direct` or
// blocked is judged under its new route. A connection the kernel has let through cannot be
// redirected any more, so here the flush resets the still-open declined TCP flows whose
// application left the route they were declined for, and the application reconnects under its
// new route. The router remembers every declined TCP flow the filter could identify; at a flush
// it asks the filter about each at once, the way the filter would judge it on its own:
//   - a watched flow (its application is VPN-routed by rule) gets the outbound-data verdict for
//     an empty batch: the filter drops it when the application became blocked, or left the VPN
//     route (direct, or no rule any more);
//   - an unwatched flow gets the new-flow verdict again: the filter drops it when the
//     application became blocked, and asks to watch it when it is now VPN-routed by rule.
// The flows it drops are destroyed (reset for the application); every other declined flow lives
// on untouched and logs nothing, because the filter's common verdicts log nothing (its kills log
// as they always do) and the proxy is not asked again. An application on the default route that
// is given a `direct` rule is the one case the filter cannot see (it is not VPN-routed by rule
// before or after): its open declined flows keep their route until they end. Without a filter
// nothing is reset, and flows that began before the proxy's settings were in force were never
// the proxy's to decline.
//
// The memory of flows is bounded: past kMaxTrackedFlows the oldest entry is forgotten, and a
// forgotten watched flow passes unwatched (fail-open, as a lost verdict does).
class HeldFlowRouter {
 public:
  static constexpr std::size_t kMaxTrackedFlows = 65536;

  struct Providers {
    std::weak_ptr<platform::NETransparentProxyProvider> proxy;
    std::weak_ptr<platform::NEFilterDataProvider> filter;
  };

  HeldFlowRouter(Providers providers, const FlowSources& sources, FlowQueue& queue,
                 std::shared_ptr<PendingTakeovers> takeovers, std::shared_ptr<EventLoop> loop,
                 platform::DispatchQueue& flowQueue)
      : providers_(std::move(providers)),
        sources_(sources),
        queue_(queue),
        takeovers_(std::move(takeovers)),
        loop_(std::move(loop)),
        flowQueue_(flowQueue) {}

  // What the settings in force send to each provider.
  void setInterception(const ProxyInterception& proxy, bool filterFlows) EXCLUDES(mutex_);
  // Until settings are in force (the proxy's, when `untilProxy`: its start gives the filter the
  // blocked and VPN-routed applications before it asks for them), new flows are held back (their
  // SYN comes again) instead of passing: the rules a crashed run left hold them, and the start
  // must not let them out before the providers can judge them.
  void holdUntilSettings(bool untilProxy) EXCLUDES(mutex_);

  [[nodiscard]] NewFlowVerdict onNewFlow(const HeldFlow& held) EXCLUDES(mutex_);
  [[nodiscard]] PayloadVerdict onPayload(const OutboundPayload& payload) EXCLUDES(mutex_);

  // Returns the number of declined flows reset.
  std::size_t flushDeclinedFlows() EXCLUDES(mutex_);

  // Flows that began while no queue read (before the start, while the extension was down) passed
  // unjudged: the filter judges each now as a new flow, and those it drops are destroyed (reset
  // for the application). The others are remembered as declined flows are, so that a later flush
  // judges them again; watched ones are re-judged only there, since their payload is not queued.
  // The proxy is not asked: it cannot take over a connection the kernel has let through. Returns
  // the number of flows reset.
  std::size_t judgeFlowsThatPassed(const std::vector<HeldFlow>& flows) EXCLUDES(mutex_);

 private:
  struct TrackedFlow {
    std::shared_ptr<platform::NEFilterFlow> filterFlow;
    bool watched = false;
    bool declinedTcp = false;
    std::uint64_t nextOffset = 0;
  };

  void track(const FlowTuple& tuple, TrackedFlow flow) REQUIRES(mutex_);
  void forget(const FlowTuple& tuple) EXCLUDES(mutex_);

  const Providers providers_;
  const FlowSources& sources_;
  FlowQueue& queue_;
  const std::shared_ptr<PendingTakeovers> takeovers_;
  const std::shared_ptr<EventLoop> loop_;
  platform::DispatchQueue& flowQueue_;

  platform::Mutex mutex_;
  ProxyInterception proxyInterception_ GUARDED_BY(mutex_);
  bool filterFlows_ GUARDED_BY(mutex_) = false;
  bool holding_ GUARDED_BY(mutex_) = false;
  bool holdingUntilProxy_ GUARDED_BY(mutex_) = false;
  std::unordered_map<FlowTuple, TrackedFlow, FlowTupleHash> tracked_ GUARDED_BY(mutex_);
  std::deque<FlowTuple> trackingOrder_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
