#include "forkgate_linux/ProviderMessageChannel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "dispatch/WatchedSocket.h"
#include "forkgate_linux/ProviderRequestFrame.h"
#include "platform/Log.h"
#include "platform_core/PosixFiles.h"
#include "services/LoopTaskWait.h"
#include "services/RefusalLogLimiter.h"

namespace linuxhost {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// How long accepting rests after it failed for want of resources.
constexpr double kAcceptPauseSeconds = 1.0;
// The uid a refusal is counted under when the kernel did not tell the peer's.
constexpr long kUnknownUid = -1;

const platform::Logger& channelLog() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "MessageChannel");
  return logger;
}

// Most significant byte first, each cast keeping the low eight bits: 0x00000102 goes out as 00 00
// 01 02.
void appendBigEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Layout is one kind byte, four length bytes, then the payload: three bytes of payload make a
// frame of eight, with 00 00 00 03 after the kind.
std::string answerFrame(AnswerKind kind, std::string_view payload) {
  std::string frame;
  frame.reserve(1 + sizeof(std::uint32_t) + payload.size());
  frame.push_back(static_cast<char>(kind));
  appendBigEndian32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

}  // namespace

// The kernel supplies these, so a client cannot claim another uid. A failed lookup has to be
// nullopt and not the zeroed struct, whose uid 0 would read as root.
std::optional<PeerCredentials> socketPeerCredentials(int socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  return PeerCredentials{peer.pid, peer.uid};
}

// Everything of the channel that lives on the loop's thread.
class ProviderMessageChannel::Server : public std::enable_shared_from_this<Server> {
 public:
  Server(EventLoop& loop, platform::DispatchQueue& queue, std::function<std::uint32_t()> hostUserId,
         Handler handler, ProviderMessageChannelOptions options, int listener)
      : loop_(loop),
        queue_(queue),
        hostUserId_(std::move(hostUserId)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        refusalLog_(options_.refusalLogIntervalSeconds),
        listener_(std::make_unique<WatchedSocket>(loop, listener)) {
    takeReserve();
  }

  // Kept out of the constructor because weak_from_this yields nothing until make_shared has
  // finished.
  void start() { waitForClients(); }

  // Timers go first, while the connections still hold their ids. The timer of a paused accept is
  // not cancelled: when it fires it finds the server gone or no listener, and does nothing.
  // Answers that come in later find no connection.
  void shutdown() {
    for (auto& [id, connection] : connections_) {
      if (connection->stallTimer) loop_.cancelTimer(*connection->stallTimer);
    }
    if (unloggedReport_) loop_.cancelTimer(*unloggedReport_);
    unloggedReport_.reset();
    connections_.clear();
    listener_.reset();
  }

 private:
  using ConnectionId = std::uint64_t;
  // One client's state. At most one of its requests is with the handler; bytes of the following
  // ones may already wait in `in`.
  struct Connection {
    std::unique_ptr<WatchedSocket> socket;
    long pid = 0;
    long uid = kUnknownUid;
    std::string in;
    std::string out;
    bool busy = false;                                    // a request is with the handler
    bool closing = false;                                 // refused: closed once `out` has left
    std::optional<platform::MonotonicTime> requestBegan;  // first byte of an incomplete request
    std::optional<EventLoop::TimerId> stallTimer;
  };

  // Holds the server weakly and the connection by id, so a callback that fires after either is
  // gone does nothing.
  template <class Member>
  std::function<void()> later(ConnectionId id, Member member) {
    return [weakSelf = weak_from_this(), id, member] {
      if (const std::shared_ptr<Server> self = weakSelf.lock()) ((*self).*member)(id);
    };
  }

  void waitForClients() {
    if (!listener_) return;
    listener_->watch().whenReadable([weakSelf = weak_from_this()] {
      if (const std::shared_ptr<Server> self = weakSelf.lock()) self->acceptClients();
    });
  }

  // A descriptor held for the moment the process has no other left, so that root and the host
  // user can still reach the provider while other users' flows hold every descriptor.
  void takeReserve() {
    if (!reserve_ || !reserve_->isOpen())
      reserve_.emplace(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  // Out of descriptors: the reserve makes room for one more client, who is served if it is root
  // or the host user and refused (and so let go of at once) otherwise; the reserve is taken
  // again as soon as a descriptor is free. False when there is no reserve to give.
  bool acceptOnReserve() {
    if (!reserve_ || !reserve_->isOpen()) return false;
    reserve_.reset();
    const int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) admit(fd);
    takeReserve();
    return fd >= 0;
  }

  void acceptClients() {
    if (!listener_) return;
    takeReserve();
    for (;;) {
      const int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EMFILE || errno == ENFILE) {
          if (acceptOnReserve()) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        }
        // Out of descriptors or memory: the client stays in the backlog and the listener ready,
        // so accepting again at once would spin and log without end. It waits a while instead.
        channelLog().error("Message channel could not accept a client: %{public}s",
                           platform::posix::lastError().localizedDescription);
        loop_.runAfter(kAcceptPauseSeconds, [weakSelf = weak_from_this()] {
          if (const std::shared_ptr<Server> self = weakSelf.lock()) self->acceptClients();
        });
        return;
      }
      admit(fd);
    }
    waitForClients();
  }

