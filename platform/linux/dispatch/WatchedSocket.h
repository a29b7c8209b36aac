#pragma once

#include <unistd.h>

#include <memory>

#include "forkgate_linux/EventLoop.h"

namespace linuxhost {

// A descriptor and its watch on the event loop, closed together: the watch goes first, so no
// readiness handler can meet the descriptor's number once it is reused.
class WatchedSocket {
 public:
  WatchedSocket(EventLoop& loop, int fd) : fd_(fd), watch_(loop.watch(fd)) {}
  ~WatchedSocket() {
    watch_.reset();
    ::close(fd_);
  }
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;

  int fd() const { return fd_; }
  EventLoop::Watch& watch() { return *watch_; }

  // Closes the socket on the loop's thread, where no handler of its watch can be running, so the
  // caller may hold the locks its handlers take. A stopped loop drops the task, which closes the
  // socket at once: no handler runs any more by then.
  static void retire(EventLoop& loop, std::shared_ptr<WatchedSocket> socket) {
    if (socket) loop.post([socket = std::move(socket)] {});
  }

 private:
  const int fd_;
  std::unique_ptr<EventLoop::Watch> watch_;
};

}  // namespace linuxhost
