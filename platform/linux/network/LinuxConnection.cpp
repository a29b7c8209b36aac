/*
 * Drives one TCP connection through its states on non-blocking sockets: addresses come from a
 * literal or the resolver, connectNext tries them in order, and queued sends and receives are
 * pumped once the state is ready. Public calls and the callbacks from the event loop or the queue
 * take mutex_, and the helpers they call expect it held. Those callbacks capture a weak pointer
 * and the attempt_ they were made for, so raising attempt_ turns late ones into no-ops. State
 * changes and completions leave through lane_ rather than being called under the lock. When the
 * host is out of reach for now, the connection waits for a route event or a timer and tries again.
 */
#include "network/LinuxConnection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "network/RouteEvents.h"
#include "network/TcpKeepalive.h"

namespace linuxhost {

namespace {

using platform::NWConnectionStateKind;

// The code stays the plain errno value, which noWayToTheHost relies on when it compares it with
// EADDRNOTAVAIL.
platform::Error connectionError(int errnoValue) {
  return platform::Error{platform::NWErrorDomain, errnoValue, std::strerror(errnoValue)};
}

// Errors that say there is no way to the host for now, which a path change may open.
bool isWorthWaitingFor(int error) {
  // Whatever is not listed ends the connection: ECONNREFUSED and ETIMEDOUT, for instance, come
  // from a host that had a route, so a path change is no reason to retry.
  switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENODEV:
    case ENONET:
    case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

// A connection attempt runs in preparing, and in waiting when it is tried again there.
bool isConnecting(NWConnectionStateKind kind) {
  return kind == NWConnectionStateKind::preparing || kind == NWConnectionStateKind::waiting;
}

// A literal address in brackets, as URLs write IPv6 hosts, is the address itself.
std::string withoutBrackets(const std::string& host) {
  // "[::1]" has size 5, so substr(1, 3) gives "::1"; getaddrinfo does not accept the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// Completions due before start, such as those of sends cancelled early, go to unstartedQueue;
// start then points the lane at the caller's queue.
LinuxConnection::LinuxConnection(std::shared_ptr<EventLoop> loop,
                                 platform::DispatchQueue& unstartedQueue,
                                 platform::NWEndpoint::Host host, platform::NWEndpoint::Port port,
                                 platform::NWParameters parameters, LinuxNetworkOptions options)
    : loop_(std::move(loop)),
      lane_(std::make_shared<CallbackLane>(unstartedQueue)),
      host_(std::move(host)),
      port_(port),
      parameters_(std::move(parameters)),
      options_(options) {}

// Wraps a socket that is already connected. Setting queue_ makes a later start return at once, and
// the ready state is stored directly rather than through moveTo, so no handler hears of it.
std::shared_ptr<LinuxConnection> LinuxConnection::adopt(std::shared_ptr<EventLoop> loop,
                                                        platform::DispatchQueue& queue, int fd) {
  auto connection = std::make_shared<LinuxConnection>(
      std::move(loop), queue, platform::NWEndpoint::Host{}, platform::NWEndpoint::Port{},
      platform::NWParameters::tcp(), LinuxNetworkOptions{});
  platform::MutexLock lock(connection->mutex_);
  connection->queue_ = &queue;
  connection->socket_ = std::make_shared<WatchedSocket>(*connection->loop_, fd);
  connection->state_ = {NWConnectionStateKind::ready, std::nullopt};
  return connection;
}

// Sends and receives still queued complete with ECANCELED, but no cancelled state is reported.
// Callbacks still armed hold weak pointers and can no longer reach the object.
LinuxConnection::~LinuxConnection() {
  platform::MutexLock lock(mutex_);
  releaseResources();
  failPending(connectionError(ECANCELED));
}

void LinuxConnection::setStateUpdateHandler(StateUpdateHandler handler) {
  StateUpdateHandler replaced;  // released with no lock held
  platform::MutexLock lock(mutex_);
  replaced = std::move(handler_);
  // After cancelled no state follows, so a handler set then is dropped instead of being kept along
  // with what it captures.
  if (state_.kind != NWConnectionStateKind::cancelled) handler_ = std::move(handler);
}

platform::NWConnectionState LinuxConnection::state() const {
  platform::MutexLock lock(mutex_);
  // Connecting ahead, the connection is still unstarted to its user.
  if (connectingAhead_) return {NWConnectionStateKind::setup, std::nullopt};
  return state_;
}

// Copies the addresses and frees the list, so the caller must not touch `found` afterwards. It
// appends: callers run it while addresses_ is still empty, or the addresses would be tried twice.
void LinuxConnection::takeAddresses(addrinfo* found) {
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Address address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses_.push_back(address);
  }
  ::freeaddrinfo(found);
}

// Returns false, leaving addresses_ untouched, when the host is a name. AI_NUMERICHOST rules out
// any lookup, which makes this fit to run under the lock.
bool LinuxConnection::literalAddresses() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_.value);
  if (::getaddrinfo(withoutBrackets(host_.text).c_str(), service.c_str(), &hints, &found) != 0) {
    return false;
  }
  takeAddresses(found);
  return true;
}

// Begins connecting before start. Names are left alone, because resolving may block and there is
// no queue yet to do it on; start then takes the ordinary way.
void LinuxConnection::connectAhead() {
  platform::MutexLock lock(mutex_);
  if (queue_ != nullptr || connectingAhead_ || state_.kind != NWConnectionStateKind::setup) return;
  if (!literalAddresses()) return;
  connectingAhead_ = true;
  state_ = {NWConnectionStateKind::preparing, std::nullopt};
  connectNext();
}

void LinuxConnection::start(platform::DispatchQueue& queue) {
  platform::MutexLock lock(mutex_);
  if (queue_ != nullptr || state_.kind == NWConnectionStateKind::cancelled) return;
  queue_ = &queue;
  lane_->retarget(queue);
  // The states reached ahead were stored but not reported. Clearing the flag first lets moveTo
  // report them now: a connection already ready gives the handler preparing, then ready, while one
  // still connecting gives preparing alone. The lock is held throughout, so the brief step back to
  // preparing is not visible through state().
  if (std::exchange(connectingAhead_, false)) {
    const platform::NWConnectionState reached = state_;
    moveTo({NWConnectionStateKind::preparing, std::nullopt});
    if (reached.kind != NWConnectionStateKind::preparing) moveTo(reached);
    return;
  }
  moveTo({NWConnectionStateKind::preparing, std::nullopt});

  // A literal address needs no resolver; names are resolved on the queue, which may block.
  if (literalAddresses()) {
    connectNext();
    return;
  }
  queue.async([weak = weak_from_this(), attempt = attempt_] {
    if (const std::shared_ptr<LinuxConnection> self = weak.lock()) self->resolve(attempt);
  });
}

// Runs on the connection's queue and takes the lock only after getaddrinfo returns, so a slow
// lookup does not hold up cancel or send.
void LinuxConnection::resolve(std::uint64_t attempt) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_.value);
  const int result = ::getaddrinfo(host_.text.c_str(), service.c_str(), &hints, &found);

  platform::MutexLock lock(mutex_);
  // A cancel during the lookup has raised attempt_ and changed the state. The result is then
  // unwanted, but a successful one still has to be freed.
  if (attempt != attempt_ || state_.kind != NWConnectionStateKind::preparing) {
    if (result == 0) ::freeaddrinfo(found);
    return;
  }
  if (result != 0) {
    // A name the resolver could not look up now may resolve later; an unknown one will not.
    const bool temporary = result == EAI_AGAIN;
    const platform::Error error{platform::NWErrorDomain, temporary ? EAGAIN : EHOSTUNREACH,
                                ::gai_strerror(result)};
    // With a temporary error addresses_ stays empty, which is how pathChanged knows to resolve
    // again rather than connect.
    noWayToTheHost(error, temporary);
    return;
  }
  takeAddresses(found);
  connectNext();
}