  // The client is entered in the map before it is checked, so a refused one gets its reason
  // through the same write path as an answer.
  void admit(int fd) {
    const std::optional<PeerCredentials> peer = options_.peerCredentials(fd);
    const ConnectionId id = nextId_++;
    auto connection = std::make_unique<Connection>();
    connection->socket = std::make_unique<WatchedSocket>(loop_, fd);
    if (peer) {
      connection->pid = peer->pid;
      connection->uid = static_cast<long>(peer->uid);
    }
    // The map owns the connection through a pointer, so this reference holds while others come and
    // go. It ends when the connection is closed, which refuse may do before it returns.
    Connection& admitted = *connections_.emplace(id, std::move(connection)).first->second;
    // Unknown credentials count as not permitted. The host user is asked for anew with each client
    // that is not root.
    if (!peer || (peer->uid != 0 && peer->uid != hostUserId_())) {
      logRefusal(admitted, [&admitted] {
        channelLog().error(
            "Refused message channel client pid %ld uid %ld: only root and the host user may use "
            "it",
            admitted.pid, admitted.uid);
      });
      refuse(id, admitted, "not permitted: only root and the host user may talk to the provider");
      return;
    }
    // The new client is already counted: with a maximum of 8, the ninth makes the size 9 and is
    // refused. Refused clients whose reason is still unsent count as well.
    if (connections_.size() > options_.maximumClients) {
      logRefusal(admitted, [this, &admitted] {
        channelLog().error("Refused message channel client pid %ld: %ld clients are served at once",
                           admitted.pid, static_cast<long>(options_.maximumClients));
      });
      refuse(
          id, admitted,
          "too many clients: " + std::to_string(options_.maximumClients) + " are served at once");
      return;
    }
    readRequests(id);
  }

  Connection* find(ConnectionId id) {
    const auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
  }

  // An id that is already closed is ignored. A request still with the handler is not stopped; its
  // answer finds no connection.
  void close(ConnectionId id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    if (found->second->stallTimer) loop_.cancelTimer(*found->second->stallTimer);
    connections_.erase(found);
  }

  // Writes the refusal's line unless the peer's user had one within the interval.
  template <class LogLine>
  void logRefusal(const Connection& connection, const LogLine& line) {
    const RefusalLogLimiter::Decision decision =
        refusalLog_.noteRefusal(connection.uid, options_.clock->now());
    // The count precedes the line it belongs before. With three refusals of one uid inside the
    // interval and a fourth after it, the first is logged, the fourth brings "2 more" and then its
    // own line.
    if (decision.unloggedBefore > 0) logUnlogged({connection.uid, decision.unloggedBefore});
    if (decision.log) line();
    // One timer serves all peers; reportUnlogged starts it again while any interval is left.
    if (!unloggedReport_) reportUnloggedLater();
  }

