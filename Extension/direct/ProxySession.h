#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/KernelSplice.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/NEAppProxyFlow.h"
#include "platform/Network.h"

namespace forkgate {

// Carries one application TCP flow over an outgoing connection, bytes both ways, until both
// sides have finished or something ends it.
//
// Where the platform can join the flow and the connection in the kernel, the bytes go that way
// and the session sees the same ends and errors it would relay by hand.
//
// Each direction has exactly one operation outstanding: the next read is issued only once the
// previous chunk has been handed to the other side, so the slower side holds the faster one
// back and no chunk is buffered beyond the one in flight. End of data is relayed as a
// half-close: the application's end of sending closes the connection's sending side and the
// remote's answer keeps flowing to the application; the remote's end closes the flow's writing
// side and the application's data keeps flowing out. The session ends when both directions
// have finished, or at once on an error, a failed or stuck connection, cancel() or
// cancelGracefully(), or (where the platform can tell) the application letting go of its end
// before the connection is ready.
//
// The life of a session is one atomic state, created -> started -> ended: whatever ends it
// first (a relay callback, a stop, a kill, the connection reporting cancelled) wins one
// exchange and alone runs the ending sequence and the completion; later callers and late
// callbacks see it ended and do nothing. Every callback handed to the flow, the connection or a
// timer holds the session weakly and re-checks, when it runs, whether the session ended
// meanwhile.
class ProxySession : public std::enable_shared_from_this<ProxySession> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  static constexpr std::size_t maximumReceiveLength = 65536;
  static constexpr double waitingCheckDelay = 30.0;

  // The connection is created but not started; the session starts it once the flow is open.
  static std::shared_ptr<ProxySession> create(std::shared_ptr<platform::NEAppProxyTCPFlow> flow,
                                              std::shared_ptr<platform::NWConnection> connection,
                                              platform::Logger logger, std::string bundleId,
                                              std::int64_t sessionId);
  ProxySession(ConstructionKey, std::shared_ptr<platform::NEAppProxyTCPFlow> flow,
               std::shared_ptr<platform::NWConnection> connection, platform::Logger logger,
               std::string bundleId, std::int64_t sessionId);

  // Opens the flow and then starts the connection. `onComplete` runs exactly once, when the
  // session ends; at once when it was ended before this call.
  void start(std::function<void()> onComplete);

  // Ends the session; the flow's sides that are still open close without an error. A failed
  // connection or receive ends it with a reset instead, as cancelGracefully does.
  void cancel();
  // Ends the session; the flow's open sides close with a reset, so the application reconnects.
  void cancelGracefully();

  const std::string& bundleId() const { return bundleId_; }
  std::int64_t sessionId() const { return sessionId_; }
  bool isCancelled() const {
    return lifecycle_.load(std::memory_order_acquire) == Lifecycle::ended;
  }

 private:
  enum class Lifecycle : std::uint8_t { created, started, ended };

  // Where the flow can tell that its application let go before the connection is ready, the
  // session ends then.
  void watchApplicationDeparture();
  void handleStateUpdate(const platform::NWConnectionState& state);
  // The remote's side broke off: logged, and the application sees a reset.
  void connectionFailed(const std::optional<platform::Error>& error);
  void checkStillWaiting();
  void startRelay();
  // Hands both directions to the kernel when the platform can join the two; false otherwise.
  [[nodiscard]] bool startKernelSplice() EXCLUDES(spliceMutex_);
  // Application to network.
  void relayFlowToConnection();
  // Network to application.
  void relayConnectionToFlow();
  // The application closed its sending side: so does the connection.
  void applicationFinished();
  void remoteFinished();
  // Counts a direction that has relayed its end of data; the second one ends the session.
  void directionFinished();
  void end(const std::optional<platform::Error>& flowError) EXCLUDES(spliceMutex_);
  void closeFlowRead(const std::optional<platform::Error>& error);
  void closeFlowWrite(const std::optional<platform::Error>& error);

  const std::shared_ptr<platform::NEAppProxyTCPFlow> flow_;
  const std::shared_ptr<platform::NWConnection> connection_;
  const platform::Logger logger_;
  const std::string bundleId_;
  const std::int64_t sessionId_;
  // Written by start() before the session becomes started; read only by the one caller that
  // ends a started session.
  std::function<void()> onComplete_;

  std::atomic<Lifecycle> lifecycle_{Lifecycle::created};
  std::atomic<bool> relayStarted_{false};
  std::atomic<int> finishedDirections_{0};
  std::atomic<bool> flowReadClosed_{false};
  std::atomic<bool> flowWriteClosed_{false};
  platform::Mutex spliceMutex_;
  std::shared_ptr<platform::KernelSplice> splice_ GUARDED_BY(spliceMutex_);
};

}  // namespace forkgate
