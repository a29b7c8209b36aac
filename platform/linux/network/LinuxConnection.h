#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "dispatch/CallbackLane.h"
#include "dispatch/WatchedSocket.h"
#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/LinuxNetworkStack.h"
#include "network/SocketSplice.h"
#include "platform/Mutex.h"
#include "platform/Network.h"

namespace linuxhost {

// An outgoing TCP connection on the event loop.
//
// States: setup until start(); preparing while the host is resolved and connected; ready once
// connected; waiting when there is no way to the host yet (no route, network or interface
// unreachable or down, no source address, no local port free), retried at every link, address or
// route change of the namespace, and after a while too when no local port was free; failed when the
// host refused, reset or did not answer within the connect timeout; cancelled after cancel(). Each
// address of the host is tried in turn before the connection waits or fails.
//
// With a required interface the socket is bound to it (SO_BINDTODEVICE) and carries the bypass
// mark, so that it leaves through that interface and the interception rules let it pass.
//
// Sends and receives given before the connection is ready wait for it, in order. The I/O itself
// runs on the calling thread when the socket is ready for it, and on the loop's thread when it
// has to wait. Every state update and completion goes, in order and one at a time, to the queue
// the connection was started on (before a start, to the queue given at construction); nothing
// is ever called inside a call into the connection. A failure or a cancel completes every
// outstanding send and receive with its error (ECANCELED for a cancel), each exactly once;
// dropping the last reference does the same as a cancel, without the state update.
//
// A ready connection with no send or receive outstanding can hand its socket to a kernel splice.
class LinuxConnection : public platform::NWConnection,
                        public SpliceableSocket,
                        public std::enable_shared_from_this<LinuxConnection> {
 public:
  LinuxConnection(std::shared_ptr<EventLoop> loop, platform::DispatchQueue& unstartedQueue,
                  platform::NWEndpoint::Host host, platform::NWEndpoint::Port port,
                  platform::NWParameters parameters, LinuxNetworkOptions options);
  ~LinuxConnection() override;

  // A connection over a connected non-blocking socket that it now owns (one a listener accepted):
  // ready at once, its completions going to `queue`, with no state update for the ready state it
  // starts in.
  static std::shared_ptr<LinuxConnection> adopt(std::shared_ptr<EventLoop> loop,
                                                platform::DispatchQueue& queue, int fd);

  // Like cancel(), but the peer sees a reset rather than a clean close (SO_LINGER 0).
  void reset() EXCLUDES(mutex_);

  // Begins connecting to a host given as an address before start(), so that the handshake runs
  // while the caller still prepares what the connection is for (a taken-over flow's redirect and
  // accept). Nothing is reported before start(): start() then reports preparing and, at once,
  // where the connection got to meanwhile (ready, waiting or failed), as if it had got there
  // after the start; until then state() says setup. A cancel before start() closes what was
  // begun. A host name is left for
  // start(), which may have to wait for the resolver.
  void connectAhead() EXCLUDES(mutex_);

  void setStateUpdateHandler(StateUpdateHandler handler) override EXCLUDES(mutex_);
  void start(platform::DispatchQueue& queue) override EXCLUDES(mutex_);
  platform::NWConnectionState state() const override EXCLUDES(mutex_);
  void cancel() override EXCLUDES(mutex_);
  void send(std::optional<platform::Data> content, ContentContext context, bool isComplete,
            SendCompletion completion) override EXCLUDES(mutex_);
  void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
               ReceiveCompletion completion) override EXCLUDES(mutex_);
  [[nodiscard]] SpliceSocket socketForSplice() override EXCLUDES(mutex_);