  void logUnlogged(const RefusalLogLimiter::Unlogged& unlogged) {
    channelLog().error("Message channel refusals of uid %ld not logged one by one: %ld more",
                       static_cast<long>(unlogged.peer), static_cast<long>(unlogged.count));
  }

  void reportUnloggedLater() {
    unloggedReport_ = loop_.runAfter(refusalLog_.intervalSeconds(), [weakSelf = weak_from_this()] {
      if (const std::shared_ptr<Server> self = weakSelf.lock()) self->reportUnlogged();
    });
  }

  // The counts of intervals that are over; one still running is looked at again later, so the
  // peers remembered are only those refused within the last interval.
  void reportUnlogged() {
    unloggedReport_.reset();
    for (const RefusalLogLimiter::Unlogged& unlogged :
         refusalLog_.takeEnded(options_.clock->now())) {
      logUnlogged(unlogged);
    }
    if (!refusalLog_.empty()) reportUnloggedLater();
  }

  // The reason is queued behind answers not yet sent, so the client gets those first. writeAnswers
  // may close the connection at once, so callers must not touch it afterwards.
  void refuse(ConnectionId id, Connection& connection, const std::string& reason) {
    if (connection.stallTimer) loop_.cancelTimer(*connection.stallTimer);
    connection.stallTimer.reset();
    connection.closing = true;
    connection.out += answerFrame(AnswerKind::refused, reason);
    writeAnswers(id);
  }

  // Whether the connection's next request may be taken now: not while one is with the handler,
  // nor while the client leaves too many answers unread.
  bool takesRequests(const Connection& connection) const {
    return !connection.busy && !connection.closing &&
           connection.out.size() <= options_.maximumUnsentAnswerBytes;
  }

  // Not asking for readiness is what holds a client back: its bytes stay in the socket until
  // deliverAnswer or resumeWriting comes round through takeRequest.
  void readRequests(ConnectionId id) {
    Connection* connection = find(id);
    if (!connection || !takesRequests(*connection)) return;
    connection->socket->watch().whenReadable(later(id, &Server::receive));
  }

