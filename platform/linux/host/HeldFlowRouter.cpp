#include "host/HeldFlowRouter.h"

#include <netinet/in.h>

#include <utility>
#include <vector>

#include "host/LinuxAppProxyFlows.h"
#include "host/LinuxFilterSocketFlow.h"

namespace linuxhost {

namespace {

int socketTypeOf(const FlowTuple& tuple) {
  return tuple.protocol == IPPROTO_UDP ? platform::SOCK_DGRAM_TYPE : platform::SOCK_STREAM_TYPE;
}

// What the filter says of a new flow: dropped, or passed and watched (its outgoing data asked
// about) or not.
struct FilterAnswer {
  std::shared_ptr<platform::NEFilterFlow> flow;
  bool drop = false;
  bool watched = false;
};

FilterAnswer askFilter(platform::NEFilterDataProvider& filter, const FlowTuple& tuple,
                       const platform::NEFlowMetaData& metaData) {
  FilterAnswer answer;
  answer.flow = std::make_shared<LinuxFilterSocketFlow>(
      metaData.sourceAppAuditToken, socketTypeOf(tuple), hostEndpointOf(tuple.remote));
  const platform::NEFilterNewFlowVerdict verdict = filter.handleNewFlow(answer.flow);
  answer.drop = verdict.kind == platform::NEFilterNewFlowVerdict::Kind::drop;
  answer.watched =
      verdict.kind == platform::NEFilterNewFlowVerdict::Kind::filterData && verdict.filterOutbound;
  return answer;
}

}  // namespace

void HeldFlowRouter::setInterception(const ProxyInterception& proxy, bool filterFlows) {
  platform::MutexLock lock(mutex_);
  proxyInterception_ = proxy;
  filterFlows_ = filterFlows;
  if (!holdingUntilProxy_ || proxy.tcp || proxy.udp) holding_ = false;
}

void HeldFlowRouter::holdUntilSettings(bool untilProxy) {
  platform::MutexLock lock(mutex_);
  holding_ = true;
  holdingUntilProxy_ = untilProxy;
}

NewFlowVerdict HeldFlowRouter::onNewFlow(const HeldFlow& held) {
  const FlowTuple& tuple = held.tuple;
  const bool isTcp = tuple.protocol == IPPROTO_TCP;
  bool toFilter = false;
  bool toProxy = false;
  {
    platform::MutexLock lock(mutex_);
    if (holding_) return NewFlowVerdict::hold;
    toFilter = filterFlows_;
    toProxy = isTcp ? proxyInterception_.tcp : proxyInterception_.udp;
  }
  const platform::NEFlowMetaData metaData = sources_.metaDataOf(tuple);

  std::shared_ptr<platform::NEFilterFlow> filterFlow;
  bool watched = false;
  if (const std::shared_ptr<platform::NEFilterDataProvider> filter = providers_.filter.lock();
      filter && toFilter) {
    const FilterAnswer answer = askFilter(*filter, tuple, metaData);
    if (answer.drop) return NewFlowVerdict::reject;
    filterFlow = answer.flow;
    watched = answer.watched;
  }

  bool declinedTcp = false;
  if (const std::shared_ptr<platform::NETransparentProxyProvider> proxy = providers_.proxy.lock();
      proxy && toProxy) {
    if (isTcp) {
      auto flow = std::make_shared<TakenOverTcpFlow>(tuple, metaData, loop_, flowQueue_);
      // Registered before the verdict goes to the kernel, so that the redirected connection
      // finds its flow; a declined flow, most of them, is never registered.
      if (proxy->handleNewFlow(flow)) {
        // A user at its bound of taken-over flows is refused: the connection is reset.
        return takeovers_->add(flow, held.hasUid ? std::optional(held.uid) : std::nullopt)
                   ? NewFlowVerdict::takeOver
                   : NewFlowVerdict::reject;
      }
      declinedTcp = true;
    } else {
      // A claimed datagram flow fails to open, and the system carries it on.
      (void)proxy->handleNewFlow(std::make_shared<HeldUdpFlow>(metaData, flowQueue_));
    }
  }

  // Flows the filter cannot tell the application of are not worth asking about again.
  if ((watched || declinedTcp) && filterFlow && filterFlow->sourceAppAuditToken()) {
    platform::MutexLock lock(mutex_);
    track(tuple, TrackedFlow{filterFlow, watched, declinedTcp, 0});
  }
  return watched ? NewFlowVerdict::watch : NewFlowVerdict::pass;
}

PayloadVerdict HeldFlowRouter::onPayload(const OutboundPayload& payload) {
  std::shared_ptr<platform::NEFilterFlow> filterFlow;
  {
    platform::MutexLock lock(mutex_);
    const auto found = tracked_.find(payload.tuple);
    if (found == tracked_.end() || !found->second.watched) return PayloadVerdict::passAll;
    // The shared pointer keeps the flow object alive during the provider call, even if the entry
    // is evicted meanwhile.
    filterFlow = found->second.filterFlow;
  }
  const std::shared_ptr<platform::NEFilterDataProvider> filter = providers_.filter.lock();
  if (!filter) return PayloadVerdict::passAll;
  const platform::NEFilterDataVerdict verdict = filter->handleOutboundData(
      filterFlow, payload.offset, platform::Data(payload.bytes.begin(), payload.bytes.end()));
  platform::MutexLock lock(mutex_);
  // The earlier iterator may be stale, as the lock was released while the filter decided.
  const auto found = tracked_.find(payload.tuple);
  switch (verdict.kind) {
    case platform::NEFilterDataVerdict::Kind::data:
      // The end of this payload is where the next one is expected: offset 100 with length 50 gives
      // 150. flushDeclinedFlows() uses it when it asks without new data.
      if (found != tracked_.end()) found->second.nextOffset = payload.offset + payload.length;
      return PayloadVerdict::pass;
    case platform::NEFilterDataVerdict::Kind::allow:
      if (found != tracked_.end()) {
        // The filter needs no more data, but a declined TCP flow stays in the table so that a
        // later flush can ask about it again.
        found->second.watched = false;
        if (!found->second.declinedTcp) tracked_.erase(found);
      }
      return PayloadVerdict::passAll;
    case platform::NEFilterDataVerdict::Kind::drop:
      if (found != tracked_.end()) tracked_.erase(found);
      return PayloadVerdict::kill;
  }
  return PayloadVerdict::passAll;
}

// Asks the filter again about each declined TCP flow and returns how many the queue reported
// destroyed. It works on copies, as the lock cannot be held across the filter's calls. Without a
// filter nothing is asked and the result is 0.
std::size_t HeldFlowRouter::flushDeclinedFlows() {
  const std::shared_ptr<platform::NEFilterDataProvider> filter = providers_.filter.lock();
  if (!filter) return 0;
  std::vector<std::pair<FlowTuple, TrackedFlow>> declined;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& [tuple, flow] : tracked_) {
      if (flow.declinedTcp) declined.emplace_back(tuple, flow);
    }
  }
  std::size_t reset = 0;
  for (const auto& [tuple, flow] : declined) {
    bool drop = false;
    bool watch = flow.watched;
    // A watched flow is asked about with empty data at its next offset, while one the filter had
    // let go is presented as a new flow. The answer can thus start or end the watching.
    if (flow.watched) {
      const platform::NEFilterDataVerdict verdict =
          filter->handleOutboundData(flow.filterFlow, flow.nextOffset, platform::Data{});
      drop = verdict.kind == platform::NEFilterDataVerdict::Kind::drop;
      watch = verdict.kind == platform::NEFilterDataVerdict::Kind::data;
    } else {
      const platform::NEFilterNewFlowVerdict verdict = filter->handleNewFlow(flow.filterFlow);
      drop = verdict.kind == platform::NEFilterNewFlowVerdict::Kind::drop;
      watch = verdict.kind == platform::NEFilterNewFlowVerdict::Kind::filterData &&
              verdict.filterOutbound;
    }
    if (drop) {
      // A flow the kernel no longer has needs no reset; it is forgotten either way.
      if (queue_.destroy(tuple)) ++reset;
      forget(tuple);
      continue;
    }
    platform::MutexLock lock(mutex_);
    // The entry may have been removed while the filter was asked; it is then left out, not put
    // back.
    if (const auto found = tracked_.find(tuple); found != tracked_.end()) {
      found->second.watched = watch;
    }
  }
  return reset;
}

