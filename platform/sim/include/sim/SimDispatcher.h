#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/Dispatch.h"

namespace sim {

class SimDispatcher;

// A queue of the simulated OS. Every queue, global, main or serial, hands its work to the one
// executor of its dispatcher, so nothing ever runs on another thread.
class SimQueue : public platform::DispatchQueue, public std::enable_shared_from_this<SimQueue> {
 public:
  SimQueue(SimDispatcher& dispatcher, std::string label, platform::DispatchQoS qos)
      : dispatcher_(dispatcher), label_(std::move(label)), qos_(qos) {}

  void async(std::function<void()> work) override;
  void asyncAfter(double delaySeconds, std::function<void()> work) override;

  const std::string& label() const { return label_; }
  platform::DispatchQoS qos() const { return qos_; }

 private:
  SimDispatcher& dispatcher_;
  std::string label_;
  platform::DispatchQoS qos_;
};

// The single executor of the simulated OS, on a virtual clock. Work items run in the order of
// their due time, and items due at the same time in the order they were submitted. Time moves
// only when a test advances it.
//
// Each item also carries the flow context that was current when it was submitted (the id of the
// flow whose handling queued it), so that the objects created while it runs are attributed to
// that flow in the event record.
class SimDispatcher : public platform::Dispatcher {
 public:
  SimDispatcher();

  platform::DispatchQueue& globalQueue(platform::DispatchQoS qos) override;
  platform::DispatchQueue& mainQueue() override;
  std::shared_ptr<platform::DispatchQueue> makeSerialQueue(std::string label,
                                                           platform::DispatchQoS qos) override;
  // Runs every item, moving the clock to each item's due time, until none is left or
  // stopMainLoop() is called.
  void runMainLoop() override;
  void stopMainLoop() override;

  // Moves the clock on by `seconds`; everything that falls due runs in time order, each item
  // seeing the clock at its own due time. Negative or NaN amounts count as zero.
  void advance(double seconds);
  // Runs the work that is due now, and what it queues without delay, without moving the clock.
  void runUntilIdle();

  std::int64_t elapsedNanoseconds() const { return now_; }
  double elapsed() const { return static_cast<double>(now_) / 1e9; }

  // Drops every pending item without running it, and whatever the dropped work queues while it
  // is destroyed.
  void discardPending();

  // Work waiting to run, due now or later.
  std::size_t pendingCount() const { return items_.size(); }
  // Virtual seconds since the start at which the next item falls due, or a negative value when
  // nothing is pending.
  double nextDueTime() const;

  // The queue whose item is running, or null outside any item; for identity comparisons.
  const platform::DispatchQueue* currentQueue() const { return currentQueue_; }
  const std::string& currentFlowContext() const { return flowContext_; }

  // The executor entry every SimQueue uses: the item carries the current flow context.
  void schedule(SimQueue& queue, double delaySeconds, std::function<void()> work);
  // Queues work without delay that runs in the context of the given flow, as the callbacks of
  // that flow's own objects do.
  void postForFlow(platform::DispatchQueue& queue, std::string flowId, std::function<void()> work);

 private:
  friend class ScopedFlowContext;

  struct Item {
    std::shared_ptr<SimQueue> queue;  // keeps a serial queue alive while it has work
    std::function<void()> work;
    std::string flowContext;
  };
  using Key = std::pair<std::int64_t, std::uint64_t>;  // due time, submission number

  void enqueue(SimQueue& queue, std::int64_t delayNanoseconds, std::function<void()> work,
               std::string flowContext);
  // Runs the first item if it is due at or before `limit`; false when there was none.
  bool runFirstDueBy(std::int64_t limit);

  std::map<Key, Item> items_;
  std::uint64_t nextSubmission_ = 0;
  std::int64_t now_ = 0;
  bool stopRequested_ = false;
  const platform::DispatchQueue* currentQueue_ = nullptr;
  std::string flowContext_;
  std::map<platform::DispatchQoS, std::shared_ptr<SimQueue>> globalQueues_;
  std::shared_ptr<SimQueue> mainQueue_;
};

// The queue itself, kept alive by the caller; every queue of the simulated OS is a SimQueue.
std::shared_ptr<SimQueue> retainQueue(platform::DispatchQueue& queue);

// Makes `flowId` the current flow context for the lifetime of this object.
class ScopedFlowContext {
 public:
  ScopedFlowContext(SimDispatcher& dispatcher, std::string flowId);
  ~ScopedFlowContext();
  ScopedFlowContext(const ScopedFlowContext&) = delete;
  ScopedFlowContext& operator=(const ScopedFlowContext&) = delete;

 private:
  SimDispatcher& dispatcher_;
  std::string previous_;
};

}  // namespace sim
