/*
 * Stands in for networking where there is none: path monitors report a single path without
 * interfaces, and connections fail with a "not available" error. Callers still see the usual
 * asynchronous flow, because every report and completion is posted to a dispatch queue. Handlers
 * are taken out under the object's lock and called without it, so they may call back into the
 * object.
 */
#include "forkgate_linux/UnavailableNetworkStack.h"

#include <mutex>
#include <utility>

#include "NotAvailable.h"

namespace linuxhost {

namespace {

// Reports at most once, as start() takes effect only the first time and not after cancel().
class EmptyPathMonitor : public platform::NWPathMonitor,
                         public std::enable_shared_from_this<EmptyPathMonitor> {
 public:
  void setPathUpdateHandler(PathUpdateHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  void start(platform::DispatchQueue& queue) override {
    {
      std::lock_guard lock(mutex_);
      if (started_ || cancelled_) return;
      started_ = true;
    }
    // The weak reference lets a monitor released before the item runs go without a report.
    queue.async([weak = weak_from_this()] {
      if (std::shared_ptr<EmptyPathMonitor> self = weak.lock()) self->reportEmptyPath();
    });
  }

  void cancel() override {
    PathUpdateHandler released;  // dropped once the lock is released
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    released = std::move(handler_);
  }

 private:
  void reportEmptyPath() {
    PathUpdateHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      // The handler is read when the report runs, so one set after start() still counts. The copy
      // stays valid if the handler itself calls cancel(), which empties handler_.
      handler = handler_;
    }
    if (handler) handler(platform::NWPath{});
  }

  std::mutex mutex_;
  PathUpdateHandler handler_;
  bool started_ = false;
  bool cancelled_ = false;
};

// Goes from setup to failed once started, and to cancelled once cancelled. It must be owned by a
// shared_ptr, because the queued state reports hold a strong reference and are delivered even if
// the caller lets go first.
class UnavailableConnection : public platform::NWConnection,
                              public std::enable_shared_from_this<UnavailableConnection> {
 public:
  explicit UnavailableConnection(platform::DispatchQueue& unstartedQueue)
      : unstartedQueue_(unstartedQueue) {}

  void setStateUpdateHandler(StateUpdateHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  void start(platform::DispatchQueue& queue) override {
    {
      std::lock_guard lock(mutex_);
      // A set queue_ also marks the connection as started, so a second start() changes nothing.
      if (queue_ != nullptr || cancelRequested_) return;
      queue_ = &queue;
    }
    queue.async([self = shared_from_this()] {
      self->moveTo({platform::NWConnectionStateKind::failed, unavailable()});
    });
  }

  // Still setup right after start(); failed shows only once the queued report has run.
  platform::NWConnectionState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // Like every other report, cancelled arrives through the queue, never inside this call.
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      if (cancelRequested_) return;
      cancelRequested_ = true;
    }
    completionQueue().async([self = shared_from_this()] {
      self->moveTo({platform::NWConnectionStateKind::cancelled, std::nullopt});
    });
  }

  // The content is discarded. The completion does not hold the connection, so it is delivered even
  // after the connection is gone.
  void send(std::optional<platform::Data> /*content*/, ContentContext /*context*/,
            bool /*isComplete*/, SendCompletion completion) override {
    completionQueue().async([completion = std::move(completion)] { completion(unavailable()); });
  }

  void receive(std::size_t /*minimumIncompleteLength*/, std::size_t /*maximumLength*/,
               ReceiveCompletion completion) override {
    // isComplete is false, so the caller sees an error and not an orderly end of the stream.
    completionQueue().async(
        [completion = std::move(completion)] { completion(std::nullopt, false, unavailable()); });
  }

 private:
  static platform::Error unavailable() {
    return notAvailableOnThisPlatformYet(platform::NWErrorDomain);
  }

  // Before start() there is no caller's queue, so completions and a cancelled report use the
  // fallback. The reference is used after the lock is released, which works because queue_ is set
  // once and then left alone; both queues must outlive their use here.
  platform::DispatchQueue& completionQueue() {
    std::lock_guard lock(mutex_);
    return queue_ != nullptr ? *queue_ : unstartedQueue_;
  }

  // Reports a state change; nothing follows cancelled, and the handler is released with it.
  void moveTo(platform::NWConnectionState next) {
    StateUpdateHandler handler;
    {
      std::lock_guard lock(mutex_);
      // On a concurrent queue the item for cancelled can overtake the one for failed; the late
      // failed is then dropped here.
      if (state_.kind == platform::NWConnectionStateKind::cancelled) return;
      state_ = next;
      handler =
          next.kind == platform::NWConnectionStateKind::cancelled ? std::move(handler_) : handler_;
    }
    if (handler) handler(next);
  }

  platform::DispatchQueue& unstartedQueue_;
  mutable std::mutex mutex_;
  StateUpdateHandler handler_;
  platform::NWConnectionState state_;
  platform::DispatchQueue* queue_ = nullptr;
  bool cancelRequested_ = false;  // a start after cancel() does nothing, as after cancelled
};

}  // namespace

std::shared_ptr<platform::NWPathMonitor> UnavailableNetworkStack::makePathMonitor() {
  return std::make_shared<EmptyPathMonitor>();
}

std::shared_ptr<platform::NWConnection> UnavailableNetworkStack::makeConnection(
    platform::NWEndpoint::Host /*host*/, platform::NWEndpoint::Port /*port*/,
    platform::NWParameters /*parameters*/) {
  return std::make_shared<UnavailableConnection>(
      dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS));
}

}  // namespace linuxhost