// Tries addresses from nextAddress_ on until one connects, one is under way or none is left. The
// index moves before the attempt, so a failure at any step continues with the following address.
void LinuxConnection::connectNext() {
  while (nextAddress_ < addresses_.size()) {
    const Address& address = addresses_[nextAddress_++];
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            IPPROTO_TCP);
    if (fd < 0) {
      connectFailed(errno);
      return;
    }
    // Stored before the options are set, so that connectFailed finds the descriptor and retires it
    // when one of them is refused.
    socket_ = std::make_shared<WatchedSocket>(*loop_, fd);
    if (!enableTcpKeepalive(fd) || !enableTcpUserTimeout(fd)) {
      connectFailed(errno);
      return;
    }
    // Both options have to be in place before connect, which chooses the route and sends the first
    // packet.
    if (parameters_.requiredInterface) {
      const std::string& name = parameters_.requiredInterface->name;
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                       static_cast<socklen_t>(name.size())) != 0 ||
          ::setsockopt(fd, SOL_SOCKET, SO_MARK, &options_.bypassMark, sizeof options_.bypassMark) !=
              0) {
        connectFailed(errno);
        return;
      }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
      becomeReady();
      return;
    }
    if (errno != EINPROGRESS) {
      // Saved first, since retiring the socket may overwrite errno. Moving on needs no new
      // attempt_ here: neither the watch nor the timer has been armed for this socket.
      const int error = errno;
      WatchedSocket::retire(*loop_, std::move(socket_));
      if (nextAddress_ < addresses_.size()) continue;
      connectFailed(error);
      return;
    }
    const std::weak_ptr<LinuxConnection> weak = weak_from_this();
    const std::uint64_t attempt = attempt_;
    // The watch and the timer below carry the same attempt. Whichever runs first settles it, and
    // the other is cancelled or finds attempt_ or the state changed.
    socket_->watch().whenWritable([weak, attempt] {
      if (const std::shared_ptr<LinuxConnection> self = weak.lock()) {
        self->connectFinished(attempt);
      }
    });
    connectTimer_ = loop_->runAfter(options_.connectTimeoutSeconds, [weak, attempt] {
      if (const std::shared_ptr<LinuxConnection> self = weak.lock()) {
        self->connectTimedOut(attempt);
      }
    });
    return;
  }
  connectFailed(EHOSTUNREACH);  // the host has no address at all
}