 private:
  struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
  };
  struct PendingSend {
    platform::Data content;
    std::size_t offset = 0;
    bool closesSending = false;
    SendCompletion completion;
  };
  struct PendingReceive {
    std::size_t minimum = 1;
    std::size_t maximum = 1;
    platform::Data buffer;
    std::size_t filled = 0;
    ReceiveCompletion completion;
  };

  // The host's addresses when it is written as one; false for a name.
  [[nodiscard]] bool literalAddresses() REQUIRES(mutex_);
  // Appends the addresses of a getaddrinfo answer, in its order, and frees it.
  void takeAddresses(addrinfo* found) REQUIRES(mutex_);
  void resolve(std::uint64_t attempt) EXCLUDES(mutex_);
  // Tries the addresses from nextAddress_ on until one connects or must be waited for.
  void connectNext() REQUIRES(mutex_);
  void connectFinished(std::uint64_t attempt) EXCLUDES(mutex_);
  void connectTimedOut(std::uint64_t attempt) EXCLUDES(mutex_);
  // The current address did not connect: the next one is tried, or the connection waits or fails.
  void connectFailed(int error) REQUIRES(mutex_);
  void noWayToTheHost(const platform::Error& error, bool worthWaiting) REQUIRES(mutex_);
  void pathChanged(std::uint64_t attempt) EXCLUDES(mutex_);
  // Tries the addresses again while the connection waits, without a new state update unless its
  // state or error changes.
  void retryWhileWaiting(std::uint64_t attempt) EXCLUDES(mutex_);
  void becomeReady() REQUIRES(mutex_);
  void pumpSends() REQUIRES(mutex_);
  void pumpReceives() REQUIRES(mutex_);
  // A readiness handler that runs `pump` under the lock while this attempt is still ready.
  std::function<void()> resumeWhileReady(void (LinuxConnection::*pump)()) REQUIRES(mutex_);
  void completeFrontReceive(std::optional<platform::Error> error) REQUIRES(mutex_);
  void failReady(const platform::Error& error) REQUIRES(mutex_);
  void failPending(const platform::Error& error) REQUIRES(mutex_);
  // Gives up the socket, the timers and the path watch, and makes late loop callbacks void.
  void releaseResources() REQUIRES(mutex_);
  void moveTo(platform::NWConnectionState next) REQUIRES(mutex_);
  void cancelLocked() REQUIRES(mutex_);
  // What a send or receive meets once the connection cannot carry data any more.
  platform::Error unusableError() const REQUIRES(mutex_);

  const std::shared_ptr<EventLoop> loop_;
  const std::shared_ptr<CallbackLane> lane_;
  const platform::NWEndpoint::Host host_;
  const platform::NWEndpoint::Port port_;
  const platform::NWParameters parameters_;
  const LinuxNetworkOptions options_;

  mutable platform::Mutex mutex_;
  StateUpdateHandler handler_ GUARDED_BY(mutex_);
  platform::NWConnectionState state_ GUARDED_BY(mutex_);
  platform::DispatchQueue* queue_ GUARDED_BY(mutex_) = nullptr;
  // Loop callbacks carry the attempt they were made for and do nothing once it is over.
  std::uint64_t attempt_ GUARDED_BY(mutex_) = 0;
  std::vector<Address> addresses_ GUARDED_BY(mutex_);
  std::size_t nextAddress_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<WatchedSocket> socket_ GUARDED_BY(mutex_);
  std::shared_ptr<WatchedSocket> pathEvents_ GUARDED_BY(mutex_);
  EventLoop::TimerId connectTimer_ GUARDED_BY(mutex_) = 0;
  EventLoop::TimerId retryTimer_ GUARDED_BY(mutex_) = 0;
  std::deque<PendingSend> sends_ GUARDED_BY(mutex_);
  std::deque<PendingReceive> receives_ GUARDED_BY(mutex_);
  bool sendingClosed_ GUARDED_BY(mutex_) = false;
  bool peerFinished_ GUARDED_BY(mutex_) = false;
  // connectAhead() began connecting and start() has not come yet: states are kept, not reported.
  bool connectingAhead_ GUARDED_BY(mutex_) = false;
};

}  // namespace linuxhost
