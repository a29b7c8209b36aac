#include "direct/ProxySession.h"

#include <functional>
#include <utility>

#include "platform/ApplicationDeparture.h"
#include "platform/Dispatch.h"

namespace forkgate {

namespace {

std::string descriptionOf(const std::optional<platform::Error>& error) {
  return error ? error->localizedDescription : std::string();
}

platform::Error peerReset() {
  return platform::Error{platform::NEAppProxyErrorDomain, platform::NEAppProxyFlowErrorPeerReset,
                         std::string()};
}

// The completion of a relay step: nothing once the session has ended, the end of the session on
// an error, and otherwise the step that follows.
auto thenOrCancel(std::weak_ptr<ProxySession> weak, void (ProxySession::*next)()) {
  return [weak = std::move(weak), next](std::optional<platform::Error> error) {
    std::shared_ptr<ProxySession> self = weak.lock();
    if (!self || self->isCancelled()) return;
    if (error) {
      self->cancel();
      return;
    }
    std::invoke(next, *self);
  };
}

// A callback that runs `step` on the session only while it lives and has not ended.
template <typename Step>
auto whileLive(std::weak_ptr<ProxySession> weak, Step step) {
  return [weak = std::move(weak), step](const auto&... arguments) {
    std::shared_ptr<ProxySession> self = weak.lock();
    if (self && !self->isCancelled()) step(*self, arguments...);
  };
}

}  // namespace

std::shared_ptr<ProxySession> ProxySession::create(
    std::shared_ptr<platform::NEAppProxyTCPFlow> flow,
    std::shared_ptr<platform::NWConnection> connection, platform::Logger logger,
    std::string bundleId, std::int64_t sessionId) {
  return std::make_shared<ProxySession>(ConstructionKey{}, std::move(flow), std::move(connection),
                                        std::move(logger), std::move(bundleId), sessionId);
}

ProxySession::ProxySession(ConstructionKey, std::shared_ptr<platform::NEAppProxyTCPFlow> flow,
                           std::shared_ptr<platform::NWConnection> connection,
                           platform::Logger logger, std::string bundleId, std::int64_t sessionId)
    : flow_(std::move(flow)),
      connection_(std::move(connection)),
      logger_(std::move(logger)),
      bundleId_(std::move(bundleId)),
      sessionId_(sessionId) {}

void ProxySession::start(std::function<void()> onComplete) {
  onComplete_ = std::move(onComplete);
  Lifecycle expected = Lifecycle::created;
  if (!lifecycle_.compare_exchange_strong(expected, Lifecycle::started,
                                          std::memory_order_acq_rel)) {
    // Ended before it started: the ending sequence ran without a completion to call.
    std::function<void()> completion = std::move(onComplete_);
    if (completion) completion();
    return;
  }
  std::weak_ptr<ProxySession> weak = weak_from_this();
  connection_->setStateUpdateHandler([weak](const platform::NWConnectionState& state) {
    if (std::shared_ptr<ProxySession> self = weak.lock()) self->handleStateUpdate(state);
  });
  flow_->openWithLocalEndpoint(nullptr, [weak](std::optional<platform::Error> error) {
    std::shared_ptr<ProxySession> self = weak.lock();
    if (!self || self->isCancelled()) return;
    if (error) {
      self->logger_.error("Failed to open TCP flow: %{public}s", error->localizedDescription);
      self->cancel();
      return;
    }
    self->watchApplicationDeparture();
    self->connection_->start(platform::DispatchQueue::global(platform::DispatchQoS::userInitiated));
  });
}

void ProxySession::watchApplicationDeparture() {
  auto* departure = dynamic_cast<platform::ApplicationDeparture*>(flow_.get());
  if (departure == nullptr) return;
  // A remote that drops the connection attempt would hold the session until the attempt times
  // out, long after the application went; one that answered is the relay's to follow.
  departure->whenApplicationGone(
      platform::DispatchQueue::global(platform::DispatchQoS::userInitiated),
      whileLive(weak_from_this(), [](ProxySession& self) {
        if (self.relayStarted_.load(std::memory_order_acquire)) return;
        self.logger_.debug("sid=%ld Application gone before the connection was ready, cancelling",
                           self.sessionId_);
        self.cancel();
      }));
}

void ProxySession::handleStateUpdate(const platform::NWConnectionState& state) {
  if (isCancelled()) return;
  switch (state.kind) {
    case platform::NWConnectionStateKind::ready:
      // A connection may report ready again (after a viability change); the relay runs once.
      if (relayStarted_.exchange(true, std::memory_order_acq_rel)) return;
      logger_.debug("sid=%ld Connection ready, starting relay", sessionId_);
      startRelay();
      return;
    case platform::NWConnectionStateKind::waiting:
      logger_.error("sid=%ld Connection waiting: %{public}s", sessionId_,
                    descriptionOf(state.error));
      platform::DispatchQueue::global(platform::DispatchQoS::defaultQoS)
          .asyncAfter(waitingCheckDelay, [weak = weak_from_this()] {
            if (std::shared_ptr<ProxySession> self = weak.lock()) self->checkStillWaiting();
          });
      return;
    case platform::NWConnectionStateKind::failed:
      connectionFailed(state.error);
      return;
    case platform::NWConnectionStateKind::cancelled:
      // Cancelled by someone other than this session, which sets its state first.
      end(std::nullopt);
      return;
    case platform::NWConnectionStateKind::setup:
    case platform::NWConnectionStateKind::preparing:
      return;
  }
}

void ProxySession::connectionFailed(const std::optional<platform::Error>& error) {
  logger_.error("sid=%ld Connection failed: %{public}s", sessionId_, descriptionOf(error));
  // The remote's stream broke off: a clean close would let the application take what it got
  // for the whole answer, so it sees a reset as it would without the proxy.
  end(peerReset());
}

void ProxySession::checkStillWaiting() {
  if (isCancelled() || connection_->state().kind != platform::NWConnectionStateKind::waiting) {
    return;
  }
  logger_.error("sid=%ld Connection stuck in .waiting(), cancelling", sessionId_);
  cancel();
}

void ProxySession::startRelay() {
  if (isCancelled() || startKernelSplice()) return;
  relayFlowToConnection();
  if (isCancelled()) return;
  relayConnectionToFlow();
}

bool ProxySession::startKernelSplice() {
  auto* flowSide = dynamic_cast<platform::KernelSpliceable*>(flow_.get());
  auto* connectionSide = dynamic_cast<platform::KernelSpliceable*>(connection_.get());
  if (flowSide == nullptr || connectionSide == nullptr) return false;
  const std::weak_ptr<ProxySession> weak = weak_from_this();
  std::shared_ptr<platform::KernelSplice> splice = flowSide->spliceWith(
      *connectionSide, platform::DispatchQueue::global(platform::DispatchQoS::userInitiated),
      {whileLive(weak, [](ProxySession& self) { self.applicationFinished(); }),
       whileLive(weak, [](ProxySession& self) { self.remoteFinished(); }),
       // As on the byte path: the application's side failing cancels, the remote's fails the
       // connection.
       whileLive(weak, [](ProxySession& self, const platform::Error&) { self.cancel(); }),
       whileLive(weak, [](ProxySession& self, const platform::Error& error) {
         self.connectionFailed(error);
       })});
  if (!splice) return false;
  {
    platform::MutexLock lock(spliceMutex_);
    splice_ = splice;
  }
  // An end that came meanwhile found no splice to stop.
  if (isCancelled()) splice->cancel();
  return true;
}

void ProxySession::relayFlowToConnection() {
  if (isCancelled()) return;
  flow_->readData([weak = weak_from_this()](std::optional<platform::Data> data,
                                            std::optional<platform::Error> error) {
    std::shared_ptr<ProxySession> self = weak.lock();
    if (!self || self->isCancelled()) return;
    if (error || !data) {
      self->cancel();
      return;
    }
    if (data->empty()) {
      self->applicationFinished();
      return;
    }
    self->connection_->send(std::move(data), platform::NWConnection::ContentContext::defaultMessage,
                            true, thenOrCancel(weak, &ProxySession::relayFlowToConnection));
  });
}

void ProxySession::relayConnectionToFlow() {
  if (isCancelled()) return;
  connection_->receive(
      1, maximumReceiveLength,
      [weak = weak_from_this()](std::optional<platform::Data> content, bool isComplete,
                                std::optional<platform::Error> error) {
        std::shared_ptr<ProxySession> self = weak.lock();
        if (!self || self->isCancelled()) return;
        if (error) {
          self->end(peerReset());  // the stream broke off, as for a failed connection
          return;
        }
        if (!content || content->empty()) {
          if (!isComplete) {
            self->logger_.debug("sid=%ld Empty receive without completion, cancelling",
                                self->sessionId_);
            self->cancel();
            return;
          }
          self->remoteFinished();
          return;
        }
        // Data that completes the stream is its last: once written, the application sees the end.
        self->flow_->write(std::move(*content),
                           thenOrCancel(weak, isComplete ? &ProxySession::remoteFinished
                                                         : &ProxySession::relayConnectionToFlow));
      });
}

void ProxySession::applicationFinished() {
  // Once what was sent before has gone out; the answer keeps coming.
  connection_->send(std::nullopt, platform::NWConnection::ContentContext::finalMessage, true,
                    thenOrCancel(weak_from_this(), &ProxySession::directionFinished));
}

void ProxySession::remoteFinished() {
  // Its last data has reached the application, which now sees the end of the stream; its own
  // data keeps going out.
  closeFlowWrite(std::nullopt);
  directionFinished();
}

void ProxySession::directionFinished() {
  if (finishedDirections_.fetch_add(1, std::memory_order_acq_rel) + 1 == 2) end(std::nullopt);
}

void ProxySession::cancel() { end(std::nullopt); }

void ProxySession::cancelGracefully() { end(peerReset()); }

void ProxySession::end(const std::optional<platform::Error>& flowError) {
  const Lifecycle previous = lifecycle_.exchange(Lifecycle::ended, std::memory_order_acq_rel);
  if (previous == Lifecycle::ended) return;
  {
    platform::MutexLock lock(spliceMutex_);
    if (splice_) splice_->cancel();
  }
  connection_->cancel();
  closeFlowRead(flowError);
  closeFlowWrite(flowError);
  // A session ended before start() leaves its completion to start().
  if (previous != Lifecycle::started) return;
  std::function<void()> completion = std::move(onComplete_);
  if (completion) completion();
}

void ProxySession::closeFlowRead(const std::optional<platform::Error>& error) {
  if (!flowReadClosed_.exchange(true, std::memory_order_acq_rel)) flow_->closeReadWithError(error);
}

void ProxySession::closeFlowWrite(const std::optional<platform::Error>& error) {
  if (!flowWriteClosed_.exchange(true, std::memory_order_acq_rel)) {
    flow_->closeWriteWithError(error);
  }
}

}  // namespace forkgate