  // Reads one chunk at a time and stops at a whole request, so that a client sending without
  // pause holds no more than one request and a chunk in memory.
  void receive(ConnectionId id) {
    Connection* connection = find(id);
    if (!connection || !takesRequests(*connection)) return;
    char chunk[kReadChunk];
    const ssize_t got = ::read(connection->socket->fd(), chunk, sizeof chunk);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close(id);  // the client left; an answer on its way is dropped
      return;
    }
    // After EAGAIN or EINTR nothing is added, and takeRequest merely asks for readiness again.
    if (got > 0) connection->in.append(chunk, static_cast<std::size_t>(got));
    takeRequest(id);
  }

  // Works on what is buffered, and so also runs after an answer and after a write: the next
  // request may be in `in` already, and the socket would then never report it.
  void takeRequest(ConnectionId id) {
    Connection* connection = find(id);
    if (!connection || !takesRequests(*connection)) return;
    // A client trickling bytes in stalls as much as a silent one, which the timer catches.
    if (connection->requestBegan && options_.clock->now().secondsSince(*connection->requestBegan) >=
                                        options_.stallTimeoutSeconds) {
      // Checked before decoding, so a request whose last bytes arrive after the time limit is
      // refused too.
      stalled(id);
      return;
    }
    const RequestFrame frame = decodeRequestFrame(connection->in, options_.maximumRequestBytes);
    if (frame.status == RequestFrame::Status::tooLarge) {
      logRefusal(*connection, [this, connection, length = frame.declaredLength] {
        channelLog().error("Refused a request of %ld bytes from pid %ld: at most %ld bytes",
                           static_cast<long>(length), connection->pid,
                           static_cast<long>(options_.maximumRequestBytes));
      });
      refuse(id, *connection,
             "request too large: " + std::to_string(frame.declaredLength) + " bytes, at most " +
                 std::to_string(options_.maximumRequestBytes));
      return;
    }
    if (frame.status == RequestFrame::Status::complete) {
      if (connection->stallTimer) loop_.cancelTimer(*connection->stallTimer);
      connection->stallTimer.reset();
      connection->requestBegan.reset();
      platform::Data request(frame.payload.begin(), frame.payload.end());
      // Only this frame is removed. Bytes behind it belong to the next request and wait until this
      // one is answered.
      connection->in.erase(0, frame.frameBytes);
      // Set before the hand-over and cleared in deliverAnswer, which keeps answers in the order of
      // the requests.
      connection->busy = true;
      handOver(id, std::move(request));
      return;
    }
    // Later chunks do not restart the clock: with a limit of 10 seconds, a client sending one byte
    // a second is refused all the same. Leftover bytes behind an answered request are timed from
    // here, so the handler's time is not held against the client.
    if (!connection->in.empty() && !connection->requestBegan) {
      connection->requestBegan = options_.clock->now();
      connection->stallTimer =
          loop_.runAfter(options_.stallTimeoutSeconds, later(id, &Server::stalled));
    }
    readRequests(id);
  }

  // Reached from the timer or from takeRequest; whichever comes second finds the connection gone
  // or closing and returns.
  void stalled(ConnectionId id) {
    Connection* connection = find(id);
    if (!connection || connection->closing) return;
    connection->stallTimer.reset();
    logRefusal(*connection, [this, connection] {
      channelLog().error("Refused the request of pid %ld: incomplete after %g seconds",
                         connection->pid, options_.stallTimeoutSeconds);
    });
    // %g prints 10 as "10", where std::to_string would give "10.000000".
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", options_.stallTimeoutSeconds);
    refuse(id, *connection, std::string("request incomplete after ") + seconds + " seconds");
  }

  // Gives the handler a callback it may call from any thread, at once or later. Until it is
  // called, the connection stays busy and takes no further request.
  void handOver(ConnectionId id, platform::Data request) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::function<void(std::optional<platform::Data>)> answer =
        [weakSelf = weak_from_this(), id, answered](std::optional<platform::Data> data) {
          // Only the first call counts, even if two threads race. A second answer would clear
          // `busy` while the next request is being handled, and the client would match it to the
          // wrong request.
          if (answered->exchange(true)) return;
          const std::shared_ptr<Server> self = weakSelf.lock();
          if (!self) return;
          // The connections belong to the loop's thread, so the answer crosses over by a post. The
          // server is locked again there, as it may go before the task runs.
          self->loop_.post([weakSelf, id, data = std::move(data)]() mutable {
            if (const std::shared_ptr<Server> self = weakSelf.lock()) {
              self->deliverAnswer(id, std::move(data));
            }
          });
        };
    // The task has its own copy of the handler, so a queued request can still run after the server
    // is gone; its answer is then dropped.
    queue_.async(
        [handler = handler_, request = std::move(request), answer = std::move(answer)]() mutable {
          handler(std::move(request), std::move(answer));
        });
  }

  void deliverAnswer(ConnectionId id, std::optional<platform::Data> data) {
    Connection* connection = find(id);
    if (!connection) return;
    connection->busy = false;
    // Empty data and no data both have length 0, and only the kind byte tells them apart.
    connection->out +=
        data ? answerFrame(
                   AnswerKind::data,
                   std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))
             : answerFrame(AnswerKind::noData, {});
    writeAnswers(id);
    // Looks the connection up again, since writeAnswers may have closed it, and goes on to a
    // request already buffered.
    takeRequest(id);
  }

  // Sends until `out` is empty or the socket is full. What is left stays in `out`, and
  // resumeWriting carries on from there.
  void writeAnswers(ConnectionId id) {
    Connection* connection = find(id);
    if (!connection) return;
    while (!connection->out.empty()) {
      // Without MSG_NOSIGNAL, writing to a client that has left would raise SIGPIPE, which by
      // default ends the process.
      const ssize_t sent = ::send(connection->socket->fd(), connection->out.data(),
                                  connection->out.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          connection->socket->watch().whenWritable(later(id, &Server::resumeWriting));
          return;
        }
        close(id);
        return;
      }
      // send may take only part: if 4 of 10 bytes go, the next round starts at the fifth.
      connection->out.erase(0, static_cast<std::size_t>(sent));
    }
    if (connection->closing) close(id);
  }

  // The client took answers off the socket: the rest follows, and its requests are read again
  // once few enough answers wait.
  void resumeWriting(ConnectionId id) {
    writeAnswers(id);
    takeRequest(id);
  }

  EventLoop& loop_;
  platform::DispatchQueue& queue_;
  const std::function<std::uint32_t()> hostUserId_;
  const Handler handler_;
  const ProviderMessageChannelOptions options_;
  RefusalLogLimiter refusalLog_;
  std::optional<EventLoop::TimerId> unloggedReport_;
  std::unique_ptr<WatchedSocket> listener_;
  std::optional<platform::posix::Descriptor> reserve_;
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
  ConnectionId nextId_ = 1;
};

