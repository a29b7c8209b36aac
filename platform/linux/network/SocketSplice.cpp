#include "network/SocketSplice.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "dispatch/BrokenPipeHeldBack.h"

namespace linuxhost {

namespace {

// Large enough that one wake moves a socket buffer's worth, small enough to bound what a
// direction holds.
constexpr int kPipeBytes = 1024 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

platform::Error spliceError(int errnoValue) {
  return platform::Error{platform::NWErrorDomain, errnoValue, std::strerror(errnoValue)};
}

}  // namespace

std::shared_ptr<platform::KernelSplice> SpliceableSocket::spliceWith(
    platform::KernelSpliceable& other, platform::DispatchQueue& queue,
    platform::KernelSplice::Events events) {
  auto* otherSocket = dynamic_cast<SpliceableSocket*>(&other);
  if (otherSocket == nullptr || otherSocket == this) return nullptr;
  SpliceSocket first = socketForSplice();
  SpliceSocket second = otherSocket->socketForSplice();
  if (!first.socket || !second.socket) return nullptr;
  return SocketSplice::start(std::move(first), std::move(second), queue, std::move(events));
}

std::shared_ptr<SocketSplice> SocketSplice::start(SpliceSocket first, SpliceSocket second,
                                                  platform::DispatchQueue& queue, Events events) {
  auto splice =
      std::make_shared<SocketSplice>(std::move(first), std::move(second), queue, std::move(events));
  if (!splice->openPipes()) return nullptr;
  // The first round runs on the calling thread: what the sockets hold already (a server that
  // speaks first answers while the splice is being set up) moves without waiting for the loop to
  // wake, and every later round runs on the loop's thread as each socket becomes ready. A
  // destination gone meanwhile answers EPIPE here as it does there, rather than raising SIGPIPE.
  {
    const BrokenPipeHeldBack heldBack;
    platform::MutexLock lock(splice->mutex_);
    splice->pump(splice->firstToSecond_);
    if (!splice->stopped_) splice->pump(splice->secondToFirst_);
  }
  return splice;
}

SocketSplice::SocketSplice(SpliceSocket first, SpliceSocket second, platform::DispatchQueue& queue,
                           Events events)
    : first_(std::move(first)),
      second_(std::move(second)),
      queue_(queue),
      events_(std::move(events)) {}

SocketSplice::~SocketSplice() {
  platform::MutexLock lock(mutex_);
  stopLocked();
}

bool SocketSplice::openPipes() {
  platform::MutexLock lock(mutex_);
  firstToSecond_.source = first_.socket.get();
  firstToSecond_.destination = second_.socket.get();
  secondToFirst_.source = second_.socket.get();
  secondToFirst_.destination = first_.socket.get();
  for (Direction* direction : {&firstToSecond_, &secondToFirst_}) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    direction->pipeRead = ends[0];
    direction->pipeWrite = ends[1];
    ::fcntl(direction->pipeWrite, F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe only moves less
    const int capacity = ::fcntl(direction->pipeWrite, F_GETPIPE_SZ);
    if (capacity <= 0) return false;
    direction->pipeCapacity = static_cast<std::size_t>(capacity);
  }
  return true;
}

std::function<void()> SocketSplice::resume(Direction& direction) {
  return [weak = weak_from_this(), direction = &direction] {
    const std::shared_ptr<SocketSplice> self = weak.lock();
    if (!self) return;
    platform::MutexLock lock(self->mutex_);
    if (!self->stopped_) self->pump(*direction);
  };
}

void SocketSplice::pump(Direction& direction) {
  for (;;) {
    bool sourceDry = direction.sourceEnded;
    if (!direction.sourceEnded && direction.inPipe < direction.pipeCapacity) {
      const ssize_t moved = ::splice(direction.source->fd(), nullptr, direction.pipeWrite, nullptr,
                                     direction.pipeCapacity - direction.inPipe, kSpliceFlags);
      if (moved > 0) {
        direction.inPipe += static_cast<std::size_t>(moved);
      } else if (moved == 0) {
        direction.sourceEnded = true;
      } else if (errno == EAGAIN) {
        sourceDry = true;
      } else if (errno != EINTR) {
        fail(*direction.source, errno);
        return;
      }
    }
    if (direction.inPipe > 0) {
      const ssize_t moved = ::splice(direction.pipeRead, nullptr, direction.destination->fd(),
                                     nullptr, direction.inPipe, kSpliceFlags);
      if (moved > 0) {
        direction.inPipe -= static_cast<std::size_t>(moved);
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && errno != EAGAIN) {
        fail(*direction.destination, errno);
        return;
      }
      // The destination is full: what the pipe holds waits for it, and so does the source.
      direction.destination->watch().whenWritable(resume(direction));
      return;
    }
    if (direction.sourceEnded) {
      if (direction.ended) return;
      direction.ended = true;
      const auto& ended = &direction == &firstToSecond_ ? events_.firstEnded : events_.secondEnded;
      if (ended) queue_.async(ended);
      return;
    }
    if (sourceDry) {
      direction.source->watch().whenReadable(resume(direction));
      return;
    }
  }
}

void SocketSplice::fail(const WatchedSocket& endpoint, int error) {
  const auto& failed =
      &endpoint == first_.socket.get() ? events_.firstFailed : events_.secondFailed;
  stopLocked();
  if (failed) queue_.async([failed, error = spliceError(error)] { failed(error); });
}

void SocketSplice::cancel() {
  platform::MutexLock lock(mutex_);
  stopLocked();
}

void SocketSplice::stopLocked() {
  if (stopped_) return;
  stopped_ = true;
  for (Direction* direction : {&firstToSecond_, &secondToFirst_}) {
    if (direction->pipeRead >= 0) ::close(direction->pipeRead);
    if (direction->pipeWrite >= 0) ::close(direction->pipeWrite);
    direction->pipeRead = direction->pipeWrite = -1;
  }
  // The sockets stay their endpoints'; the loop drops this splice's hold where no handler of
  // theirs runs.
  WatchedSocket::retire(*first_.loop, std::move(first_.socket));
  WatchedSocket::retire(*second_.loop, std::move(second_.socket));
}

}  // namespace linuxhost
