#include "host/LinuxAppProxyFlows.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace linuxhost {

namespace {

// The most a read hands over at once.
constexpr std::size_t kReadChunkBytes = 65536;

platform::Error flowError(platform::NEAppProxyFlowError code, const char* description) {
  return platform::Error{platform::NEAppProxyErrorDomain, code, description};
}

platform::Error notConnected() {
  return flowError(platform::NEAppProxyFlowErrorNotConnected, "the flow is not connected");
}

// What a failure of the application's socket means to the proxy.
platform::Error flowErrorOf(const platform::Error& socketError) {
  if (socketError.code == ECONNRESET || socketError.code == EPIPE) {
    return flowError(platform::NEAppProxyFlowErrorPeerReset, "the application reset the flow");
  }
  return notConnected();
}

void resetSocket(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

}  // namespace

std::shared_ptr<platform::NWHostEndpoint> hostEndpointOf(const FlowAddress& address) {
  return platform::NWHostEndpoint::endpointWithHostname(numericHost(address),
                                                        std::to_string(address.port));
}

TakenOverTcpFlow::TakenOverTcpFlow(FlowTuple tuple, platform::NEFlowMetaData metaData,
                                   std::shared_ptr<EventLoop> loop, platform::DispatchQueue& queue)
    : tuple_(tuple),
      metaData_(std::move(metaData)),
      remote_(hostEndpointOf(tuple.remote)),
      loop_(std::move(loop)),
      queue_(queue),
      lane_(std::make_shared<CallbackLane>(queue)) {}

TakenOverTcpFlow::~TakenOverTcpFlow() {
  // The proxy let go of a flow it did not close: the application must not be left waiting. One
  // it closed on both sides may go before the end of the stream was sent: it is closed, not
  // reset, so that what the application has not read yet still reaches it.
  platform::MutexLock lock(mutex_);
  if (state_ == State::closed) return;
  if (state_ == State::open && readClosed_ && writeClosed_) {
    connection_->cancel();
    return;
  }
  resetLocked();
}

TakenOverTcpFlow::State TakenOverTcpFlow::state() const {
  platform::MutexLock lock(mutex_);
  return state_;
}

void TakenOverTcpFlow::deliver(Completion completion, std::optional<platform::Error> error) {
  if (!completion) return;
  lane_->deliver(
      [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

void TakenOverTcpFlow::openWithLocalEndpoint(
    std::shared_ptr<platform::NWHostEndpoint> /*localEndpoint*/, Completion completion) {
  platform::MutexLock lock(mutex_);
  switch (state_) {
    case State::taken:
      state_ = State::opening;
      openCompletion_ = std::move(completion);
      return;
    case State::accepted:
      becomeOpen();
      deliver(std::move(completion), std::nullopt);
      return;
    case State::opening:
    case State::open:
    case State::closed:
      deliver(std::move(completion), notConnected());
      return;
  }
}

void TakenOverTcpFlow::socketAccepted(int fd) {
  platform::MutexLock lock(mutex_);
  switch (state_) {
    case State::taken:
      connection_ = LinuxConnection::adopt(loop_, queue_, fd);
      state_ = State::accepted;
      return;
    case State::opening:
      connection_ = LinuxConnection::adopt(loop_, queue_, fd);
      becomeOpen();
      deliver(std::exchange(openCompletion_, nullptr), std::nullopt);
      return;
    case State::accepted:
    case State::open:
    case State::closed:
      resetSocket(fd);  // a second connection for one flow, or one for a flow already gone
      return;
  }
}

void TakenOverTcpFlow::abandon() {
  platform::MutexLock lock(mutex_);
  if (state_ == State::taken || state_ == State::accepted || state_ == State::opening) {
    resetLocked();
  }
}

void TakenOverTcpFlow::holdOpenBound(EventLoop::TimerId bound) {
  platform::MutexLock lock(mutex_);
  openBound_ = bound;
  if (state_ == State::open || state_ == State::closed) cancelOpenBound();
}

void TakenOverTcpFlow::holdSeat(std::shared_ptr<void> seat) {
  platform::MutexLock lock(mutex_);
  if (state_ != State::closed) seat_ = std::move(seat);
}

void TakenOverTcpFlow::readData(ReadCompletion completion) {
  platform::MutexLock lock(mutex_);
  if (state_ != State::open || readClosed_) {
    queue_.async(
        [completion = std::move(completion)] { completion(std::nullopt, notConnected()); });
    return;
  }
  connection_->receive(1, kReadChunkBytes,
                       [weak = weak_from_this(), completion = std::move(completion)](
                           std::optional<platform::Data> content, bool isComplete,
                           std::optional<platform::Error> error) {
                         // Bytes that arrive after the proxy closed reading, or after a reset, are
                         // not the proxy's any more.
                         const std::shared_ptr<TakenOverTcpFlow> self = weak.lock();
                         bool stillReading = false;
                         if (self) {
                           platform::MutexLock lock(self->mutex_);
                           stillReading = self->state_ == State::open && !self->readClosed_;
                         }
                         if (!stillReading) {
                           completion(std::nullopt, notConnected());
                         } else if (error) {
                           completion(std::nullopt, flowErrorOf(*error));
                         } else if (content) {
                           completion(std::move(content), std::nullopt);
                         } else if (isComplete) {
                           completion(platform::Data{},
                                      std::nullopt);  // the application closed its side
                         } else {
                           completion(std::nullopt, notConnected());
                         }
                       });
}

void TakenOverTcpFlow::write(platform::Data data, Completion completion) {
  platform::MutexLock lock(mutex_);
  if (state_ != State::open || writeClosed_) {
    deliver(std::move(completion), notConnected());
    return;
  }
  connection_->send(std::move(data), platform::NWConnection::ContentContext::defaultMessage, true,
                    [completion = std::move(completion)](std::optional<platform::Error> error) {
                      completion(error ? std::optional(flowErrorOf(*error)) : std::nullopt);
                    });
}

void TakenOverTcpFlow::closeReadWithError(std::optional<platform::Error> error) {
  platform::MutexLock lock(mutex_);
  if (state_ == State::closed) return;
  if (error || state_ != State::open) {
    resetLocked();
    return;
  }
  readClosed_ = true;
  closeIfBothSidesClosed();
}

void TakenOverTcpFlow::closeWriteWithError(std::optional<platform::Error> error) {
  platform::MutexLock lock(mutex_);
  if (state_ == State::closed) return;
  if (error || state_ != State::open) {
    resetLocked();
    return;
  }
  if (writeClosed_) return;
  writeClosed_ = true;
  connection_->send(std::nullopt, platform::NWConnection::ContentContext::finalMessage, true,
                    [weak = weak_from_this()](std::optional<platform::Error> /*error*/) {
                      const std::shared_ptr<TakenOverTcpFlow> self = weak.lock();
                      if (!self) return;
                      platform::MutexLock lock(self->mutex_);
                      if (self->state_ != State::open) return;  // reset meanwhile
                      self->finSent_ = true;
                      self->closeIfBothSidesClosed();
                    });
}

SpliceSocket TakenOverTcpFlow::socketForSplice() {
  platform::MutexLock lock(mutex_);
  if (state_ != State::open || readClosed_ || writeClosed_) return {};
  return connection_->socketForSplice();
}

void TakenOverTcpFlow::closeIfBothSidesClosed() {
  if (!readClosed_ || !finSent_) return;
  state_ = State::closed;
  connection_->cancel();
  seat_.reset();
}

void TakenOverTcpFlow::becomeOpen() {
  state_ = State::open;
  cancelOpenBound();
}

void TakenOverTcpFlow::cancelOpenBound() {
  if (openBound_ != 0) loop_->cancelTimer(std::exchange(openBound_, 0));
}

void TakenOverTcpFlow::resetLocked() {
  state_ = State::closed;
  seat_.reset();
  cancelOpenBound();
  if (connection_) connection_->reset();
  if (openCompletion_) deliver(std::exchange(openCompletion_, nullptr), notConnected());
}

void HeldUdpFlow::openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint> /*localEndpoint*/,
                                        Completion completion) {
  queue_.async([completion = std::move(completion)] {
    completion(platform::Error{platform::NEAppProxyErrorDomain,
                               platform::NEAppProxyFlowErrorInternal,
                               "UDP flows are not carried by the proxy on this platform"});
  });
}

}  // namespace linuxhost
