#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "dispatch/CallbackLane.h"
#include "forkgate_linux/EventLoop.h"
#include "interception/FlowTuple.h"
#include "network/LinuxConnection.h"
#include "network/SocketSplice.h"
#include "platform/ApplicationDeparture.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/NEAppProxyFlow.h"

namespace linuxhost {

// The endpoint texts of one side of a flow.
[[nodiscard]] std::shared_ptr<platform::NWHostEndpoint> hostEndpointOf(const FlowAddress& address);

// A TCP connection of an application that the interception took over for the proxy. The
// application's connection arrives at the takeover listener, which hands its socket over here;
// that socket is the flow's I/O, pumped by a LinuxConnection.
//
// States: taken (neither the socket nor the open has come), accepted (the socket is here, the
// proxy has not opened the flow), opening (the proxy opened it, the socket has not come), open,
// closed. The open completes once both have come. While open, each side closes on its own:
// closing reading without an error stops reading, closing writing without an error sends a FIN
// after the writes given before it; once both are closed so, the socket is closed. A close with an
// error, an abandon (the flow was not opened in time) or the proxy letting go of the flow resets
// the application's connection (SO_LINGER 0) and closes the flow. Completions go to the queue
// given at construction, each exactly once and never inside a call into the flow; a call the
// state does not allow completes with NEAppProxyErrorDomain "not connected". An open flow with both
// sides open and no read or write outstanding can hand its socket to a kernel splice.
//
// Application departure: while the open flow is neither read nor spliced, it looks once a second
// whether the application has finished sending (its FIN came); if so and the application's socket
// is closed (no process holds it: an orphan, or gone), the application has let go of its end. A
// half-close of an application still waiting for its answer is not a departure.
using ApplicationHolds = std::function<bool(const FlowTuple& tuple)>;
// Whether a process still holds the application's socket of the flow (sock_diag).
[[nodiscard]] bool applicationHoldsSocket(const FlowTuple& tuple);

class TakenOverTcpFlow : public platform::NEAppProxyTCPFlow,
                         public SpliceableSocket,
                         public platform::ApplicationDeparture,
                         public std::enable_shared_from_this<TakenOverTcpFlow> {
 public:
  enum class State { taken, accepted, opening, open, closed };
  static constexpr double kDepartureCheckSeconds = 1.0;

  TakenOverTcpFlow(FlowTuple tuple, platform::NEFlowMetaData metaData,
                   std::shared_ptr<EventLoop> loop, platform::DispatchQueue& queue,
                   ApplicationHolds applicationHolds = applicationHoldsSocket);
  ~TakenOverTcpFlow() override;

  const platform::NEFlowMetaData& metaData() const override { return metaData_; }
  std::shared_ptr<platform::NWEndpoint> remoteEndpoint() const override { return remote_; }
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint> localEndpoint,
                             Completion completion) override EXCLUDES(mutex_);
  void readData(ReadCompletion completion) override EXCLUDES(mutex_);
  void write(platform::Data data, Completion completion) override EXCLUDES(mutex_);
  void closeReadWithError(std::optional<platform::Error> error) override EXCLUDES(mutex_);
  void closeWriteWithError(std::optional<platform::Error> error) override EXCLUDES(mutex_);
  [[nodiscard]] SpliceSocket socketForSplice() override EXCLUDES(mutex_);
  void whenApplicationGone(platform::DispatchQueue& queue, std::function<void()> gone) override
      EXCLUDES(mutex_);

  // The application's connection, accepted by the takeover listener: a connected non-blocking
  // socket that the flow now owns.
  void socketAccepted(int fd) EXCLUDES(mutex_);
  // The flow was not opened in time: reset.
  void abandon() EXCLUDES(mutex_);
  // The timer, on the flow's own loop, that abandons the flow unless it opens in time; cancelled
  // once the flow has opened or closed, since a bound left to run would keep what it holds of the
  // flow for its whole length.
  void holdOpenBound(EventLoop::TimerId bound) EXCLUDES(mutex_);
  // Held until the flow has closed, then let go of.
  void holdSeat(std::shared_ptr<void> seat) EXCLUDES(mutex_);

  const FlowTuple& tuple() const { return tuple_; }
  [[nodiscard]] State state() const EXCLUDES(mutex_);

 private:
  void resetLocked() REQUIRES(mutex_);
  void becomeOpen() REQUIRES(mutex_);
  void cancelOpenBound() REQUIRES(mutex_);
  void closeIfBothSidesClosed() REQUIRES(mutex_);
  void deliver(Completion completion, std::optional<platform::Error> error);
  void checkDeparture() EXCLUDES(mutex_);
  void scheduleDepartureCheck() REQUIRES(mutex_);
  void stopWatchingDeparture() REQUIRES(mutex_);

  const FlowTuple tuple_;
  const platform::NEFlowMetaData metaData_;
  const std::shared_ptr<platform::NWHostEndpoint> remote_;
  const std::shared_ptr<EventLoop> loop_;
  platform::DispatchQueue& queue_;
  // The flow's completions, in order. The open's completion starts the session's connection on
  // the same queue, whose first reports then join the same queue item: opening, the connection's
  // ready and the start of the relay run on one thread, one hand-over after the accept.
  const std::shared_ptr<CallbackLane> lane_;

  mutable platform::Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::taken;
  EventLoop::TimerId openBound_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<LinuxConnection> connection_ GUARDED_BY(mutex_);
  Completion openCompletion_ GUARDED_BY(mutex_);
  bool readClosed_ GUARDED_BY(mutex_) = false;
  bool writeClosed_ GUARDED_BY(mutex_) = false;
  bool finSent_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<void> seat_ GUARDED_BY(mutex_);
  const ApplicationHolds applicationHolds_;
  // Set while the departure is watched: nothing has read the flow yet.
  platform::DispatchQueue* departureQueue_ GUARDED_BY(mutex_) = nullptr;
  std::function<void()> departed_ GUARDED_BY(mutex_);
  EventLoop::TimerId departureCheck_ GUARDED_BY(mutex_) = 0;
};

// A UDP flow the proxy claimed. The interception carries no datagrams for the proxy, so opening
// it fails and the system goes on carrying the flow.
class HeldUdpFlow : public platform::NEAppProxyUDPFlow {
 public:
  HeldUdpFlow(platform::NEFlowMetaData metaData, platform::DispatchQueue& queue)
      : metaData_(std::move(metaData)), queue_(queue) {}

  const platform::NEFlowMetaData& metaData() const override { return metaData_; }
  void openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint> localEndpoint,
                             Completion completion) override;
  void closeReadWithError(std::optional<platform::Error> /*error*/) override {}
  void closeWriteWithError(std::optional<platform::Error> /*error*/) override {}

 private:
  const platform::NEFlowMetaData metaData_;
  platform::DispatchQueue& queue_;
};

}  // namespace linuxhost
