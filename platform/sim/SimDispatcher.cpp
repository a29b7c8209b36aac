/*
 * Runs all queues on one simulated clock, in one ordered map of pending work, so that runs are
 * repeatable. Scheduling only adds an item; work runs when advance, runUntilIdle or runMainLoop
 * pulls items through runFirstDueBy, which also moves the clock. Queues therefore serve as
 * identities and not as threads, and the global ones run their work one item at a time too. Each
 * item carries a flow context that is restored while it runs, so follow-up work is attributed to
 * the same flow.
 */
#include "sim/SimDispatcher.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Delays beyond about 30 years are clamped, so that due times never overflow.
constexpr double kLongestDelaySeconds = 1e9;

// The negated test sends NaN as well as zero and negative delays to 0. A delay of 1.5 gives
// 1,500,000,000, and the clamp gives at most 1e18, which fits in 64 signed bits.
std::int64_t delayInNanoseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return std::llround(std::fmin(seconds, kLongestDelaySeconds) * 1e9);
}

}  // namespace

void SimQueue::async(std::function<void()> work) {
  dispatcher_.schedule(*this, 0, std::move(work));
}

void SimQueue::asyncAfter(double delaySeconds, std::function<void()> work) {
  dispatcher_.schedule(*this, delaySeconds, std::move(work));
}

SimDispatcher::SimDispatcher() {
  using platform::DispatchQoS;
  for (auto [qos, label] : {std::pair{DispatchQoS::userInteractive, "global.userInteractive"},
                            std::pair{DispatchQoS::userInitiated, "global.userInitiated"},
                            std::pair{DispatchQoS::defaultQoS, "global.default"},
                            std::pair{DispatchQoS::utility, "global.utility"},
                            std::pair{DispatchQoS::background, "global.background"}}) {
    // Queues must be owned by a shared_ptr, because enqueue and retainQueue call shared_from_this.
    globalQueues_[qos] = std::make_shared<SimQueue>(*this, label, qos);
  }
  mainQueue_ = std::make_shared<SimQueue>(*this, "main", DispatchQoS::userInteractive);
}

platform::DispatchQueue& SimDispatcher::globalQueue(platform::DispatchQoS qos) {
  return *globalQueues_.at(qos);
}

platform::DispatchQueue& SimDispatcher::mainQueue() { return *mainQueue_; }

std::shared_ptr<platform::DispatchQueue> SimDispatcher::makeSerialQueue(std::string label,
                                                                        platform::DispatchQoS qos) {
  return std::make_shared<SimQueue>(*this, std::move(label), qos);
}

// Inherits the context of the work now running, whereas postForFlow names the flow explicitly.
void SimDispatcher::schedule(SimQueue& queue, double delaySeconds, std::function<void()> work) {
  enqueue(queue, delayInNanoseconds(delaySeconds), std::move(work), flowContext_);
}

void SimDispatcher::postForFlow(platform::DispatchQueue& queue, std::string flowId,
                                std::function<void()> work) {
  enqueue(*retainQueue(queue), 0, std::move(work), std::move(flowId));
}

void SimDispatcher::enqueue(SimQueue& queue, std::int64_t delayNanoseconds,
                            std::function<void()> work, std::string flowContext) {
  // The submission number keeps keys unique and makes work with equal due times run first in,
  // first out.
  const Key key{now_ + delayNanoseconds, nextSubmission_++};
  items_.emplace(key, Item{queue.shared_from_this(), std::move(work), std::move(flowContext)});
}

// Runs at most one item and reports whether it did.
bool SimDispatcher::runFirstDueBy(std::int64_t limit) {
  if (items_.empty() || items_.begin()->first.first > limit) return false;
  // Taken out of the map before it runs, since the work may itself schedule or discard items; the
  // node keeps the item alive until the end.
  auto node = items_.extract(items_.begin());
  if (node.key().first > now_) now_ = node.key().first;
  Item& item = node.mapped();
  // Saved and put back afterwards, so work that runs the dispatcher itself gets its own queue and
  // context back.
  const platform::DispatchQueue* previousQueue = std::exchange(currentQueue_, item.queue.get());
  std::string previousContext = std::exchange(flowContext_, std::move(item.flowContext));
  item.work();
  currentQueue_ = previousQueue;
  flowContext_ = std::move(previousContext);
  return true;
}

// Also runs work scheduled along the way if it is due in time: on advance(2) from 0, an item at 1
// s that schedules another 0.5 s later sees it run at 1.5 s. The clock then ends at 2 s even
// though nothing was due there.
void SimDispatcher::advance(double seconds) {
  const std::int64_t target = now_ + delayInNanoseconds(seconds);
  while (runFirstDueBy(target)) {
  }
  now_ = target;
}

// Runs only what is due now, without moving the clock; delayed work stays pending.
void SimDispatcher::runUntilIdle() {
  while (runFirstDueBy(now_)) {
  }
}

// Jumps from one due time to the next until nothing is left or a stop is requested. The request is
// cleared on the way out so that the next run can start; one made beforehand ends that run before
// any work.
void SimDispatcher::runMainLoop() {
  while (!stopRequested_ && runFirstDueBy(INT64_MAX)) {
  }
  stopRequested_ = false;
}

void SimDispatcher::stopMainLoop() { stopRequested_ = true; }

void SimDispatcher::discardPending() {
  while (!items_.empty()) {
    // Destroying closures can release objects whose destructors schedule more work. Swapping the
    // map out first keeps that away from the one being destroyed, and the loop then drops the
    // newcomers.
    std::map<Key, Item> doomed = std::exchange(items_, {});
  }
}

double SimDispatcher::nextDueTime() const {
  if (items_.empty()) return -1;
  return static_cast<double>(items_.begin()->first.first) / 1e9;
}

// Shares ownership so that the queue outlives the caller's reference. A foreign queue aborts, as
// its work could not be put on the simulated clock.
std::shared_ptr<SimQueue> retainQueue(platform::DispatchQueue& queue) {
  auto* simQueue = dynamic_cast<SimQueue*>(&queue);
  if (simQueue == nullptr) {
    std::fputs("sim: a queue that does not come from the sim dispatcher\n", stderr);
    std::abort();
  }
  return simQueue->shared_from_this();
}

// Swaps the context in for the lifetime of the object; nested scopes unwind in reverse order.
ScopedFlowContext::ScopedFlowContext(SimDispatcher& dispatcher, std::string flowId)
    : dispatcher_(dispatcher),
      previous_(std::exchange(dispatcher.flowContext_, std::move(flowId))) {}

ScopedFlowContext::~ScopedFlowContext() { dispatcher_.flowContext_ = std::move(previous_); }

}  // namespace sim