void LinuxConnection::connectFinished(std::uint64_t attempt) {
  platform::MutexLock lock(mutex_);
  if (attempt != attempt_ || !isConnecting(state_.kind) || !socket_) return;
  int error = 0;
  socklen_t length = sizeof error;
  // Writable means only that the connect has ended; SO_ERROR tells whether it succeeded, with 0
  // for success.
  if (::getsockopt(socket_->fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  loop_->cancelTimer(connectTimer_);
  connectTimer_ = 0;
  if (error == 0) {
    becomeReady();
    return;
  }
  connectFailed(error);
}

void LinuxConnection::connectTimedOut(std::uint64_t attempt) {
  platform::MutexLock lock(mutex_);
  if (attempt != attempt_ || !isConnecting(state_.kind) || !socket_) return;
  connectTimer_ = 0;
  connectFailed(ETIMEDOUT);
}

// Gives up the current address. With three addresses and the first one timed out, nextAddress_ is
// 1, so the second is tried under a new attempt_; after the third, its error alone decides between
// waiting and failing.
void LinuxConnection::connectFailed(int error) {
  WatchedSocket::retire(*loop_, std::move(socket_));
  if (connectTimer_ != 0) loop_->cancelTimer(connectTimer_);
  connectTimer_ = 0;
  if (nextAddress_ < addresses_.size()) {
    ++attempt_;
    connectNext();
    return;
  }
  noWayToTheHost(connectionError(error), isWorthWaitingFor(error));
}

// Ends the round of attempts, either in failed, with pending work completed by the error, or in
// waiting, where queued sends and receives stay for a later success.
void LinuxConnection::noWayToTheHost(const platform::Error& error, bool worthWaiting) {
  ++attempt_;
  if (!worthWaiting) {
    releaseResources();
    moveTo({NWConnectionStateKind::failed, error});
    failPending(error);
    return;
  }
  // The event socket is kept from one round of waiting to the next. If it cannot be opened,
  // nothing would wake the connection on a path change, so it fails with the original error.
  if (!pathEvents_) {
    const platform::Expected<int> events = RouteEvents::open();
    if (!events) {
      releaseResources();
      moveTo({NWConnectionStateKind::failed, error});
      failPending(error);
      return;
    }
    pathEvents_ = std::make_shared<WatchedSocket>(*loop_, *events);
  }
  pathEvents_->watch().whenReadable([weak = weak_from_this(), attempt = attempt_] {
    if (const std::shared_ptr<LinuxConnection> self = weak.lock()) self->pathChanged(attempt);
  });
  // EADDRNOTAVAIL from connect can mean that no local port is free. A port coming free is not a
  // route change, so a timer has to bring the retry.
  if (error.code == EADDRNOTAVAIL) {
    if (retryTimer_ != 0) loop_->cancelTimer(retryTimer_);
    retryTimer_ = loop_->runAfter(options_.freePortRetrySeconds,
                                  [weak = weak_from_this(), attempt = attempt_] {
                                    if (const std::shared_ptr<LinuxConnection> self = weak.lock()) {
                                      self->retryWhileWaiting(attempt);
                                    }
                                  });
  }
  // A retry that fails with the same error is not reported again; a different error is.
  if (state_.kind != NWConnectionStateKind::waiting || state_.error != error) {
    moveTo({NWConnectionStateKind::waiting, error});
  }
}

// Starts a new round from the first address after a route event. Unlike the timer's retry, it goes
// back to preparing, which the handler sees.
void LinuxConnection::pathChanged(std::uint64_t attempt) {
  platform::MutexLock lock(mutex_);
  if (attempt != attempt_ || state_.kind != NWConnectionStateKind::waiting || !pathEvents_) return;
  // When drain reports nothing to act on, the watch is armed again for the same attempt and the
  // connection stays in waiting.
  if (!RouteEvents::drain(pathEvents_->fd())) {
    pathEvents_->watch().whenReadable([weak = weak_from_this(), attempt] {
      if (const std::shared_ptr<LinuxConnection> self = weak.lock()) self->pathChanged(attempt);
    });
    return;
  }
  ++attempt_;
  moveTo({NWConnectionStateKind::preparing, std::nullopt});
  nextAddress_ = 0;
  if (addresses_.empty()) {
    queue_->async([weak = weak_from_this(), attempt = attempt_] {
      if (const std::shared_ptr<LinuxConnection> self = weak.lock()) self->resolve(attempt);
    });
    return;
  }
  connectNext();
}

// Connects again without leaving waiting, so the handler hears only of success or of a different
// error. The addresses are already known, since this timer is armed only after a connect error.
void LinuxConnection::retryWhileWaiting(std::uint64_t attempt) {
  platform::MutexLock lock(mutex_);
  if (attempt != attempt_ || state_.kind != NWConnectionStateKind::waiting) return;
  retryTimer_ = 0;
  ++attempt_;
  nextAddress_ = 0;
  connectNext();
}

// Ready is reported before the completions of sends and receives queued while connecting.
void LinuxConnection::becomeReady() {
  WatchedSocket::retire(*loop_, std::move(pathEvents_));
  moveTo({NWConnectionStateKind::ready, std::nullopt});
  pumpSends();
  // pumpSends may have failed the connection and given up its socket, which pumpReceives would
  // then use.
  if (state_.kind == NWConnectionStateKind::ready) pumpReceives();
}

void LinuxConnection::send(std::optional<platform::Data> content, ContentContext context,
                           bool isComplete, SendCompletion completion) {
  platform::MutexLock lock(mutex_);
  const NWConnectionStateKind kind = state_.kind;
  if (kind == NWConnectionStateKind::failed || kind == NWConnectionStateKind::cancelled ||
      sendingClosed_) {
    lane_->deliver(
        [completion = std::move(completion), error = unusableError()] { completion(error); });
    return;
  }
  // Both conditions are needed to close the sending side. The shutdown is queued with the content,
  // so it happens after all earlier sends; an empty final message only shuts down.
  const bool closesSending = context == ContentContext::finalMessage && isComplete;
  sendingClosed_ = closesSending;
  sends_.push_back(PendingSend{content ? std::move(*content) : platform::Data{}, 0, closesSending,
                               std::move(completion)});
  // With more than one send queued, an earlier one is waiting for the socket to become writable,
  // and its wake will reach this one too.
  if (kind == NWConnectionStateKind::ready && sends_.size() == 1) pumpSends();
}

void LinuxConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                              ReceiveCompletion completion) {
  platform::MutexLock lock(mutex_);
  const NWConnectionStateKind kind = state_.kind;
  if (kind == NWConnectionStateKind::failed || kind == NWConnectionStateKind::cancelled) {
    lane_->deliver([completion = std::move(completion), error = unusableError()] {
      completion(std::nullopt, false, error);
    });
    return;
  }
  // A receive asks for at least one byte: (0, 0) becomes minimum 1 and maximum 1. A minimum above
  // the maximum is lowered to it: (100, 10) becomes 10 and 10.
  const std::size_t maximum = std::max<std::size_t>(maximumLength, 1);
  const std::size_t minimum = std::clamp<std::size_t>(minimumIncompleteLength, 1, maximum);
  receives_.push_back(PendingReceive{minimum, maximum, {}, 0, std::move(completion)});
  if (kind == NWConnectionStateKind::ready && receives_.size() == 1) pumpReceives();
}

// Shares the socket only while nothing is queued here and neither direction has ended; otherwise
// bytes moved by a splice could mix with those of a pending send or receive. An empty result means
// it cannot be done now.
SpliceSocket LinuxConnection::socketForSplice() {
  platform::MutexLock lock(mutex_);
  if (state_.kind != NWConnectionStateKind::ready || !sends_.empty() || !receives_.empty() ||
      sendingClosed_ || peerFinished_) {
    return {};
  }
  return {loop_, socket_};
}

std::function<void()> LinuxConnection::resumeWhileReady(void (LinuxConnection::*pump)()) {
  // The socket's readiness outlives neither the connection nor its attempt: a late wake for an
  // earlier attempt, or after the connection left "ready", finds nothing to do.
  return [weak = weak_from_this(), attempt = attempt_, pump] {
    // Declared before the lock so that it is released after it: if this is the last reference, the
    // destructor runs with the mutex free and can take it.
    const std::shared_ptr<LinuxConnection> self = weak.lock();
    if (!self) return;
    platform::MutexLock lock(self->mutex_);
    if (attempt == self->attempt_ && self->state_.kind == NWConnectionStateKind::ready) {
      (self.get()->*pump)();
    }
  };
}

// Writes the queue in order until it is empty or the socket is full. The offset keeps a partly
// sent message's place: after 3 of 10 bytes, the next call sends the remaining 7.
void LinuxConnection::pumpSends() {
  while (!sends_.empty()) {
    PendingSend& front = sends_.front();
    while (front.offset < front.content.size()) {
      const ssize_t sent = ::send(socket_->fd(), front.content.data() + front.offset,
                                  front.content.size() - front.offset, MSG_NOSIGNAL);
      if (sent > 0) {
        front.offset += static_cast<std::size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        socket_->watch().whenWritable(resumeWhileReady(&LinuxConnection::pumpSends));
        return;
      }
      failReady(connectionError(errno));
      return;
    }
    if (front.closesSending && ::shutdown(socket_->fd(), SHUT_WR) != 0) {
      failReady(connectionError(errno));
      return;
    }
    // Reached once the kernel has taken all the bytes, which does not mean that the peer has
    // received them.
    lane_->deliver([completion = std::move(front.completion)] { completion(std::nullopt); });
    sends_.pop_front();
  }
}

// Fills the front receive until its minimum is met or the peer has finished. With minimum 4 and
// maximum 10, a read of 3 bytes waits; a further 5 make 8, which are delivered together.
void LinuxConnection::pumpReceives() {
  while (!receives_.empty()) {
    PendingReceive& front = receives_.front();
    // Sized for the largest read without being zeroed first (platform::Data): recv fills it.
    if (front.buffer.empty()) front.buffer.resize(front.maximum);
    // A read that leaves the minimum unmet waits for more; one that meets it is delivered, since
    // a short read has emptied the socket's queue and another would only find it empty.
    while (!peerFinished_ && front.filled < front.minimum) {
      const ssize_t received = ::recv(socket_->fd(), front.buffer.data() + front.filled,
                                      front.maximum - front.filled, 0);
      if (received > 0) {
        front.filled += static_cast<std::size_t>(received);
        continue;
      }
      if (received == 0) {
        // Stays set, so later receives skip recv and complete at once with no content and
        // isComplete true.
        peerFinished_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        socket_->watch().whenReadable(resumeWhileReady(&LinuxConnection::pumpReceives));
        return;
      }
      failReady(connectionError(errno));
      return;
    }
    completeFrontReceive(std::nullopt);
  }
}

// Completes and removes the front receive. On an error, bytes already read for it are dropped;
// when the peer finishes early, a partial read is delivered, for example 2 bytes of a minimum of 4
// with isComplete true.
void LinuxConnection::completeFrontReceive(std::optional<platform::Error> error) {
  PendingReceive& front = receives_.front();
  std::optional<platform::Data> content;
  if (!error && front.filled > 0) {
    front.buffer.resize(front.filled);
    content = std::move(front.buffer);
  }
  const bool isComplete = !error && peerFinished_;
  lane_->deliver([completion = std::move(front.completion), content = std::move(content),
                  isComplete, error = std::move(error)]() mutable {
    completion(std::move(content), isComplete, std::move(error));
  });
  receives_.pop_front();
}

// Ends an established connection after a socket error. The failed state is handed to the lane
// before the pending completions; cancelLocked does it the other way round.
void LinuxConnection::failReady(const platform::Error& error) {
  ++attempt_;
  releaseResources();
  moveTo({NWConnectionStateKind::failed, error});
  failPending(error);
}

// Each completion is called once: it is moved out as its entry leaves the queue, sends first and
// then receives.
void LinuxConnection::failPending(const platform::Error& error) {
  for (PendingSend& pending : sends_) {
    lane_->deliver([completion = std::move(pending.completion), error] { completion(error); });
  }
  sends_.clear();
  while (!receives_.empty()) completeFrontReceive(error);
}

void LinuxConnection::cancel() {
  platform::MutexLock lock(mutex_);
  cancelLocked();
}

void LinuxConnection::reset() {
  platform::MutexLock lock(mutex_);
  if (socket_) {
    // Lingering for zero seconds makes closing a TCP socket drop unsent data and send a reset. It
    // must be set before cancelLocked, which gives the socket up.
    const linger abortive{1, 0};
    ::setsockopt(socket_->fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  cancelLocked();
}

// Also moves a failed connection to cancelled; only a second cancel does nothing.
void LinuxConnection::cancelLocked() {
  if (state_.kind == NWConnectionStateKind::cancelled) return;
  ++attempt_;
  releaseResources();
  failPending(connectionError(ECANCELED));
  moveTo({NWConnectionStateKind::cancelled, std::nullopt});
}

// Safe to repeat, as timers are zeroed and sockets moved out. Callers may have raised attempt_
// already; a double step does no harm, because it is compared only for equality.
void LinuxConnection::releaseResources() {
  ++attempt_;
  if (connectTimer_ != 0) loop_->cancelTimer(connectTimer_);
  connectTimer_ = 0;
  if (retryTimer_ != 0) loop_->cancelTimer(retryTimer_);
  retryTimer_ = 0;
  WatchedSocket::retire(*loop_, std::move(socket_));
  WatchedSocket::retire(*loop_, std::move(pathEvents_));
}

// Stores the state and hands it to the handler through the lane, since a handler that calls back
// into the connection would need the mutex held here.
void LinuxConnection::moveTo(platform::NWConnectionState next) {
  state_ = next;
  // Connecting ahead of the start, a state is the start's to report; a cancel is reported as it
  // would be before any start.
  if (next.kind == NWConnectionStateKind::cancelled) {
    connectingAhead_ = false;
  } else if (connectingAhead_) {
    return;
  }
  // Nothing follows cancelled, so the handler goes with it.
  StateUpdateHandler handler =
      next.kind == NWConnectionStateKind::cancelled ? std::exchange(handler_, nullptr) : handler_;
  if (!handler) return;
  lane_->deliver([handler = std::move(handler), next = std::move(next)] { handler(next); });
}

// The error for calls that come too late: the one that failed the connection, ECANCELED after a
// cancel, else EPIPE.
platform::Error LinuxConnection::unusableError() const {
  if (state_.kind == NWConnectionStateKind::failed && state_.error) return *state_.error;
  if (state_.kind == NWConnectionStateKind::cancelled) return connectionError(ECANCELED);
  return connectionError(EPIPE);  // the sending side was closed by a final message
}

}  // namespace linuxhost