std::size_t HeldFlowRouter::judgeFlowsThatPassed(const std::vector<HeldFlow>& flows) {
  const std::shared_ptr<platform::NEFilterDataProvider> filter = providers_.filter.lock();
  {
    platform::MutexLock lock(mutex_);
    if (!filter || !filterFlows_) return 0;
  }
  std::size_t reset = 0;
  for (const HeldFlow& held : flows) {
    const FlowTuple& tuple = held.tuple;
    const FilterAnswer answer = askFilter(*filter, tuple, sources_.metaDataOf(tuple));
    if (answer.drop) {
      if (queue_.destroy(tuple)) ++reset;
      continue;
    }
    const bool isTcp = tuple.protocol == IPPROTO_TCP;
    if ((answer.watched || isTcp) && answer.flow->sourceAppAuditToken()) {
      platform::MutexLock lock(mutex_);
      track(tuple, TrackedFlow{answer.flow, answer.watched, isTcp, 0});
    }
  }
  return reset;
}

// Bounds the table by evicting the oldest entries; the caller holds mutex_. With a bound of 2 and
// A and B tracked, adding C removes A. Replacing a tracked tuple keeps its place in the order.
void HeldFlowRouter::track(const FlowTuple& tuple, TrackedFlow flow) {
  if (tracked_.insert_or_assign(tuple, std::move(flow)).second) trackingOrder_.push_back(tuple);
  while (tracked_.size() > kMaxTrackedFlows && !trackingOrder_.empty()) {
    // A tuple forgotten earlier erases nothing here, so the loop goes on to the next oldest.
    tracked_.erase(trackingOrder_.front());
    trackingOrder_.pop_front();
  }
  // The order also names flows forgotten since; past twice the bound it is rebuilt without them.
  if (trackingOrder_.size() > 2 * kMaxTrackedFlows) {
    std::deque<FlowTuple> kept;
    for (const FlowTuple& entry : trackingOrder_) {
      if (tracked_.contains(entry)) kept.push_back(entry);
    }
    trackingOrder_ = std::move(kept);
  }
}

void HeldFlowRouter::forget(const FlowTuple& tuple) {
  platform::MutexLock lock(mutex_);
  tracked_.erase(tuple);
}

}  // namespace linuxhost