// Every step that can fail comes before the server is made, so an error leaves no task on the
// loop. `options` is copied into the server because its path is needed again below.
platform::Expected<std::unique_ptr<ProviderMessageChannel>> ProviderMessageChannel::open(
    EventLoop& loop, platform::DispatchQueue& handlerQueue,
    std::function<std::uint32_t()> hostUserId, Handler handler,
    ProviderMessageChannelOptions options) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= leaves room for the terminating null, which the copy below includes. An empty path gets
  // the same error.
  if (options.socketPath.empty() || options.socketPath.size() >= sizeof address.sun_path) {
    return platform::posixError(ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, options.socketPath.c_str(), options.socketPath.size() + 1);
  const std::string directory = platform::posix::directoryOf(options.socketPath);
  // mkdir's mode is cut by the umask (077 would turn 0755 into 0700), hence the chmod. A directory
  // that already exists keeps its mode, and missing parents are not made.
  if (::mkdir(directory.c_str(), 0755) == 0) {
    ::chmod(directory.c_str(), 0755);
  } else if (errno != EEXIST) {
    return platform::posix::lastError();
  }
  // A socket left by an earlier run is replaced; anything else at the path is not ours to remove.
  struct stat status {};
  // lstat looks at the path itself, so a symbolic link counts as something else even if it leads
  // to a socket.
  if (::lstat(options.socketPath.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) return platform::posixError(EEXIST);
    ::unlink(options.socketPath.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::posix::lastError();
  // Connecting needs write permission on the file, so 0666 lets every local user reach admit,
  // which decides by uid. The mode is set before listen, and no client can connect earlier.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(options.socketPath.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Read before close, which may overwrite errno.
    const platform::Error error = platform::posix::lastError();
    ::close(fd);
    return error;
  }
  auto server = std::make_shared<Server>(loop, handlerQueue, std::move(hostUserId),
                                         std::move(handler), options, fd);
  // The task shares ownership, so the server lives at least until start has run.
  loop.post([server] { server->start(); });
  return std::unique_ptr<ProviderMessageChannel>(
      new ProviderMessageChannel(loop, std::move(server), options.socketPath));
}

ProviderMessageChannel::~ProviderMessageChannel() {
  // The task holds its own reference: when this runs on the loop's thread, or the wait times out,
  // the server outlives this object until shutdown has run.
  runOnLoopAndWait(loop_, [server = server_] { server->shutdown(); });
  server_.reset();
  struct stat status {};
  if (::lstat(socketPath_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
    ::unlink(socketPath_.c_str());
  }
}

}  // namespace linuxhost
