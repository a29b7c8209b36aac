#pragma once

#include <cstddef>
#include <memory>

#include "dispatch/WatchedSocket.h"
#include "forkgate_linux/EventLoop.h"
#include "platform/KernelSplice.h"
#include "platform/Mutex.h"

namespace linuxhost {

// A socket of the back end that can be handed to a splice.
struct SpliceSocket {
  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<WatchedSocket> socket;
};

// The Linux side of the kernel splice facet: any two endpoints of the back end whose sockets
// are free to hand over are joined through splice(2), one pipe per direction.
class SpliceableSocket : public platform::KernelSpliceable {
 public:
  // The endpoint's connected socket while nothing else reads or writes it; null otherwise.
  [[nodiscard]] virtual SpliceSocket socketForSplice() = 0;

  [[nodiscard]] std::shared_ptr<platform::KernelSplice> spliceWith(
      platform::KernelSpliceable& other, platform::DispatchQueue& queue,
      platform::KernelSplice::Events events) final;
};

// Two sockets joined in the kernel. Each direction runs socket -> pipe -> socket, moving what the
// source has as long as the pipe (one pipe's worth, bounded) has room and waiting for the
// destination when the pipe is full; the source's end is reported once the pipe is empty. The
// first round runs inside start(), on the caller's thread, so that bytes already there do not
// wait for the event loop; every round after a wait runs on the loop. Ends and failures go to the
// queue, never inside start().
class SocketSplice : public platform::KernelSplice,
                     public std::enable_shared_from_this<SocketSplice> {
 public:
  // Null when the pipes cannot be made.
  [[nodiscard]] static std::shared_ptr<SocketSplice> start(SpliceSocket first, SpliceSocket second,
                                                           platform::DispatchQueue& queue,
                                                           Events events);
  SocketSplice(SpliceSocket first, SpliceSocket second, platform::DispatchQueue& queue,
               Events events);
  ~SocketSplice() override;

  void cancel() override EXCLUDES(mutex_);

 private:
  struct Direction {
    WatchedSocket* source = nullptr;
    WatchedSocket* destination = nullptr;
    int pipeRead = -1;
    int pipeWrite = -1;
    std::size_t pipeCapacity = 0;
    std::size_t inPipe = 0;
    bool sourceEnded = false;
    bool ended = false;
  };

  [[nodiscard]] bool openPipes() EXCLUDES(mutex_);
  void pump(Direction& direction) REQUIRES(mutex_);
  std::function<void()> resume(Direction& direction) REQUIRES(mutex_);
  // Ends the splice and tells which endpoint failed.
  void fail(const WatchedSocket& endpoint, int error) REQUIRES(mutex_);
  void stopLocked() REQUIRES(mutex_);

  SpliceSocket first_;
  SpliceSocket second_;
  platform::DispatchQueue& queue_;
  const Events events_;

  platform::Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  Direction firstToSecond_ GUARDED_BY(mutex_);
  Direction secondToFirst_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
