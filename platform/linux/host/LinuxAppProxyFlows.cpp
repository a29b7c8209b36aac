#include "host/LinuxAppProxyFlows.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "process/SocketDiagnostics.h"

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
  // Both codes mean the application's end is gone, ECONNRESET typically seen on a read and EPIPE
  // on a write.
  if (socketError.code == ECONNRESET || socketError.code == EPIPE) {
    return flowError(platform::NEAppProxyFlowErrorPeerReset, "the application reset the flow");
  }
  return notConnected();
}

void resetSocket(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send a TCP reset instead of an
  // orderly end.
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

}  // namespace

std::shared_ptr<platform::NWHostEndpoint> hostEndpointOf(const FlowAddress& address) {
  return platform::NWHostEndpoint::endpointWithHostname(numericHost(address),
                                                        std::to_string(address.port));
}

bool applicationHoldsSocket(const FlowTuple& tuple) {
  static SocketDiagnostics diagnostics;
  // Closed by its application, the socket lives on as an orphan without an inode until the
  // connection is over; a socket no one holds is not found at all.
  const std::optional<DiagnosedSocket> socket = diagnostics.find(tuple);
  return socket && socket->inode != 0;
}

TakenOverTcpFlow::TakenOverTcpFlow(FlowTuple tuple, platform::NEFlowMetaData metaData,
                                   std::shared_ptr<EventLoop> loop, platform::DispatchQueue& queue,
                                   ApplicationHolds applicationHolds)
    : tuple_(tuple),
      metaData_(std::move(metaData)),
      remote_(hostEndpointOf(tuple.remote)),
      loop_(std::move(loop)),
      queue_(queue),
      lane_(std::make_shared<CallbackLane>(queue)),
      applicationHolds_(std::move(applicationHolds)) {}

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
      // No socket yet: the completion waits in openCompletion_ until socketAccepted reports
      // success or resetLocked a failure.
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

// Takes over fd in every state: either a connection adopts it or it is reset here, so the caller
// must not close it.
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

// Gives up a flow that is not open yet: a pending open fails, and a socket arriving later is reset
// by socketAccepted. Once the flow is open, the call does nothing.
void TakenOverTcpFlow::abandon() {
  platform::MutexLock lock(mutex_);
  if (state_ == State::taken || state_ == State::accepted || state_ == State::opening) {
    resetLocked();
  }
}

void TakenOverTcpFlow::holdOpenBound(EventLoop::TimerId bound) {
  platform::MutexLock lock(mutex_);
  openBound_ = bound;
  // The flow may have opened or closed before the timer's id arrived here, and then nothing later
  // would cancel it.
  if (state_ == State::open || state_ == State::closed) cancelOpenBound();
}

void TakenOverTcpFlow::holdSeat(std::shared_ptr<void> seat) {
  platform::MutexLock lock(mutex_);
  if (state_ != State::closed) seat_ = std::move(seat);
}

void TakenOverTcpFlow::whenApplicationGone(platform::DispatchQueue& queue,
                                           std::function<void()> gone) {
  platform::MutexLock lock(mutex_);
  if (state_ != State::open || readClosed_ || writeClosed_ || departureQueue_ != nullptr) return;
  departureQueue_ = &queue;
  departed_ = std::move(gone);
  scheduleDepartureCheck();
}

void TakenOverTcpFlow::scheduleDepartureCheck() {
  departureCheck_ = loop_->runAfter(kDepartureCheckSeconds, [weak = weak_from_this()] {
    if (const std::shared_ptr<TakenOverTcpFlow> self = weak.lock()) self->checkDeparture();
  });
}

void TakenOverTcpFlow::stopWatchingDeparture() {
  if (departureCheck_ != 0) loop_->cancelTimer(std::exchange(departureCheck_, 0));
  departureQueue_ = nullptr;
  departed_ = nullptr;
}

void TakenOverTcpFlow::checkDeparture() {
  SpliceSocket socket;
  {
    platform::MutexLock lock(mutex_);
    departureCheck_ = 0;
    if (departureQueue_ == nullptr || state_ != State::open) return;
    socket = connection_->socketForSplice();
    if (!socket.socket) {
      scheduleDepartureCheck();
      return;
    }
  }
  // The socket held, its descriptor stays this one's while it is looked at.
  tcp_info info{};
  socklen_t length = sizeof info;
  const bool finished =
      ::getsockopt(socket.socket->fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      info.tcpi_state != TCP_ESTABLISHED;
  const bool gone = finished && !applicationHolds_(tuple_);
  platform::DispatchQueue* queue = nullptr;
  std::function<void()> departed;
  {
    platform::MutexLock lock(mutex_);
    if (departureQueue_ == nullptr) return;
    if (!gone) {
      scheduleDepartureCheck();
      return;
    }
    queue = departureQueue_;
    departed = std::move(departed_);
    stopWatchingDeparture();
  }
  queue->async(std::move(departed));
}

void TakenOverTcpFlow::readData(ReadCompletion completion) {
  platform::MutexLock lock(mutex_);
  stopWatchingDeparture();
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
  // Only a mark: the socket is not touched, and a read still in flight finds the flag and reports
  // not connected.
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
  // Set before the end of the stream is queued, so no write can follow it. If the proxy closes
  // reading before that send completes, readClosed_ is true but finSent_ still false, and the
  // callback below does the closing.
  writeClosed_ = true;
  connection_->send(std::nullopt, platform::NWConnection::ContentContext::finalMessage, true,
                    [weak = weak_from_this()](std::optional<platform::Error> /*error*/) {
                      const std::shared_ptr<TakenOverTcpFlow> self = weak.lock();
                      if (!self) return;
                      platform::MutexLock lock(self->mutex_);
                      if (self->state_ != State::open) return;  // reset meanwhile
                      // Set even when the send failed: nothing more will be written, and the flow
                      // must still be able to close.
                      self->finSent_ = true;
                      self->closeIfBothSidesClosed();
                    });
}

SpliceSocket TakenOverTcpFlow::socketForSplice() {
  platform::MutexLock lock(mutex_);
  stopWatchingDeparture();
  if (state_ != State::open || readClosed_ || writeClosed_) return {};
  return connection_->socketForSplice();
}

void TakenOverTcpFlow::closeIfBothSidesClosed() {
  if (!readClosed_ || !finSent_) return;
  state_ = State::closed;
  connection_->cancel();
  seat_.reset();
  stopWatchingDeparture();
}

void TakenOverTcpFlow::becomeOpen() {
  state_ = State::open;
  cancelOpenBound();
}

void TakenOverTcpFlow::cancelOpenBound() {
  // 0 stands for no timer; swapping it in makes a repeated call do nothing.
  if (openBound_ != 0) loop_->cancelTimer(std::exchange(openBound_, 0));
}

void TakenOverTcpFlow::resetLocked() {
  state_ = State::closed;
  seat_.reset();
  stopWatchingDeparture();
  cancelOpenBound();
  if (connection_) connection_->reset();
  if (openCompletion_) deliver(std::exchange(openCompletion_, nullptr), notConnected());
}

void HeldUdpFlow::openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint> /*localEndpoint*/,
                                        Completion completion) {
  // Refused through the queue, as TCP answers are, so the completion does not run inside the
  // caller's own open call.
  queue_.async([completion = std::move(completion)] {
    completion(platform::Error{platform::NEAppProxyErrorDomain,
                               platform::NEAppProxyFlowErrorInternal,
                               "UDP flows are not carried by the proxy on this platform"});
  });
}

}  // namespace linuxhost
